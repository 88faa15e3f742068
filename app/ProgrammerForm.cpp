/*
 * Runs the tool's main window: a menu bar, a tab widget and a status bar of panels. The first tab
 * holds the catalogue tree and the configuration list side by side; the output image, report and
 * two work-file tabs start hidden. Every menu command and view event that can fail runs through
 * RunHandler, which turns exceptions into error boxes. The catalogue is loaded once, through
 * FormActivate, queued after the window is first shown or activated. Edits go through editor_,
 * whose command states then enable menu items; building, saving and programming work on state_.
 * File and print dialogs are reached through the replaceable fileDialogs_ interface.
 */
#include "app/ProgrammerForm.h"
#include "app/ReportPrinting.h"
#include "link/ProgrammingOutcome.h"
#include "link/ReportDocument.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QFileInfo>
#include <QPrinter>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "app/AboutBox.h"
#include "app/DeviceIcons.h"
#include "app/DeviceViews.h"
#include "app/FileDialogs.h"
#include "app/Fonts.h"
#include "app/HelpWindow.h"
#include "app/ImageText.h"
#include "app/QtUiServices.h"
#include "app/StatusPanels.h"
#include "app/UiRelays.h"
#include "core/AtomicFile.h"

namespace crvu::app {
namespace {

// Tree selection changes are gathered for 50 ms, so that currentItemChanged and
// itemSelectionChanged, which both fire for one click, run TreeView1Change only once.
constexpr int kTreeChangeDelayMs = 50;
// The tree's width, the splitter handle and the list's share add up to the window's width: 225 + 3
// + 447 = 675.
constexpr int kTreeWidth = 225;
constexpr int kSplitterWidth = 3;

// The hint has the form "short | long": the tree's tooltip gets the part before the bar, and the
// status bar gets the part after it.
const QString kTreeHint =
    QStringLiteral("Drag and drop to add.. | Drag and drop a device to add to the image file..");
const QString kImageFileFilters[] = {QStringLiteral("Intel Hex files (*.hex)"), QStringLiteral("All files (*)")};

// A hint is "short | long": the short part is a tooltip, the long part goes to
// the status bar. A hint without a bar is both.
QString ShortHint(const QString& hint) { return hint.section(QLatin1Char('|'), 0, 0).trimmed(); }

// With "a | b" this gives "b", and a hint without a bar is returned whole, trimmed.
QString LongHint(const QString& hint) {
    const int bar = hint.indexOf(QLatin1Char('|'));
    return (bar < 0 ? hint : hint.mid(bar + 1)).trimmed();
}

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// A file that the save dialog must not offer to replace: the atomic writer would
// replace it even though its owner made it read-only.
bool IsReadOnlyFile(const QString& path) {
    // The file's name is converted to the file system's encoding for stat and access. A missing
    // path or a directory counts as not read-only, so the save dialog can still offer a new name.
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // For example, mode 0444 has no write bits and is refused at once. Mode 0644 on a file owned
    // by someone else passes the first test, but access then reports that the real user cannot
    // write it.
    return (st.st_mode & 0222) == 0 || ::access(name.constData(), W_OK) != 0;
}

// Each call appends a tab. The calls' order therefore sets the tab indexes, and those must match
// the Page values that are cast to indexes.
QPlainTextEdit* AddTextPage(QTabWidget* pages, const char* pageName, const QString& caption, const char* editName) {
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(pageName));
    auto* edit = new QPlainTextEdit(page);
    edit->setObjectName(QLatin1String(editName));
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit);
    pages->addTab(page, caption);
    return edit;
}

}  // namespace

TMainForm::TMainForm(UiServices& ui, QWidget* parent) : QMainWindow(parent), ui_(ui) {
    setObjectName(QStringLiteral("MainForm"));
    // The Qt dialogs are wrapped first and made the default, so fileDialogs_ is valid from
    // construction on. The dialogs themselves are only created on first use.
    qtFileDialogs_ = std::make_unique<QtFileDialogs>([this]() -> QFileDialog& { return saveDialog(); },
                                                     [this]() -> QFileDialog& { return openDialog(); },
                                                     [this]() -> QPrintDialog& { return printDialog(); });
    fileDialogs_ = qtFileDialogs_.get();
    setWindowTitle(kApplicationTitle);
    imageList_ = MakeImageList();
    setWindowIcon(ProgramIcon());

    // The menu comes first so its actions exist before ApplyCommandStates below. The pages come
    // before the status bar because the layout adds them in that order.
    CreateMenu();
    CreatePages();
    statusBar1_ = new TStatusPanels;
    statusBar1_->setObjectName(QStringLiteral("StatusBar1"));

    auto* client = new QWidget;
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pageControl_, 1);
    layout->addWidget(statusBar1_);
    setCentralWidget(client);

    treeChangeTimer_ = new QTimer(this);
    treeChangeTimer_->setObjectName(QStringLiteral("TreeChangeTimer"));
    treeChangeTimer_->setSingleShot(true);
    treeChangeTimer_->setInterval(kTreeChangeDelayMs);
    // The timer's single shot runs the gathered tree change through RunHandler, so an exception
    // from the editor becomes an error box.
    connect(treeChangeTimer_, &QTimer::timeout, this, [this] { RunHandler([this] { TreeView1Change(); }); });
    connect(treeView1_, &QTreeWidget::currentItemChanged, this, [this] { treeChangeTimer_->start(); });
    connect(treeView1_, &QTreeWidget::itemSelectionChanged, this, [this] { treeChangeTimer_->start(); });

    // Only onDragOver and onResize run outside RunHandler: onDragOver must return its answer to
    // the view, and the resize only lays out columns.
    listView1_->onStartDrag = [this] { RunHandler([this] { ListView1StartDrag(); }); };
    listView1_->onDragOver = [this](QObject* source) { return ListView1DragOver(source); };
    listView1_->onDragDrop = [this](QObject* source, int y) {
        RunHandler([this, source, y] { ListView1DragDrop(source, y); });
    };
    listView1_->onKeyDown = [this](int key) { RunHandler([this, key] { ListView1KeyDown(key); }); };
    listView1_->onResize = [this] { ListView1Resize(); };
    // Double-click or Enter on a device adds it, as "Add device to configuration" does.
    connect(treeView1_, &QTreeWidget::itemActivated, this, [this] {
        // A pending tree change is applied first. Without it, the add command's state could still
        // reflect the previous node for up to 50 ms, and the activation would be ignored.
        RunHandler([this] {
            FlushTreeChange();
            if (addtoImagefile1_->isEnabled()) AddtoImagefile1Click();
        });
    });
    connect(listView1_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowConfigurationMenu(listView1_->viewport()->mapToGlobal(at)); });

    resize(675, 444);
    // The list and the files panel show the empty configuration, and the commands get their
    // states, before the catalogue is loaded.
    RefreshConfigurationView();
    ApplyCommandStates();
}

