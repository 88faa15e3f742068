#pragma once
// Shared pieces of the widget tests: the application object, a temporary
// working directory with a small catalogue, and a started main window.
#include <QApplication>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgrammerForm.h"
#include "support/RecordingUi.h"

namespace crvu::app::test {

QApplication& Application();

// A temporary folder that is the current directory for the test's lifetime.
class TempWorkingDirectory {
public:
    TempWorkingDirectory();
    ~TempWorkingDirectory();
    TempWorkingDirectory(const TempWorkingDirectory&) = delete;
    TempWorkingDirectory& operator=(const TempWorkingDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void WriteFile(const std::string& relativePath, const std::string& content) const;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

struct TestDevice {
    std::string name;
    int files = 1;
    int image = 1;
};

// An Intel HEX file whose byte at address 0 is version.
std::string HexWithVersion(int version);

// devices.xml with a base image, version address 0, the devices (their files
// written with version byte 12) and extra elements at the end of the root.
void WriteCatalogue(const TempWorkingDirectory& dir, const std::vector<TestDevice>& devices,
                    const std::string& extraXml = "");

// Devices named D0, D1, ... with the given numbers of files.
std::vector<TestDevice> DevicesWithFiles(const std::vector<int>& fileCounts);

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override { Application(); }

    // Writes the catalogue and starts the window on it, as at start-up.
    void Start(const std::vector<TestDevice>& devices, const std::string& extraXml = "");

    QTreeWidgetItem* TreeRoot() const;
    // Selects a device node (or the root for -1) and lets the delayed change through.
    void SelectNode(int device);
    void AddDevices(const std::vector<int>& devices);
    // The "Device" column, or another column, of every row.
    std::vector<std::string> Rows(int column = 0) const;
    void SelectRows(const std::vector<int>& rows);
    bool Enabled(const char* actionName) const;

    crvu::test::RecordingUi ui;
    TempWorkingDirectory dir;
    std::unique_ptr<TMainForm> form;
};

}  // namespace crvu::app::test
