/*
 * Drives a configuration editor over a small device catalogue, adding, deleting and moving entries
 * of a Configuration it is given. After each call the tests check the entries, the used slot count
 * and two command states: adding a device, and saving and programming. The tests show seven slots
 * in all, so files of 3, 3 and 1 fill the memory. Entries point at catalogue descriptors. Delete
 * asks its question through a callback the tests answer from a queue. Caption, question, panel,
 * version and drop-row functions are checked on their own.
 */
#include "catalogue/ConfigurationRules.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace crvu {
namespace {

// A catalogue whose device i has the given number of files, named "D<i>".
class ConfigurationEditorTest : public ::testing::Test {
protected:
    // Overwrites only the first fileCounts.size() entries and sets count; entries from an earlier
    // call stay behind count. Each device gets version 12.
    void SetDevices(const std::vector<int>& fileCounts) {
        for (std::size_t i = 0; i < fileCounts.size(); ++i) {
            auto& d = catalogue.devices[i];
            d.name = "D" + std::to_string(i);
            d.fileCount = fileCounts[i];
            d.version = 12;
        }
        catalogue.count = static_cast<int>(fileCounts.size());
    }
    // The pointer goes into the catalogue, and the configuration keeps such pointers as its
    // entries.
    const TDeviceDescriptor* Device(int i) const { return &catalogue.devices[static_cast<std::size_t>(i)]; }

    // Adds the catalogue devices given by index, one after the other.
    std::vector<AddOutcome> AddAll(const std::vector<int>& indices) {
        std::vector<AddOutcome> outcomes;
        for (int i : indices) outcomes.push_back(editor.Add(Device(i)));
        return outcomes;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int i = 0; i < configuration.count; ++i) names.push_back(configuration.devices[static_cast<std::size_t>(i)]->name);
        return names;
    }

    // Answers questions from a queue and records them.
    std::function<bool(const std::string&)> Answer(std::deque<bool> answers) {
        // The queue is copied into the lambda, and mutable lets each call pop the next answer; the
        // question is recorded first so tests can check its wording.
        return [this, answers](const std::string& q) mutable {
            questions.push_back(q);
            bool a = answers.front();
            answers.pop_front();
            return a;
        };
    }

    TVeltroDevices catalogue;
    Configuration configuration;
    // Declared after configuration, so it is built after the object it is given.
    ConfigurationEditor editor{configuration};
    std::vector<std::string> questions;
};

TEST_F(ConfigurationEditorTest, StartsEmptyWithEveryCommandOff) {
    EXPECT_EQ(configuration.count, 0);
    EXPECT_EQ(editor.commands(), (CommandStates{false, false}));
}

// 3 plus 3 leave one of seven slots and the file count 1 takes it, so the third add reports
// Filled; adding turns off, saving on.
TEST_F(ConfigurationEditorTest, ThreeThreeAndOneFillTheMemoryOnTheLastAdd) {
    SetDevices({3, 3, 1});
    editor.SelectionChanged(true);
    EXPECT_EQ(AddAll({0, 1, 2}),
              (std::vector<AddOutcome>{AddOutcome::Added, AddOutcome::Added, AddOutcome::Filled}));
    EXPECT_EQ(configuration.usedSlots, 7);
    EXPECT_EQ(configuration.count, 3);
    EXPECT_EQ(editor.commands(), (CommandStates{false, true}));
    EXPECT_EQ(AddOutcomeMessage(AddOutcome::Filled), "KV550/M memory completely filled !!");
    EXPECT_EQ(AddOutcomeMessage(AddOutcome::Added), "");
}

