#pragma once
// TMainForm, the main window: the device tree and the configuration list, the
// menu with every command, the hidden pages, the status bar and the dialogs it
// owns. The rules it follows live below app/ (catalogue loading, configuration
// editing); the handlers here show their results and forward the user's actions.
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/ConfigurationRules.h"
#include "core/UiServices.h"
#include "hex/HexFileManager.h"
#include "image/ImageBuilder.h"
#include "image/ServiceMode.h"
#include "app/ProgrammingDialog.h"

class QAction;
class QFileDialog;
class QMenu;
class QPlainTextEdit;
class QPrintDialog;
class QPrinter;
class QSplitter;
class QTabWidget;
class QTimer;
class QTreeWidgetItem;

namespace crvu::app {

class FileDialogs;
class TAboutBox;
class TConfigurationListView;
class TDeviceTreeView;
class THelpWindow;
class TStatusPanels;

// Pages of the page control, in tab order.
enum class Page { DeviceSelection = 0, OutputFile = 1, Report = 2, WorkFile = 3, WorkFile2 = 4 };

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // ui shows every message box of the window and of the catalogue loading.
    explicit TMainForm(UiServices& ui, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Windows made after this one at start-up.
    void setAboutBox(TAboutBox* aboutBox) { aboutBox_ = aboutBox; }
    void setLinkSettingsSink(LinkSettingsSink* sink) { linkSink_ = sink; }
    void setProgrammingDialog(ProgrammingDialog* dialog) { programmingDialog_ = dialog; }
    // Where the file dialogs come from; null goes back to the window's own Qt dialogs.
    void setFileDialogs(FileDialogs* dialogs);

    // State that loading the catalogue and editing the configuration leave.
    CatalogueState& catalogueState() { return state_; }
    const Configuration& configuration() const { return state_.configuration; }
    const CommandStates& commandStates() const { return editor_.commands(); }
    bool serviceMode() const { return state_.serviceMode; }
    THex& hex() { return hex_; }
    std::vector<std::string>& workFileLines() { return workFileLines_; }
    // The ConfigurationImage, as saving wrote it and programming is to send it: the
    // exact lines last built while the "Output file" page still shows them (the page
    // cannot hold every byte: a CR alone splits a line), otherwise the page's lines,
    // as the user edited them in the service mode.
    TextLines configurationImage() const;

    // Controls that later commands and tests work with.
    QAction* action(const QString& objectName) const;
    QTabWidget* pageControl() const { return pageControl_; }
    QPlainTextEdit* imageView() const { return richEdit2_; }   // RichEdit2, the ConfigurationImage
    QPlainTextEdit* reportView() const { return memo1_; }      // Memo1
    // The report view's lines (none when it is empty).
    std::vector<std::string> reportLines() const;
    TDeviceTreeView* deviceTree() const { return treeView1_; }
    TConfigurationListView* configurationList() const { return listView1_; }
    TStatusPanels* statusPanels() const { return statusBar1_; }
    QString statusPanelText(int panel) const;
    bool isPageVisible(Page page) const;
    void showPage(Page page, bool makeCurrent);

    // The dialogs this window owns, made on first use.
    QFileDialog& saveDialog();
    QFileDialog& openDialog();
    QPrintDialog& printDialog();

    QString helpFile() const { return helpFile_; }
    void setHelpFile(const QString& path) { helpFile_ = path; }
    THelpWindow* helpWindow() const;

    // Runs a command; an exception it throws is shown as an error box and ends
    // only that command.
    void RunHandler(const std::function<void()>& handler);

public slots:
    // The first activation: hint display, help file, catalogue. Runs once.
    void FormActivate();

    void ClearImagefile1Click();
    void AddtoImagefile1Click();
    void SaveOutputfile1Click();
    void SaveReportfile1Click();
    void PrintReport1Click();
    void Quit1Click();
    void ProgramFromConfigurationClick();
    void ProgramFromFileClick();
    void GetReport1Click();
    void Content1Click();
    void About1Click();

    // The tree's selection, reported 50 ms after it last changed.
    void TreeView1Change();
    // Reports a pending selection change now instead of after the delay.
    void FlushTreeChange();

    void ListView1StartDrag();
    bool ListView1DragOver(QObject* source) const;
    void ListView1DragDrop(QObject* source, int y);
    void ListView1KeyDown(int key);
    void ListView1Resize();

    void RefreshConfigurationView();
    // The configuration list's context menu for the present selection (owned by the window
    // until closed): Delete, Move up, Move down.
    QMenu* ConfigurationMenu();

    // Writes a hint's long part (after the bar, or all of it) into status panel 0.
    void DisplayHint(const QString& hint);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenu();
    QAction* AddAction(QMenu* menu, const char* name, const QString& caption, const QKeySequence& shortcut,
                       const QString& hint, bool enabled, void (TMainForm::*handler)());
    QAction* AddSeparator(QMenu* menu, const char* name);
    void CreatePages();
    QWidget* CreateDeviceSelectionPage();

    void LoadCatalogueIntoView();
    void FillDeviceTree();
    void ApplyServiceModeView(const ServicePasswordOutcome& outcome);
    void ShowConfigurationImage(const BuiltImage& image);
    void ClearImageText();
    std::optional<QString> AskImageFileName();
    void MoveConfigurationRow(int row, int step);
    void ShowConfigurationMenu(const QPoint& globalPos);
    // Programs the unit from the configuration, or from a file the user chooses.
    void ProgramUnit(bool fromFile);
    void RestoreWorkingDirectory() const;
    void ApplyCommandStates();
    const TDeviceDescriptor* SelectedDevice() const;
    bool DeviceNodeSelected() const;
    std::vector<int> SelectedRows() const;

    UiServices& ui_;
    CatalogueState state_;
    ConfigurationEditor editor_{state_.configuration};
    std::vector<std::string> workFileLines_;  // the line store of the Intel HEX manager
    THex hex_{workFileLines_};
    TextLines builtImage_;          // the last image shown on the "Output file" page
    QString builtImagePageText_;    // the page's text right after it was shown

    TAboutBox* aboutBox_ = nullptr;
    LinkSettingsSink* linkSink_ = nullptr;
    ProgrammingDialog* programmingDialog_ = nullptr;
    std::unique_ptr<FileDialogs> qtFileDialogs_;
    FileDialogs* fileDialogs_ = nullptr;
    bool activated_ = false;
    bool hintHandlerInstalled_ = false;
    bool crcTicked_ = false;
    QString helpFile_;
    std::optional<int> dragRowTop_;  // top of the row a list drag started on

    QList<QIcon> imageList_;
    QTabWidget* pageControl_ = nullptr;
    TDeviceTreeView* treeView1_ = nullptr;
    TConfigurationListView* listView1_ = nullptr;
    QSplitter* splitter1_ = nullptr;
    QPlainTextEdit* richEdit2_ = nullptr;  // "Output file"
    QPlainTextEdit* memo1_ = nullptr;      // "Report"
    QPlainTextEdit* richEdit1_ = nullptr;  // "Work file"
    QPlainTextEdit* richEdit3_ = nullptr;  // "Work file n°2"
    TStatusPanels* statusBar1_ = nullptr;
    QAction* addtoImagefile1_ = nullptr;
    QAction* saveOutputfile1_ = nullptr;
    QAction* programFromConfiguration_ = nullptr;
    QAction* n3_ = nullptr;
    QAction* crcItem_ = nullptr;
    QTimer* treeChangeTimer_ = nullptr;
    QPointer<THelpWindow> helpWindow_;
    QFileDialog* saveDialog1_ = nullptr;
    QFileDialog* openDialog1_ = nullptr;
    std::unique_ptr<QPrinter> printer_;
    QPrintDialog* printDialog1_ = nullptr;
};

}  // namespace crvu::app
