/*
 * ConfigurationEditor edits a Configuration it does not own: an array of device pointers with a
 * count of entries and a count of used file slots. It keeps the two command states in step with
 * that configuration. Through its operations, entries 0 to count-1 are non-null, the rest are
 * null, and usedSlots is the sum of the entries' fileCount. Add appends while slots remain, Move
 * rotates entries in place, and Delete removes rows from the highest down or starts a new
 * configuration. The free functions format the texts shown for the configuration.
 */
#include "catalogue/ConfigurationRules.h"

#include <algorithm>
#include <cstdlib>

#include "catalogue/TextCodec.h"

namespace crvu {

std::string AddOutcomeMessage(AddOutcome outcome) {
    switch (outcome) {
    // Filled and Full share one message; NoDevice and Added give an empty text.
    case AddOutcome::Filled:
    case AddOutcome::Full:
        return kMemoryFilledMessage;
    case AddOutcome::TooBig:
        return kDeviceTooBigMessage;
    case AddOutcome::NoDevice:
    case AddOutcome::Added:
        break;
    }
    return {};
}

ConfigurationEditor::ConfigurationEditor(Configuration& configuration) : config_(configuration) {}

void ConfigurationEditor::NewConfiguration(bool deviceNodeSelected) {
    config_.count = 0;
    config_.usedSlots = 0;
    config_.devices.fill(nullptr);
    // Can only switch adding on here, never off.
    if (deviceNodeSelected) commands_.addDevice = true;
    commands_.saveAndProgram = false;
}

void ConfigurationEditor::SelectionChanged(bool deviceNodeSelected) {
    // Once every slot is used, adding is off even on a device node.
    commands_.addDevice = deviceNodeSelected && config_.usedSlots < kMaxDeviceFiles;
}

AddOutcome ConfigurationEditor::Add(const TDeviceDescriptor* selected) {
    if (selected == nullptr) return AddOutcome::NoDevice;
    commands_.saveAndProgram = true;
    // For a limit of 7, usedSlots 5 plus a 3-file device gives 8, which is TooBig; at usedSlots 7
    // the result is Full.
    if (config_.usedSlots + selected->fileCount > kMaxDeviceFiles) {
        return config_.usedSlots == kMaxDeviceFiles ? AddOutcome::Full : AddOutcome::TooBig;
    }
    // usedSlots bounds count too (every device takes a slot), but a record with
    // no files must not push count past the array.
    if (config_.count >= kMaxDeviceFiles) return AddOutcome::Full;
    config_.devices[static_cast<std::size_t>(config_.count)] = selected;
    config_.usedSlots += selected->fileCount;
    ++config_.count;
    // Only Filled switches adding off; Added leaves it as it was.
    if (config_.usedSlots == kMaxDeviceFiles) {
        commands_.addDevice = false;
        return AddOutcome::Filled;
    }
    return AddOutcome::Added;
}

bool ConfigurationEditor::Move(int source, int target, bool movingUp) {
    if (source < 0 || source >= config_.count || target < 0 || target >= config_.count) return false;
    auto begin = config_.devices.begin();
    // std::rotate moves one entry and shifts the ones between. With A B C D, source 3 and target 1
    // moving up give A D B C, and source 0 and target 2 moving down give B C A D.
    if (movingUp && target < source) {
        std::rotate(begin + target, begin + source, begin + source + 1);
        return true;
    }
    if (!movingUp && source < target) {
        std::rotate(begin + source, begin + source + 1, begin + target + 1);
        return true;
    }
    return false;
}

void ConfigurationEditor::RemoveAt(int position) {
    auto begin = config_.devices.begin();
    // Needs a valid position with a non-null entry; Delete filters the rows first. The rotate
    // carries the removed pointer to the last used place, which is then nulled.
    config_.usedSlots -= config_.devices[static_cast<std::size_t>(position)]->fileCount;
    std::rotate(begin + position, begin + position + 1, begin + config_.count);
    --config_.count;
    config_.devices[static_cast<std::size_t>(config_.count)] = nullptr;
}

DeleteOutcome ConfigurationEditor::Delete(const std::vector<int>& selectedRows,
                                          const std::function<bool(const std::string&)>& confirm) {
    // Highest first, so that each removal leaves the lower positions valid.
    std::vector<int> rows;
    for (int row : selectedRows) {
        if (row >= 0 && row < config_.count) rows.push_back(row);
    }
    // std::unique only drops adjacent duplicates, so it needs the sort first: rows 1, 3, 1 become
    // 3, 1.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty()) return DeleteOutcome::Nothing;

    const std::string question =
        rows.size() == 1 ? DeleteOneQuestion(*config_.devices[static_cast<std::size_t>(rows.front())])
                         : std::string(kDeleteSelectedQuestion);
    if (!confirm(question)) return DeleteOutcome::Declined;

    DeleteOutcome outcome = DeleteOutcome::Removed;
    // Selecting every row starts a new configuration instead of removing entries one by one.
    if (static_cast<int>(rows.size()) == config_.count) {
        NewConfiguration(false);
        outcome = DeleteOutcome::Cleared;
    } else {
        for (int row : rows) RemoveAt(row);
    }
    // Set after either branch, because NewConfiguration(false) leaves adding as it was.
    commands_.addDevice = true;
    return outcome;
}

int DropTargetRow(const std::vector<int>& rowTops, int y) {
    for (std::size_t i = 0; i < rowTops.size(); ++i) {
        // With tops 0, 20 and 40, y 25 gives row 1, y -5 gives row 0 and y 50 gives row 2.
        if (rowTops[i] > y) return std::max(static_cast<int>(i) - 1, 0);
    }
    return static_cast<int>(rowTops.size()) - 1;
}

std::string FilesPanelText(const Configuration& configuration) {
    if (configuration.count <= 0) return "Files : 0";
    // Integer division rounds down: 3 of 7 slots shows 42%.
    const int percent = configuration.usedSlots * 100 / kMaxDeviceFiles;
    return "Files : " + std::to_string(configuration.count) + " ( " + std::to_string(percent) + "% )";
}

std::string VersionText(int version, char decimalSeparator) {
    // The sign is written separately so that the digits come from the magnitude: -15 gives "ver.
    // -1.5".
    const long magnitude = std::labs(static_cast<long>(version));
    std::string text = "ver. ";
    if (version < 0) text += '-';
    text += std::to_string(magnitude / 10);
    text += decimalSeparator;
    text += std::to_string(magnitude % 10);
    return text;
}

std::string EntryCaption(int position, const TDeviceDescriptor& device) {
    return std::to_string(position + 1) + ": " + Cp1252ToUtf8(device.name);
}

std::string DeleteOneQuestion(const TDeviceDescriptor& device) {
    return "Delete '" + Cp1252ToUtf8(device.name) + "' from configuration ?";
}

}  // namespace crvu