TEST_F(ConfigurationEditorTest, RefusedAddChangesNothing) {
    struct Case {
        const char* what;
        std::vector<int> fileCounts;
        std::vector<int> before;  // added first
        AddOutcome outcome;
        std::string message;
    };
    // Five used plus three needs eight, and seven used plus one also eight; both are refused,
    // leaving slots, entries and the save command unchanged.
    const Case cases[] = {
        {"five slots used, three more", {3, 2, 3}, {0, 1}, AddOutcome::TooBig, "Device size too big to be added!!"},
        {"all seven used, one more", {7, 1}, {0}, AddOutcome::Full, "KV550/M memory completely filled !!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevices(c.fileCounts);
        // The fixture is shared across cases, so each case starts from a new configuration.
        editor.NewConfiguration(true);
        AddAll(c.before);
        const int used = configuration.usedSlots;
        const int count = configuration.count;
        const AddOutcome outcome = editor.Add(Device(static_cast<int>(c.fileCounts.size()) - 1));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(AddOutcomeMessage(outcome), c.message);
        EXPECT_EQ(configuration.usedSlots, used);
        EXPECT_EQ(configuration.count, count);
        EXPECT_TRUE(editor.commands().saveAndProgram);
    }
}

TEST_F(ConfigurationEditorTest, AddWithoutDeviceOnlyRefreshes) {
    // No device means nothing to add, and saving stays off with the configuration still empty.
    EXPECT_EQ(editor.Add(nullptr), AddOutcome::NoDevice);
    EXPECT_EQ(configuration.count, 0);
    EXPECT_FALSE(editor.commands().saveAndProgram);
}

TEST_F(ConfigurationEditorTest, SameDeviceTwiceGivesTwoEntries) {
    SetDevices({1});
    AddAll({0, 0});
    ASSERT_EQ(configuration.count, 2);
    EXPECT_EQ(EntryCaption(0, *configuration.devices[0]), "1: D0");
    EXPECT_EQ(EntryCaption(1, *configuration.devices[1]), "2: D0");
}

// Adding is on only while a device rather than the root is selected and at least one of the seven
// slots is free.
TEST_F(ConfigurationEditorTest, SelectionEnablesAddOnlyOnADeviceWithAFreeSlot) {
    SetDevices({6, 1});
    editor.SelectionChanged(true);
    EXPECT_TRUE(editor.commands().addDevice);
    editor.SelectionChanged(false);  // the root
    EXPECT_FALSE(editor.commands().addDevice);

    editor.Add(Device(0));  // six slots used: one is free
    editor.SelectionChanged(true);
    EXPECT_TRUE(editor.commands().addDevice);
    editor.Add(Device(1));  // seven
    editor.SelectionChanged(true);
    EXPECT_FALSE(editor.commands().addDevice);
}

TEST_F(ConfigurationEditorTest, NewConfigurationEnablesAddOnlyWithADeviceSelected) {
    SetDevices({7});
    editor.Add(Device(0));
    ASSERT_FALSE(editor.commands().addDevice);

    // A new configuration empties entries and slots, turns saving off, and sets adding from
    // whether a device is selected.
    editor.NewConfiguration(false);  // root selected: adding stays off
    EXPECT_FALSE(editor.commands().addDevice);
    EXPECT_FALSE(editor.commands().saveAndProgram);
    EXPECT_EQ(configuration.count, 0);
    EXPECT_EQ(configuration.usedSlots, 0);

    editor.NewConfiguration(true);
    EXPECT_TRUE(editor.commands().addDevice);
}

// Move takes the entry at source out and puts it at target. The flag must agree with the rows, up
// meaning target above source, or nothing moves: rows 3 to 1 going up gives D0 D3 D1 D2. Slots and
// commands never change.
TEST_F(ConfigurationEditorTest, MoveFollowsTheDirectionOfTheDrag) {
    struct Case {
        const char* what;
        int source, target;
        bool movingUp;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"row 4 onto row 2", 3, 1, true, {"D0", "D3", "D1", "D2"}},
        {"row 1 onto row 3", 0, 2, false, {"D1", "D2", "D0", "D3"}},
        {"row 2 below the last", 1, 3, false, {"D0", "D2", "D3", "D1"}},
        {"onto itself", 2, 2, true, {"D0", "D1", "D2", "D3"}},
        {"up, but target below", 1, 3, true, {"D0", "D1", "D2", "D3"}},
        {"down, but target above", 3, 1, false, {"D0", "D1", "D2", "D3"}},
        {"source outside", 4, 0, true, {"D0", "D1", "D2", "D3"}},
        {"target outside", 0, -1, true, {"D0", "D1", "D2", "D3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevices({1, 2, 1, 1});
        editor.NewConfiguration(true);
        AddAll({0, 1, 2, 3});
        const CommandStates before = editor.commands();
        editor.Move(c.source, c.target, c.movingUp);
        EXPECT_EQ(Names(), c.order);
        EXPECT_EQ(configuration.usedSlots, 5);
        EXPECT_EQ(editor.commands(), before);
    }
}

// DropTargetRow picks the last row whose top is at or above y: 47 lies between tops 32 and 48, so
// row 2. Above the first row gives 0, past the last gives the last, and no rows gives -1.
TEST(DropTargetRow, IsTheRowUnderTheDropPoint) {
    const std::vector<int> tops{0, 16, 32, 48};
    struct Case {
        int y, row;
    };
    const Case cases[] = {{-5, 0}, {0, 0}, {15, 0}, {16, 1}, {20, 1}, {47, 2}, {50, 3}, {500, 3}};
    for (const auto& c : cases) EXPECT_EQ(DropTargetRow(tops, c.y), c.row) << "y " << c.y;
    EXPECT_EQ(DropTargetRow({}, 10), -1);
}

TEST_F(ConfigurationEditorTest, DeleteOneRowAsksWithTheDeviceName) {
    SetDevices({1, 2, 3});
    AddAll({0, 1, 2});
    editor.SelectionChanged(false);

    // A declined question leaves entries and commands alone.
    EXPECT_EQ(editor.Delete({1}, Answer({false})), DeleteOutcome::Declined);
    EXPECT_EQ(configuration.count, 3);
    EXPECT_FALSE(editor.commands().addDevice);

    // Slots drop from 1+2+3 = 6 to 4, and removal turns adding on even with the root selected.
    EXPECT_EQ(editor.Delete({1}, Answer({true})), DeleteOutcome::Removed);
    EXPECT_EQ(Names(), (std::vector<std::string>{"D0", "D2"}));
    EXPECT_EQ(configuration.usedSlots, 4);
    EXPECT_EQ(editor.commands(), (CommandStates{true, true}));
    EXPECT_EQ(questions, (std::vector<std::string>(2, "Delete 'D1' from configuration ?")));
}

TEST_F(ConfigurationEditorTest, DeleteSeveralRowsRemovesEachOnce) {
    SetDevices({1, 2, 1, 1, 2});
    AddAll({0, 1, 2, 3, 4});
    // Duplicate row 3 and absent row 9 are dropped, so D3 and D1 go once each: 7 slots less 1 and
    // 2 leave 4, after one general question.
    EXPECT_EQ(editor.Delete({3, 1, 3, 9}, Answer({true})), DeleteOutcome::Removed);
    EXPECT_EQ(Names(), (std::vector<std::string>{"D0", "D2", "D4"}));
    EXPECT_EQ(configuration.usedSlots, 4);
    // The slot past the shifted entries is reset to null.
    EXPECT_EQ(configuration.devices[3], nullptr);
    EXPECT_EQ(questions, (std::vector<std::string>{"Delete all selected devices from configuration ?"}));
}

// Removing every row, in any order and even with one device entered twice, clears the
// configuration: adding on, saving off.
TEST_F(ConfigurationEditorTest, DeletingEveryRowIsANewConfiguration) {
    struct Case {
        const char* what;
        std::vector<int> added;
        std::vector<int> rows;
    };
    const Case cases[] = {{"the only row", {0}, {0}}, {"all rows at once", {0, 1, 0}, {2, 0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevices({1, 2});
        editor.NewConfiguration(false);
        AddAll(c.added);
        editor.SelectionChanged(false);
        EXPECT_EQ(editor.Delete(c.rows, Answer({true})), DeleteOutcome::Cleared);
        EXPECT_EQ(configuration.count, 0);
        EXPECT_EQ(configuration.usedSlots, 0);
        EXPECT_EQ(editor.commands(), (CommandStates{true, false}));
    }
}

TEST_F(ConfigurationEditorTest, DeleteWithoutSelectionAsksNothing) {
    SetDevices({1});
    AddAll({0});
    // An empty list and a list of only absent rows both return before asking.
    EXPECT_EQ(editor.Delete({}, Answer({})), DeleteOutcome::Nothing);
    EXPECT_EQ(editor.Delete({5}, Answer({})), DeleteOutcome::Nothing);
    EXPECT_TRUE(questions.empty());
}

// The percentage is used slots out of seven, cut to a whole number: 1 gives 14, 2 gives 28, 3
// gives 42. With no entries it is left out.
TEST_F(ConfigurationEditorTest, FilesPanelCountsEntriesAndSlots) {
    struct Case {
        std::vector<int> fileCounts;
        std::string text;
    };
    const Case cases[] = {
        {{}, "Files : 0"},
        {{1}, "Files : 1 ( 14% )"},
        {{1, 1}, "Files : 2 ( 28% )"},
        {{1, 2}, "Files : 2 ( 42% )"},
        {{3, 3, 1}, "Files : 3 ( 100% )"},
    };
    for (const auto& c : cases) {
        SetDevices(c.fileCounts);
        editor.NewConfiguration(false);
        for (int i = 0; i < static_cast<int>(c.fileCounts.size()); ++i) editor.Add(Device(i));
        EXPECT_EQ(FilesPanelText(configuration), c.text);
    }
}

// The version is shown in tenths with the given separator: 255 gives 25.5, and -1 keeps its sign
// though the whole part is 0.
TEST(VersionText, IsTheVersionByteInTenths) {
    struct Case {
        int version;
        char separator;
        std::string text;
    };
    const Case cases[] = {
        {12, '.', "ver. 1.2"}, {0, '.', "ver. 0.0"},   {-1, '.', "ver. -0.1"},
        {255, '.', "ver. 25.5"}, {10, '.', "ver. 1.0"}, {12, ',', "ver. 1,2"},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionText(c.version, c.separator), c.text);
}

// Names are stored in Windows-1252 and shown as UTF-8, so byte B0 becomes C2 B0 in both caption
// and question.
TEST(EntryCaption, ShowsTheNameAsUtf8) {
    TDeviceDescriptor d;
    d.name = "Relay 90\xB0";  // Windows-1252 degree sign
    EXPECT_EQ(EntryCaption(0, d), "1: Relay 90\xC2\xB0");
    EXPECT_EQ(DeleteOneQuestion(d), "Delete 'Relay 90\xC2\xB0' from configuration ?");
}

}  // namespace
}  // namespace crvu