// The print dialog is a child of the window, so Qt would delete it in the base class destructor,
// which runs after the printer_ member is already gone. Deleting it here keeps the dialog from
// outliving its printer. The signals and hooks are cut first so that teardown events cannot call
// into members that are being destroyed.
TMainForm::~TMainForm() {
    // The views outlive this part of the window: cut what reaches back into it.
    disconnect(treeView1_, nullptr, this, nullptr);
    treeChangeTimer_->stop();
    listView1_->onStartDrag = nullptr;
    listView1_->onDragOver = nullptr;
    listView1_->onDragDrop = nullptr;
    listView1_->onKeyDown = nullptr;
    listView1_->onResize = nullptr;
    delete printDialog1_;  // before the printer it works on
}

// ---- construction ----

QAction* TMainForm::AddAction(QMenu* menu, const char* name, const QString& caption, const QKeySequence& shortcut,
                              const QString& hint, bool enabled, void (TMainForm::*handler)()) {
    // The action is owned by the window. Its status tip gets the long part of the hint, so
    // hovering over a menu item fills panel 0 through DisplayHint. A null handler leaves the
    // action unconnected.
    auto* item = new QAction(caption, this);
    item->setObjectName(QLatin1String(name));
    item->setShortcut(shortcut);
    item->setStatusTip(LongHint(hint));
    item->setEnabled(enabled);
    if (handler != nullptr) {
        // Each triggered command runs through RunHandler, so an exception it throws becomes an
        // error box instead of leaving Qt's event loop.
        connect(item, &QAction::triggered, this, [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
    }
    menu->addAction(item);
    return item;
}

QAction* TMainForm::AddSeparator(QMenu* menu, const char* name) {
    QAction* separator = menu->addSeparator();
    // Separators get object names too, so that action() can find them like the other items.
    separator->setObjectName(QLatin1String(name));
    return separator;
}

void TMainForm::CreateMenu() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    AddAction(file, "ClearImagefile1", QStringLiteral("&New configuration"), QKeySequence(Qt::CTRL | Qt::Key_N),
              QStringLiteral("Start a new KV550/M configuration"), true, &TMainForm::ClearImagefile1Click);
    // Adding, saving and programming start disabled. ApplyCommandStates enables them from
    // editor_'s command states.
    addtoImagefile1_ = AddAction(file, "AddtoImagefile1", QStringLiteral("&Add device to configuration"),
                                 QKeySequence(Qt::CTRL | Qt::Key_A),
                                 QStringLiteral("Add a new device to KV550/M configuration"), false,
                                 &TMainForm::AddtoImagefile1Click);
    saveOutputfile1_ = AddAction(file, "SaveOutputfile1", QStringLiteral("&Save executable file..."),
                                 QKeySequence(Qt::CTRL | Qt::Key_S),
                                 QStringLiteral("Save the KV550/M configuration executable file"), false,
                                 &TMainForm::SaveOutputfile1Click);
    AddSeparator(file, "N1");
    // Saving and printing the report stay disabled until GetReport1Click has filled the report.
    AddAction(file, "SaveReportfile1", QStringLiteral("Save Report file..."), QKeySequence(),
              QStringLiteral("Save the report to a file"), false, &TMainForm::SaveReportfile1Click);
    AddAction(file, "PrintReport1", QStringLiteral("&Print Report file..."), QKeySequence(),
              QStringLiteral("Print the Report"), false, &TMainForm::PrintReport1Click);
    AddSeparator(file, "N6");
    QAction* quit = AddAction(file, "Quit1", QStringLiteral("&Quit"), QKeySequence(Qt::CTRL | Qt::Key_F4),
                              QStringLiteral("Terminate the application"), true, &TMainForm::Quit1Click);
    // This replaces the single shortcut given to AddAction with two, so both Ctrl+F4 and Ctrl+Q
    // quit.
    quit->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_F4), QKeySequence(Qt::CTRL | Qt::Key_Q)});

    QMenu* unit = menuBar()->addMenu(QStringLiteral("&KV550/M"));
    unit->setObjectName(QStringLiteral("KV550M1"));
    QMenu* program = unit->addMenu(QStringLiteral("&Program"));
    program->setObjectName(QStringLiteral("Program1Menu"));
    // The submenu's own action is named as well, so action() can find it by name.
    program->menuAction()->setObjectName(QStringLiteral("Program1"));
    programFromConfiguration_ = AddAction(
        program, "ProgramFromConfiguration", QStringLiteral("From &configuration"), QKeySequence(Qt::CTRL | Qt::Key_P),
        QStringLiteral("Program KV550/M with an executable file generated from present configuration"), false,
        &TMainForm::ProgramFromConfigurationClick);
    AddAction(program, "ProgramFromFile", QStringLiteral("From saved &file..."), QKeySequence(Qt::CTRL | Qt::Key_F),
              QStringLiteral("Program KV550/M from a saved file"), true, &TMainForm::ProgramFromFileClick);
    AddSeparator(unit, "N2");
    AddAction(unit, "GetReport1", QStringLiteral("Get &Report"), QKeySequence(Qt::CTRL | Qt::Key_R),
              QStringLiteral("Get the report from the last test executed"), true, &TMainForm::GetReport1Click);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("Help1"));
    AddAction(help, "Content1", QStringLiteral("Table of &Contents"), QKeySequence(Qt::Key_F1), QString(), true,
              &TMainForm::Content1Click);
    AddSeparator(help, "N5");
    AddAction(help, "About1", QStringLiteral("&About..."), QKeySequence(),
              QStringLiteral("Information about Corvel Unit Interface"), true, &TMainForm::About1Click);
    // The separator and the CRC item stay hidden until ApplyServiceModeView shows them in service
    // mode.
    n3_ = AddSeparator(help, "N3");
    n3_->setVisible(false);
    crcItem_ = AddAction(help, "CRCItem", QStringLiteral("CRC: unknown"), QKeySequence(), QString(), true, nullptr);
    // Being checkable, the item's tick flips on every click. The triggered handler below sets it
    // back to crcTicked_, so the tick shows only the stored state.
    crcItem_->setCheckable(true);
    crcItem_->setVisible(false);
    // The tick shows whether the stored checksum matches; choosing the item changes nothing.
    connect(crcItem_, &QAction::triggered, this, [this] { crcItem_->setChecked(crcTicked_); });
}

