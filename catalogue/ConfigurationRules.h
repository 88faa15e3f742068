#pragma once
// Editing the Configuration: adding, reordering and deleting entries, the
// command states that follow from it, and the texts the configuration list and
// the status bar show. No toolkit: the desktop tool shows what these return.
#include <functional>
#include <string>
#include <vector>

#include "catalogue/VeltroDevices.h"

namespace crvu {

inline constexpr const char* kMemoryFilledMessage = "KV550/M memory completely filled !!";
inline constexpr const char* kDeviceTooBigMessage = "Device size too big to be added!!";
inline constexpr const char* kDeleteSelectedQuestion = "Delete all selected devices from configuration ?";

enum class AddOutcome {
    NoDevice,  // the tree's root or nothing selected: nothing changes
    Added,     // appended, free slots remain
    Filled,    // appended, and it took the last free slot
    Full,      // did not fit: every slot was already in use
    TooBig,    // did not fit: too few slots free
};

// The information message that goes with an add, or an empty text for none.
std::string AddOutcomeMessage(AddOutcome outcome);

enum class DeleteOutcome {
    Nothing,   // no row selected
    Declined,  // the user answered No
    Removed,   // entries removed, others remain
    Cleared,   // every entry went: a new configuration (the caller clears the image text)
};

// Which configuration commands are available.
struct CommandStates {
    bool addDevice = false;       // Add device to configuration
    bool saveAndProgram = false;  // Save executable file and Program from configuration
    bool operator==(const CommandStates&) const = default;
};

// The Configuration with the command states that editing it switches. The
// configuration is not owned; it must outlive the editor.
class ConfigurationEditor {
public:
    explicit ConfigurationEditor(Configuration& configuration);

    const Configuration& configuration() const { return config_; }
    const CommandStates& commands() const { return commands_; }

    // Empties the configuration and switches saving and programming off; a
    // selected device node switches adding on, otherwise adding stays as it was.
    void NewConfiguration(bool deviceNodeSelected);

    // The tree's selection changed: adding is possible on a device node while a
    // slot is free.
    void SelectionChanged(bool deviceNodeSelected);

    // Appends the selected device (null for the root or no selection) when its
    // files fit. Any attempt with a device switches saving and programming on,
    // whether or not the device fits.
    AddOutcome Add(const TDeviceDescriptor* selected);

    // Moves the entry at source to target when the direction of the drag agrees
    // with their order; returns whether the order changed. Counts and command
    // states stay as they are.
    bool Move(int source, int target, bool movingUp);

    // Deletes the selected rows (positions in any order) after confirm(question)
    // says yes. Rows outside the configuration are ignored.
    DeleteOutcome Delete(const std::vector<int>& selectedRows,
                         const std::function<bool(const std::string&)>& confirm);

private:
    void RemoveAt(int position);

    Configuration& config_;
    CommandStates commands_;
};

// The row under a drop point: the last row whose top is at or above y, the
// first row when y is above every row, -1 without rows. rowTops in row order.
int DropTargetRow(const std::vector<int>& rowTops, int y);

// Status panel text: "Files : 0", or "Files : n ( p% )" with n the entries and
// p the share of the seven slots in use, rounded down.
std::string FilesPanelText(const Configuration& configuration);

// "ver. " + version / 10 with one decimal: 12 gives "ver. 1.2", -1 "ver. -0.1".
std::string VersionText(int version, char decimalSeparator = '.');

// The "Device" column of the entry at position (from 0): "1: name", UTF-8.
std::string EntryCaption(int position, const TDeviceDescriptor& device);

// The question asked before deleting one entry, UTF-8.
std::string DeleteOneQuestion(const TDeviceDescriptor& device);

}  // namespace crvu
