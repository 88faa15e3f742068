/*
 * Supports the widget tests. A gtest global environment makes one QApplication before any test and
 * destroys it after the last. A temporary folder becomes the working directory, and the catalogue
 * and its HEX files are written into it. MainFormTest drives a TMainForm built over that folder.
 * Start writes devices.xml and only then creates form, and the selection, add and row helpers all
 * need that form.
 */
#include "AppFixture.h"

#include <QAction>
#include <QItemSelectionModel>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/DeviceViews.h"

namespace crvu::app::test {

namespace {

// The application lives from before the first test to after the last, inside
// main(): Qt's own objects must not outlive it into the exit handlers.
class QtEnvironment : public ::testing::Environment {
public:
    // argc_ and argv_ are members rather than locals because QApplication keeps references to them
    // for as long as it lives.
    void SetUp() override { application_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    // Ten bytes hold the nine characters of the name plus the terminator, and argv_ ends with the
    // usual null entry.
    char name_[10] = "app_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

// Registering during static initialisation puts the environment in place before main runs the
// tests, and gtest owns the object from here on.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Fixtures call this in SetUp, so a run without the environment stops with a logic_error before
// any widget is built.
QApplication& Application() {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) throw std::logic_error("the tests' QApplication is not there");
    return *application;
}

TempWorkingDirectory::TempWorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "crvu-app-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern sits in a writable
    // string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::current_path(path_);
}

TempWorkingDirectory::~TempWorkingDirectory() {
    // The error_code overloads keep the destructor from throwing. The old directory is restored
    // first, so the folder is no longer current when it is removed.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempWorkingDirectory::WriteFile(const std::string& relativePath, const std::string& content) const {
    const std::filesystem::path file = path_ / relativePath;
    // Folders such as Files or Device are created on demand, and binary mode keeps the \r\n ends
    // of the HEX records unchanged.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string HexWithVersion(int version) {
    // This is the Intel HEX checksum, the two's complement of the byte sum. The record holds count
    // 1, address 0, type 0 and the version, so the sum is 1 + version. For version 12 the sum is
    // 0x0D and the checksum 0xF3, which gives :010000000CF3.
    const int checksum = (0x100 - ((1 + version) & 0xFF)) & 0xFF;
    char record[32];
    std::snprintf(record, sizeof record, ":01000000%02X%02X\r\n", version & 0xFF, checksum);
    return std::string(record) + ":00000001FF\r\n";
}

void WriteCatalogue(const TempWorkingDirectory& dir, const std::vector<TestDevice>& devices,
                    const std::string& extraXml) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Veltro>\n<page0>base.hex</page0>\n"
                      "<addresses><table>8100</table><version>0000</version></addresses>\n";
    dir.WriteFile("Files/base.hex", HexWithVersion(0));
    // Device codes are numbered from 100 in catalogue order, so the third device gets 102.
    int code = 100;
    for (const TestDevice& device : devices) {
        xml += "<device><name>" + device.name + "</name><code>" + std::to_string(code++) + "</code>";
        // Each device file is written as <name>_<k>.hex under Files. A device with 0 files gets no
        // file element.
        for (int k = 0; k < device.files; ++k) {
            const std::string file = device.name + "_" + std::to_string(k) + ".hex";
            dir.WriteFile("Files/" + file, HexWithVersion(12));
            xml += "<file>" + file + "</file>";
        }
        xml += "<image>" + std::to_string(device.image) + "</image></device>\n";
    }
    xml += extraXml + "</Veltro>\n";
    dir.WriteFile("Device/devices.xml", xml);
}

std::vector<TestDevice> DevicesWithFiles(const std::vector<int>& fileCounts) {
    std::vector<TestDevice> devices;
    for (std::size_t i = 0; i < fileCounts.size(); ++i) {
        // Images cycle from 1 to 8, so index 9 gets image 2.
        devices.push_back({"D" + std::to_string(i), fileCounts[i], static_cast<int>(i % 8) + 1});
    }
    return devices;
}

void MainFormTest::Start(const std::vector<TestDevice>& devices, const std::string& extraXml) {
    WriteCatalogue(dir, devices, extraXml);
    // FormActivate is what loads the catalogue, so it must already be written.
    form = std::make_unique<TMainForm>(ui);
    form->FormActivate();
}

QTreeWidgetItem* MainFormTest::TreeRoot() const { return form->deviceTree()->topLevelItem(0); }

void MainFormTest::SelectNode(int device) {
    QTreeWidgetItem* item = device < 0 ? TreeRoot() : TreeRoot()->child(device);
    form->deviceTree()->setCurrentItem(item);
    // Without the flush, the change is reported only when the window's timer fires, and enablement
    // checks would still see the old node.
    form->FlushTreeChange();
}

void MainFormTest::AddDevices(const std::vector<int>& devices) {
    for (int device : devices) {
        SelectNode(device);
        // The add action works on the current tree node, so each device is selected first. A
        // repeated index adds the same device again.
        form->action("AddtoImagefile1")->trigger();
    }
}

std::vector<std::string> MainFormTest::Rows(int column) const {
    std::vector<std::string> rows;
    QTreeWidget* list = form->configurationList();
    for (int i = 0; i < list->topLevelItemCount(); ++i) rows.push_back(list->topLevelItem(i)->text(column).toStdString());
    return rows;
}

void MainFormTest::SelectRows(const std::vector<int>& rows) {
    QTreeWidget* list = form->configurationList();
    list->clearSelection();
    for (int row : rows) list->topLevelItem(row)->setSelected(true);
}

bool MainFormTest::Enabled(const char* actionName) const {
    QAction* action = form->action(QString::fromLatin1(actionName));
    // An unknown name throws instead of reading as disabled, so a misspelt action fails the test.
    if (action == nullptr) throw std::logic_error(std::string("no action ") + actionName);
    return action->isEnabled();
}

}  // namespace crvu::app::test