void TMainForm::CreatePages() {
    pageControl_ = new QTabWidget;
    pageControl_->setObjectName(QStringLiteral("PageControl1"));

    auto* selection = CreateDeviceSelectionPage();
    pageControl_->addTab(selection, QStringLiteral("Device Selection"));
    richEdit2_ = AddTextPage(pageControl_, "TabSheet5", QStringLiteral("Output file"), "RichEdit2");
    // The output page is left editable. configurationImage reads the edited text back if the user
    // changes it.
    richEdit2_->setFont(FixedPitchFont());  // records line up in a fixed-pitch font
    memo1_ = AddTextPage(pageControl_, "TabSheet3", QStringLiteral("Report"), "Memo1");
    memo1_->setReadOnly(true);
    memo1_->setFont(FixedPitchFont());
    richEdit1_ = AddTextPage(pageControl_, "TabSheet4", QStringLiteral("Work file"), "RichEdit1");
    richEdit3_ = AddTextPage(pageControl_, "TabSheet2", QStringLiteral("Work file n\u00B02"), "RichEdit3");

    // Every tab except device selection starts hidden; showPage reveals a tab when it has content.
    for (Page hidden : {Page::OutputFile, Page::Report, Page::WorkFile, Page::WorkFile2}) {
        pageControl_->setTabVisible(static_cast<int>(hidden), false);
    }
    pageControl_->setCurrentIndex(static_cast<int>(Page::DeviceSelection));
}

QWidget* TMainForm::CreateDeviceSelectionPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet1"));

    treeView1_ = new TDeviceTreeView;
    treeView1_->setObjectName(QStringLiteral("TreeView1"));
    treeView1_->setToolTip(ShortHint(kTreeHint));
    treeView1_->setStatusTip(LongHint(kTreeHint));

    listView1_ = new TConfigurationListView;
    listView1_->setObjectName(QStringLiteral("ListView1"));

    splitter1_ = new QSplitter(Qt::Horizontal);
    splitter1_->setObjectName(QStringLiteral("Splitter1"));
    splitter1_->setHandleWidth(kSplitterWidth);
    // Neither side can be collapsed to nothing. With stretch factors 0 and 1, a resize of the
    // window goes entirely to the list, and the tree keeps its width.
    splitter1_->setChildrenCollapsible(false);
    splitter1_->addWidget(treeView1_);
    splitter1_->addWidget(listView1_);
    splitter1_->setStretchFactor(0, 0);
    splitter1_->setStretchFactor(1, 1);
    // The initial sizes 225 and 447, together with the 3-pixel handle, fill the window's initial
    // 675-pixel width.
    splitter1_->setSizes({kTreeWidth, 675 - kTreeWidth - kSplitterWidth});

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter1_);
    return page;
}

// ---- access ----

QAction* TMainForm::action(const QString& objectName) const { return findChild<QAction*>(objectName); }

THelpWindow* TMainForm::helpWindow() const { return helpWindow_.data(); }

QString TMainForm::statusPanelText(int panel) const { return statusBar1_->panelText(panel); }

bool TMainForm::isPageVisible(Page page) const { return pageControl_->isTabVisible(static_cast<int>(page)); }

// The tab is only revealed; with makeCurrent false, the page the user is looking at stays current.
void TMainForm::showPage(Page page, bool makeCurrent) {
    pageControl_->setTabVisible(static_cast<int>(page), true);
    if (makeCurrent) pageControl_->setCurrentIndex(static_cast<int>(page));
}

void TMainForm::setFileDialogs(FileDialogs* dialogs) {
    // Passing null restores the built-in Qt dialogs, so a replacement can be removed again.
    fileDialogs_ = dialogs != nullptr ? dialogs : qtFileDialogs_.get();
}

QFileDialog& TMainForm::saveDialog() {
    // The dialog is created on first use and kept, so its folder, filter and file name carry over
    // from one save to the next.
    if (saveDialog1_ == nullptr) {
        saveDialog1_ = new QFileDialog(this);
        saveDialog1_->setObjectName(QStringLiteral("SaveDialog1"));
        saveDialog1_->setAcceptMode(QFileDialog::AcceptSave);
        saveDialog1_->setFileMode(QFileDialog::AnyFile);
        saveDialog1_->setNameFilters({kImageFileFilters[0], kImageFileFilters[1]});
        // With the overwrite question left on, an existing file comes back only after the user has
        // agreed to replace it, as the FileDialogs interface requires.
        saveDialog1_->setOption(QFileDialog::DontConfirmOverwrite, false);
    }
    return *saveDialog1_;
}

QFileDialog& TMainForm::openDialog() {
    if (openDialog1_ == nullptr) {
        openDialog1_ = new QFileDialog(this, QStringLiteral("Open file to program KV550/M"));
        openDialog1_->setObjectName(QStringLiteral("OpenDialog1"));
        openDialog1_->setAcceptMode(QFileDialog::AcceptOpen);
        openDialog1_->setFileMode(QFileDialog::ExistingFile);
        openDialog1_->setNameFilters({kImageFileFilters[0], kImageFileFilters[1]});
    }
    return *openDialog1_;
}

QPrintDialog& TMainForm::printDialog() {
    if (printDialog1_ == nullptr) {
        // The printer is created together with the dialog and owned by printer_; the dialog works
        // on it, and the destructor deletes the dialog first.
        printer_ = std::make_unique<QPrinter>();
        printer_->setCopyCount(1);
        printDialog1_ = new QPrintDialog(printer_.get(), this);
        printDialog1_->setObjectName(QStringLiteral("PrintDialog1"));
    }
    return *printDialog1_;
}

void TMainForm::RunHandler(const std::function<void()>& handler) {
    // Every exception is caught: a std::exception's text goes to the error box, and any other type
    // gives a generic message.
    try {
        handler();
    } catch (const std::exception& e) {
        ui_.showError(e.what());
    } catch (...) {
        ui_.showError("Unexpected error");
    }
}

// ---- window events ----

bool TMainForm::event(QEvent* event) {
    // StatusTip events are consumed in every case. Before FormActivate has run they are dropped,
    // so status tips cannot fill the status bar during start-up.
    switch (event->type()) {
    case QEvent::StatusTip:
        if (hintHandlerInstalled_) DisplayHint(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    // Each activation before loading queues FormActivate again; the activated_ check in
    // FormActivate makes every queued call after the first return at once.
    case QEvent::WindowActivate:
        // Loading shows message boxes: let the activation finish first.
        if (!activated_) QMetaObject::invokeMethod(this, &TMainForm::FormActivate, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

void TMainForm::showEvent(QShowEvent* event) {
    // The base class runs first. A queued FormActivate from here and one from activation can both
    // be pending, but only the first loads.
    QMainWindow::showEvent(event);
    // Without a window manager the window may never be activated; being shown is enough.
    if (!activated_) QMetaObject::invokeMethod(this, &TMainForm::FormActivate, Qt::QueuedConnection);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // FormClose: nothing is asked and nothing saved.
    if (helpWindow_) helpWindow_->close();
    // Closing the main window also closes the help window.
    event->accept();
}

void TMainForm::FormActivate() {
    if (activated_) return;
    // The flag is set before loading, so a FormActivate queued meanwhile returns at once even if
    // loading shows message boxes and runs the event loop.
    activated_ = true;
    hintHandlerInstalled_ = true;
    // The help file is looked for in a folder next to the executable.
    helpFile_ = QCoreApplication::applicationDirPath() + QStringLiteral("/WinHelp/CRVU Interface.HLP");
    LoadCatalogueIntoView();
    treeView1_->setFocus();
}

void TMainForm::DisplayHint(const QString& hint) { statusBar1_->setPanelText(0, LongHint(hint)); }

// ---- catalogue ----

void TMainForm::LoadCatalogueIntoView() {
    // The callback given to loadingUi fills the tree and the list from state_ as it stands at that
    // moment.
    CatchingUpUi loadingUi(ui_, [this] {
        FillDeviceTree();
        RefreshConfigurationView();
    });
    // The window shows the service mode before the box that announces it.
    const CatalogueHooks hooks{loadingUi, linkSink_,
                               [this, &loadingUi](CatalogueState& state) {
                                   // The service password check gets the same loadingUi. When the
                                   // outcome is service mode, the CRC item, the output page and
                                   // panel 2 are set up before any further message appears.
                                   CheckServicePassword(state, loadingUi, [this](const ServicePasswordOutcome& outcome) {
                                       if (outcome.serviceMode) ApplyServiceModeView(outcome);
                                   });
                               },
                               &hex_};
    std::string failure;
    bool failed = false;
    // Only std::exception is caught here, so the partly read catalogue is shown before the error
    // box. Other exception types pass on to the caller.
    try {
        LoadCatalogue(state_, hooks);
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    }
    // What was read before a failure stays and is shown.
    FillDeviceTree();
    // Loading runs once from FormActivate, so after a failure the tree and list keep whatever was
    // read until the program restarts.
    RefreshConfigurationView();
    if (failed) ui_.showError(failure);
}

void TMainForm::FillDeviceTree() {
    // Blocking signals keeps clear and the inserts from firing selection signals, which would
    // start the tree change timer for every rebuilt node.
    const QSignalBlocker block(treeView1_);
    treeView1_->clear();
    const DeviceTree& tree = state_.tree;
    QTreeWidgetItem* root = nullptr;
    if (tree.hasRoot) {
        // With a root, device nodes become its children; without one, they are top-level items.
        root = new QTreeWidgetItem(treeView1_, {FromUtf8(tree.rootCaption)});
        root->setIcon(0, ImageListIcon(imageList_, 0));
        root->setToolTip(0, FromUtf8(tree.rootCaption));
    }
    const TDeviceDescriptor* first = state_.catalogue.devices.data();
    for (const DeviceTree::Node& node : tree.devices) {
        auto* item = root != nullptr ? new QTreeWidgetItem(root, {FromUtf8(node.caption)})
                                     : new QTreeWidgetItem(treeView1_, {FromUtf8(node.caption)});
        item->setIcon(0, ImageListIcon(imageList_, node.icon));
        item->setToolTip(0, FromUtf8(node.caption));
        // node.device points into state_.catalogue.devices, so the pointer difference is the
        // descriptor's index; the third descriptor stores 2. Nodes without a device store nothing,
        // so SelectedDevice treats them like the root.
        if (node.device != nullptr) item->setData(0, Qt::UserRole, static_cast<int>(node.device - first));
    }
    // Whether the tree is expanded is decided by the catalogue's tree, not by the view.
    if (tree.expanded) treeView1_->expandAll();
}

void TMainForm::ApplyServiceModeView(const ServicePasswordOutcome& outcome) {
    n3_->setVisible(true);
    crcTicked_ = outcome.crcTicked;
    crcItem_->setText(FromUtf8(outcome.crcCaption));
    crcItem_->setChecked(outcome.crcTicked);
    crcItem_->setVisible(true);
    // The output page becomes visible but is not made current, so the device selection page stays
    // in front.
    showPage(Page::OutputFile, false);
    // Panel 2 is the service mode panel; panels 0 and 1 hold hints and the files text.
    statusBar1_->setPanelText(2, FromUtf8(outcome.statusText));
}

// ---- configuration editing ----

const TDeviceDescriptor* TMainForm::SelectedDevice() const {
    // A current item that is not selected counts as no selection. The stored index is checked
    // against the catalogue's count, so a stale index gives null instead of reading past the
    // devices.
    const QTreeWidgetItem* item = treeView1_->currentItem();
    if (item == nullptr || !item->isSelected()) return nullptr;
    const QVariant index = item->data(0, Qt::UserRole);
    if (!index.isValid()) return nullptr;  // the root
    const int i = index.toInt();
    if (i < 0 || i >= state_.catalogue.count) return nullptr;
    return &state_.catalogue.devices[static_cast<std::size_t>(i)];
}

bool TMainForm::DeviceNodeSelected() const { return SelectedDevice() != nullptr; }

// Rows are collected top to bottom, so front() is the topmost selected row.
std::vector<int> TMainForm::SelectedRows() const {
    std::vector<int> rows;
    for (int i = 0; i < listView1_->topLevelItemCount(); ++i) {
        if (listView1_->topLevelItem(i)->isSelected()) rows.push_back(i);
    }
    return rows;
}

void TMainForm::ApplyCommandStates() {
    // Menu states are taken from the editor only, so each command must call this after changing
    // editor_.
    const CommandStates& commands = editor_.commands();
    addtoImagefile1_->setEnabled(commands.addDevice);
    saveOutputfile1_->setEnabled(commands.saveAndProgram);
    programFromConfiguration_->setEnabled(commands.saveAndProgram);
}

void TMainForm::ClearImagefile1Click() {
    // The editor is told whether a device node is selected, so the add command can be enabled at
    // once in the new configuration.
    editor_.NewConfiguration(DeviceNodeSelected());
    ClearImageText();
    RefreshConfigurationView();
    ApplyCommandStates();
}

void TMainForm::TreeView1Change() {
    editor_.SelectionChanged(DeviceNodeSelected());
    ApplyCommandStates();
}

void TMainForm::FlushTreeChange() {
    // This runs only a change that is still pending; if the timer has already fired, the change
    // has already been applied.
    if (!treeChangeTimer_->isActive()) return;
    treeChangeTimer_->stop();
    TreeView1Change();
}

void TMainForm::AddtoImagefile1Click() {
    const AddOutcome outcome = editor_.Add(SelectedDevice());
    ApplyCommandStates();
    RefreshConfigurationView();
    // An outcome that needs no message gives an empty text, and then no box is shown.
    const std::string message = AddOutcomeMessage(outcome);
    if (!message.empty()) ui_.showInformation(message);
}

void TMainForm::ListView1StartDrag() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        // An empty selection clears the start position, so the following drop does nothing.
        dragRowTop_.reset();
        return;
    }
    // The pixel top of the topmost selected row is noted in the rows area. The drop compares it
    // with the drop's y to tell whether the rows moved up or down.
    dragRowTop_ = listView1_->visualItemRect(listView1_->topLevelItem(rows.front())).top();
}

bool TMainForm::ListView1DragOver(QObject* source) const {
    // Drops from the tree are allowed only while adding is enabled; any source other than the two
    // views is refused.
    if (source == treeView1_) return editor_.commands().addDevice;
    return source == listView1_;
}

void TMainForm::ListView1DragDrop(QObject* source, int y) {
    // The source is checked again at the drop, in case adding was disabled while the drag was in
    // progress.
    if (!ListView1DragOver(source)) return;
    if (source == treeView1_) {
        AddtoImagefile1Click();
        return;
    }
    // Taking the value also clears it, so a start position from one drag never reaches a later
    // drop.
    const std::optional<int> startTop = std::exchange(dragRowTop_, std::nullopt);
    const std::vector<int> rows = SelectedRows();
    if (!startTop || rows.empty()) return;
    std::vector<int> rowTops;
    for (int i = 0; i < listView1_->topLevelItemCount(); ++i) {
        rowTops.push_back(listView1_->visualItemRect(listView1_->topLevelItem(i)).top());
    }
    // Only the topmost selected row is moved. startTop > y means the drop lies above where the
    // drag began: for example, a start at 40 and a drop at 10 is a move upward.
    editor_.Move(rows.front(), DropTargetRow(rowTops, y), *startTop > y);
    RefreshConfigurationView();
}

void TMainForm::ListView1KeyDown(int key) {
    if (key != Qt::Key_Delete) return;
    // The editor asks its question through ui_. Nothing and Declined leave the list and the menus
    // as they are.
    const DeleteOutcome outcome =
        editor_.Delete(SelectedRows(), [this](const std::string& question) { return ui_.askQuestion(question); });
    if (outcome == DeleteOutcome::Nothing || outcome == DeleteOutcome::Declined) return;
    // A Cleared outcome also empties the output page, since its image no longer matches the
    // configuration.
    if (outcome == DeleteOutcome::Cleared) ClearImageText();
    // The selection is read before the refresh, which clears the list and with it the selection.
    const std::vector<int> deleted = SelectedRows();
    RefreshConfigurationView();
    ApplyCommandStates();
    // The row that took the first deleted one's place (or the new last row) stays selected.
    if (!deleted.empty() && listView1_->topLevelItemCount() > 0) {
        // For example, deleting rows 2 and 3 of 5 leaves 3 rows, and row min(2, 2) = 2 is
        // selected. Deleting only row 4 of 5 selects min(4, 3) = 3, the new last row.
        const int row = std::min(deleted.front(), listView1_->topLevelItemCount() - 1);
        listView1_->setCurrentItem(listView1_->topLevelItem(row));
    }
}

void TMainForm::MoveConfigurationRow(int row, int step) {
    // When the editor refuses the move, the list and its selection stay unchanged. Otherwise the
    // selection follows the row to its new place.
    if (!editor_.Move(row, row + step, step < 0)) return;
    RefreshConfigurationView();
    listView1_->setCurrentItem(listView1_->topLevelItem(row + step));
}

QMenu* TMainForm::ConfigurationMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("ConfigurationMenu"));
    const std::vector<int> rows = SelectedRows();
    const int count = state_.configuration.count;
    // Moving needs exactly one selected row; otherwise row is −1 and both move items are disabled.
    const int row = rows.size() == 1 ? rows.front() : -1;
    // Each item's handler runs through RunHandler. The row is captured when the menu is built, so
    // the menu acts on the selection it was opened for.
    QAction* remove = menu->addAction(QStringLiteral("&Delete"), this, [this] { RunHandler([this] { ListView1KeyDown(Qt::Key_Delete); }); });
    remove->setObjectName(QStringLiteral("DeleteRows"));
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    remove->setEnabled(!rows.empty());
    QAction* up = menu->addAction(QStringLiteral("Move &up"), this, [this, row] { RunHandler([this, row] { MoveConfigurationRow(row, -1); }); });
    up->setObjectName(QStringLiteral("MoveRowUp"));
    up->setEnabled(row > 0);
    QAction* down = menu->addAction(QStringLiteral("Move d&own"), this, [this, row] { RunHandler([this, row] { MoveConfigurationRow(row, 1); }); });
    down->setObjectName(QStringLiteral("MoveRowDown"));
    // For example, with 3 rows, row 2 can move up but not down, and row 0 can move down but not
    // up.
    down->setEnabled(row >= 0 && row + 1 < count);
    return menu;
}

void TMainForm::ShowConfigurationMenu(const QPoint& globalPos) {
    QMenu* menu = ConfigurationMenu();
    // popup does not block. The menu is deleted when it closes, so the menu built for each
    // right-click does not pile up.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

void TMainForm::ListView1Resize() {
    // Each column gets half of the width less 4 pixels, never a negative width.
    const int width = std::max((listView1_->width() - 4) / 2, 0);
    // Half each, unless the names need more and the versions can spare it.
    const int names = std::max(width, std::min(listView1_->nameColumnWidthHint() + 8,
                                               2 * width - listView1_->header()->sectionSizeHint(1)));
    // For example, a width of 404 gives 200 per column. With a name hint of 250 and a version hint
    // of 100, names get max(200, min(258, 300)) = 258 and versions 142.
    listView1_->header()->resizeSection(0, names);
    // If names would leave the versions nothing, the versions column falls back to half the width.
    listView1_->header()->resizeSection(1, 2 * width - names > 0 ? 2 * width - names : width);
}

void TMainForm::RefreshConfigurationView() {
    const QString point = QLocale().decimalPoint();
    // The version separator is the locale's decimal point, such as ',' where that is the custom. A
    // point that is not a single ASCII character falls back to '.'.
    const char separator = point.size() == 1 && point.at(0).unicode() < 0x80 ? point.at(0).toLatin1() : '.';
    listView1_->clear();
    const Configuration& configuration = state_.configuration;
    for (int i = 0; i < configuration.count; ++i) {
        const TDeviceDescriptor* device = configuration.devices[static_cast<std::size_t>(i)];
        // Empty entries get no row. EntryCaption still receives the configuration index i.
        if (device == nullptr) continue;
        auto* row = new QTreeWidgetItem(listView1_, {FromUtf8(EntryCaption(i, *device)),
                                                     FromUtf8(VersionText(device->version, separator))});
        row->setIcon(0, ImageListIcon(imageList_, device->imageIndex));
        row->setToolTip(0, FromUtf8(device->name));
    }
    // Columns are sized after the rows are added, so the name width hint counts the new names.
    ListView1Resize();
    statusBar1_->setPanelText(1, FromUtf8(FilesPanelText(configuration)));
    statusBar1_->update();
}

// ---- other commands ----

void TMainForm::Quit1Click() { QCoreApplication::exit(0); }

void TMainForm::Content1Click() {
    // The help window is created once and reused, so it keeps its size and place between calls.
    if (!helpWindow_) helpWindow_ = new THelpWindow(this);
    const QString failure = helpWindow_->ShowContents(helpFile_);
    if (!failure.isEmpty()) ui_.showError(failure.toStdString());
}

void TMainForm::About1Click() {
    // Without an about box, the command does nothing.
    if (aboutBox_ != nullptr) aboutBox_->exec();
}

// ---- the executable image ----

void TMainForm::ShowConfigurationImage(const BuiltImage& image) {
    // The built lines are kept together with the page's text as the editor returns it, not as it
    // was set. configurationImage can then tell an unedited page from an edited one by comparing
    // the two.
    builtImage_ = image.lines;
    richEdit2_->setPlainText(ImagePageText(builtImage_));
    builtImagePageText_ = richEdit2_->toPlainText();
    if (image.showOutputPage) showPage(Page::OutputFile, true);
}

void TMainForm::ClearImageText() {
    // The kept lines and page text are cleared with the page, so configurationImage gives no lines
    // for an empty page.
    richEdit2_->clear();
    builtImage_.clear();
    builtImagePageText_.clear();
}

TextLines TMainForm::configurationImage() const {
    const QString page = richEdit2_->toPlainText();
    // An unedited page returns the built lines exactly. An edited page is split again, one byte
    // per character.
    if (page == builtImagePageText_) return builtImage_;
    return ImageFromPageText(page);
}

std::optional<QString> TMainForm::AskImageFileName() {
    // The proposed name is "KV550M". A name typed without a suffix gets ".hex".
    const SaveFileRequest request{QStringLiteral("KV550M"), QStringLiteral("hex"),
                                  {kImageFileFilters[0], kImageFileFilters[1]}};
    for (;;) {
        std::optional<QString> path = fileDialogs_->askSaveFileName(request);
        // A cancel or a writable file ends the loop. A read-only file is reported and the dialog
        // opens again.
        if (!path || !IsReadOnlyFile(*path)) return path;
        ui_.showError("\"" + path->toStdString() + "\" is read-only: choose another file.");
    }
}

// A file dialog may leave another current folder behind; the catalogue's paths are
// relative to the one noted at loading.
void TMainForm::RestoreWorkingDirectory() const {
    if (state_.workingDirectory.empty()) return;
    // A failure here is ignored.
    if (::chdir(state_.workingDirectory.c_str()) != 0) {
        // The folder is gone: later commands report what they cannot find.
    }
}

void TMainForm::SaveOutputfile1Click() {
    // An image that cannot be assembled ends the command here (RunHandler reports it);
    // a refused build still shows the dialog, and then nothing is written.
    const std::optional<BuiltImage> image = BuildConfigurationImage(state_, ui_);
    // The built image is shown before the dialog, so the output page shows it even if the user
    // cancels.
    if (image) ShowConfigurationImage(*image);
    const std::optional<QString> path = AskImageFileName();
    // The folder is restored after every dialog, whether or not a file was chosen.
    RestoreWorkingDirectory();
    if (!path) return;
    // When the build was refused, the dialog has still run. A chosen file is left untouched, and
    // the user is told so.
    if (!image) {
        // The user chose a file: say plainly that it was not written.
        ui_.showError("Nothing was saved to \"" + path->toStdString() +
                      "\": the executable image could not be built.");
        return;
    }
    // The bytes the builder made, which the page shows: CR LF after every line.
    WriteTextFile(QFile::encodeName(*path).toStdString(), image->lines.text());
    // Writes the builder's lines, not the page text, so edits made on the output page are not
    // saved. The status then reads, for example, "Executable file saved: /x/KV550M.hex (120
    // lines)".
    statusBar1_->setPanelText(0, QStringLiteral("Executable file saved: %1 (%2 lines)")
                                     .arg(*path)
                                     .arg(static_cast<qulonglong>(image->lines.size())));
}

// ---- programming and the report ----

void TMainForm::ProgramFromConfigurationClick() { ProgramUnit(false); }

// The configuration is discarded first, also when the user then cancels the open dialog.
void TMainForm::ProgramFromFileClick() {
    // Clearing empties the configuration and the output page before the open dialog is shown.
    ClearImagefile1Click();
    ProgramUnit(true);
}

void TMainForm::ProgramUnit(bool fromFile) {
    // Without a programming dialog, programming does nothing.
    if (programmingDialog_ == nullptr) return;
    ExchangeRequest request;
    TextLines image;
    if (!fromFile) {
        const std::optional<BuiltImage> built = BuildConfigurationImage(state_, ui_);
        // A refused build ends the command before any exchange with the unit.
        if (!built) return;
        ShowConfigurationImage(*built);
        image = built->lines;
        request.mode = ExchangeMode::ProgramConfiguration;
    } else {
        const std::optional<QString> path = fileDialogs_->askOpenFileName();
        RestoreWorkingDirectory();
        if (!path) return;
        // Loaded as it stands: a file that is no image shows its faults in the exchange.
        image.appendFile(QFile::encodeName(*path).toStdString());
        // The loaded file is shown as an image, and its output page is made current only in
        // service mode.
        ShowConfigurationImage(BuiltImage{image, state_.serviceMode});
        request.mode = ExchangeMode::ProgramFile;
        request.sourcePath = *path;
    }
    // request.image points at the local image, which remains valid only because execute runs to
    // completion before this function returns.
    request.image = &image;
    // The outcome gives either a message to show or nothing, in which case the user sees no box.
    if (const std::optional<UiMessage> message = ProgrammingOutcomeMessage(programmingDialog_->execute(request)))
        ShowMessage(ui_, *message);
}

void TMainForm::GetReport1Click() {
    if (programmingDialog_ == nullptr) return;
    // Previous report lines are cleared. New lines are appended as the exchange delivers them, one
    // byte per character, so a failed exchange leaves the lines received so far.
    memo1_->clear();
    ExchangeRequest request;
    request.mode = ExchangeMode::Report;
    request.addReportLine = [this](const std::string& line) {
        memo1_->appendPlainText(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    };
    // Only a completed exchange shows the report page and enables saving and printing; otherwise
    // their states stay as they were.
    if (programmingDialog_->execute(request) != ModalResult::Ok) return;
    showPage(Page::Report, true);
    action(QStringLiteral("SaveReportfile1"))->setEnabled(true);
    action(QStringLiteral("PrintReport1"))->setEnabled(true);
}

std::vector<std::string> TMainForm::reportLines() const {
    std::vector<std::string> lines;
    const QString text = memo1_->toPlainText();
    // An empty report gives no lines rather than one empty line. Otherwise the text is split at
    // every LF, so "a\nb" gives two lines, each turned back into Latin-1 bytes.
    if (text.isEmpty() && memo1_->document()->blockCount() <= 1) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toLatin1().toStdString());
    return lines;
}

void TMainForm::SaveReportfile1Click() {
    // The report's file name, suffix and filters are read as UTF-8 text for the save dialog.
    const auto text = [](std::string_view view) { return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())); };
    const SaveFileRequest request{text(kReportFileName), text(kReportFileSuffix),
                                  {text(kReportFileFilters[0]), text(kReportFileFilters[1])}};
    const std::optional<QString> path = fileDialogs_->askSaveFileName(request);
    RestoreWorkingDirectory();
    if (!path) return;
    // Saves what the report page holds at this moment.
    WriteReportFile(QFile::encodeName(*path).toStdString(), reportLines());
    statusBar1_->setPanelText(0, QStringLiteral("Report saved: ") + *path);
}

void TMainForm::PrintReport1Click() {
    // The printer belongs to the dialogs and is not deleted here. Null means the user cancelled.
    QPrinter* printer = fileDialogs_->askPrinter();
    if (printer == nullptr) return;
    PrintReport(*printer, reportLines());
}

}  // namespace crvu::app
