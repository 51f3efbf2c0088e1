// ZQGExTrace: the extended trace window and the error-code list (see ZQGExTrace.h).
#include "ZQGExTrace.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGHost.h"
#include "ZQGTrace.h"
#include "ZQSCommErr.h"

namespace {

// Each text sits at the same index as its bit in GUI_XT_BITS and its command CMD_XT_MODE_FIRST +
// i. The marker only records the text for translation; tr() translates it when the menu is built.
const char* const kModeTexts[11] = {
    QT_TRANSLATE_NOOP("ExTraceWindow", "送受信メッセージ ヘッダ(&M)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "送受信メッセージ データ リスト(&L)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "送受信メッセージ データ 16進数&(&H)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "シナリオ実行スクリプト行 等(&T)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "HSMS TCP/IP 通信制御(&N)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "HSMS 制御メッセージ送受信(&C)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "SECS-1 制御コード送受信(&1)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "S9Fx 自動送信(&9)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "T1 - T8 タイムアウト発生(&O)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "通信異常(&E)"),
    QT_TRANSLATE_NOOP("ExTraceWindow", "その他(&Z)"),
};

}  // namespace

// The selection bits start from the saved settings.
ExTraceWindow::ExTraceWindow(QWidget* owner, ViewHost& host)
    : QMainWindow(owner, Qt::Window), host_(host), mode_(host.Settings().xtMode) {
    // Closing destroys the window, so closeEvent is the last chance to unregister and save the
    // placement.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Extended communication trace"));
    setMinimumSize(GuiScaleX(200), GuiScaleY(155));
    resize(GuiScaleX(500), GuiScaleY(400));
    view = new TraceView(this);
    setCentralWidget(view);

    // Every menu action is stored under its command id in commands_ and routed through Run, so
    // Command(id) can find it later.
    auto add = [this](QMenu* menu, int id, const QString& text, bool checkable) {
        QAction* a = menu->addAction(text);
        a->setCheckable(checkable);
        commands_[id] = a;
        connect(a, &QAction::triggered, this, [this, id] { Run(id); });
    };
    QMenu* file = menuBar()->addMenu(tr("ファイル(&F)"));
    add(file, CMD_XT_EXIT, tr("終了(&X)"), false);
    QMenu* shown = menuBar()->addMenu(tr("表示(&V)"));
    add(shown, CMD_XT_SWITCH, tr("トレース表示(&T)"), true);
    add(shown, CMD_XT_CLEAR, tr("表示クリア(&C)"), false);
    add(shown, CMD_XT_END, tr("最終行表示(&B)"), false);
    shown->addSeparator();
    for (int i = 0; i < 11; ++i) add(shown, CMD_XT_MODE_FIRST + i, tr(kModeTexts[i]), true);
    // A second "last line" action sits in the menu bar's corner under its own id; Run treats it
    // like CMD_XT_END.
    auto* endBar = new QAction(tr("最終行表示(&B)"), this);
    commands_[CMD_XT_END_BAR] = endBar;
    connect(endBar, &QAction::triggered, this, [this] { Run(CMD_XT_END_BAR); });
    auto* corner = new QToolButton(menuBar());
    corner->setDefaultAction(endBar);
    corner->setAutoRaise(true);
    menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
    Update();

    // Placement, show and registration wait 250 ms in Start; until then started_ stays false and
    // Present does nothing.
    startTimer_.setSingleShot(true);
    startTimer_.setInterval(250);
    connect(&startTimer_, &QTimer::timeout, this, [this] { Start(); });
    startTimer_.start();
}

ExTraceWindow::~ExTraceWindow() = default;

QAction* ExTraceWindow::Command(int id) const {
    const auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

void ExTraceWindow::Start() {
    // A restore result of 0 means no saved placement (or saving is off), so the window is centred
    // on its owner; 3 shows it maximised.
    const int state = host_.Settings().save ? GuiRestorePlacement(this, "ExTrace") : 0;
    const bool placed = state != 0;
    if (!placed) {
        QRect g = geometry();
        if (parentWidget()) g.moveCenter(parentWidget()->geometry().center());
        setGeometry(g);
    }
    if (state == 3)
        showMaximized();
    else
        show();
    raise();
    activateWindow();
    started_ = true;
    // Only here is BridgeExTrace handed over as the callback, after the window is shown; the mode
    // is masked with GUI_XT_DEFAULT.
    SimSetExTrace(on_ ? 1 : 0, mode_ & GUI_XT_DEFAULT, BridgeExTrace);  // callback, switch, mode
    host_.ExTraceChanged(true, mode_);
}

void ExTraceWindow::Present() {
    if (!started_) return;  // the delayed start shows and raises it
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

void ExTraceWindow::Register() {
    // Re-sends the switch and mode after a change, with a null callback, unlike Start.
    SimSetExTrace(on_ ? 1 : 0, mode_ & GUI_XT_DEFAULT, nullptr);
}

void ExTraceWindow::Update() {
    if (QAction* a = Command(CMD_XT_SWITCH)) a->setChecked(on_);
    for (int i = 0; i < 11; ++i)
        if (QAction* a = Command(CMD_XT_MODE_FIRST + i)) a->setChecked(mode_ & GUI_XT_BITS[i]);
}

void ExTraceWindow::Run(int id) {
    switch (id) {
        case CMD_XT_EXIT:
            close();
            return;
        case CMD_XT_SWITCH:
            on_ = !on_;
            break;
        case CMD_XT_CLEAR:
            // Clear and scrolling change neither the switch nor the bits, so they return before
            // Update and Register.
            view->Clear();
            return;
        case CMD_XT_END:
        case CMD_XT_END_BAR:
            view->ScrollToEnd();
            return;
        default:
            // Ids outside the 11 mode commands are ignored. Otherwise one bit is toggled: 32923
            // toggles GUI_XT_BITS[2], SIM_XT_DUMP.
            if (id < CMD_XT_MODE_FIRST || id >= CMD_XT_MODE_FIRST + 11) return;
            mode_ ^= GUI_XT_BITS[id - CMD_XT_MODE_FIRST];
            host_.ExTraceChanged(started_, mode_);
            break;
    }
    Update();
    if (started_) Register();
}

void ExTraceWindow::TakeSlot(int slot) {
    // The slot is read as soon as its post arrives, so a later overwrite of that slot does not
    // change this line.
    pending_ += BridgeExTraceSlot(slot);
    // Only the first slot of a turn posts the zero-delay flush; later slots just add to pending_,
    // and the flush appends them all at once.
    if (flushPosted_) return;
    flushPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        flushPosted_ = false;
        view->AppendBytes(pending_);
        pending_.clear();
    });
}

void ExTraceWindow::closeEvent(QCloseEvent* e) {
    // Stopping the timer keeps Start from running after the close. The trace is then switched off
    // with a null callback, and the placement is saved only if the window was actually shown.
    startTimer_.stop();
    SimSetExTrace(0, mode_ & GUI_XT_DEFAULT, nullptr);
    if (host_.Settings().save && started_) GuiSavePlacement(this, "ExTrace");
    host_.ExTraceChanged(false, mode_);
    e->accept();
}

// ---------------------------------------------------------------------------------------------
// Error-code list
// ---------------------------------------------------------------------------------------------

ErrorListWindow::ErrorListWindow(QWidget* owner) : QDialog(owner) {
    setWindowTitle(tr("エラーコードリスト"));
    edit = new QPlainTextEdit(this);
    edit->setReadOnly(true);
    edit->setFont(GuiFixedFont());
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    std::string text;
    // The list text is built once, in the language App().english picks.
    CommErrorList(App().english, text);
    edit->setPlainText(GuiText(text));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(3, 3, 3, 3);
    v->addWidget(edit);
    resize(GuiScaleX(600), GuiScaleY(830));
}

void ErrorListWindow::Present() {
    if (!isVisible() || isMinimized()) {
        showNormal();
        // Clearing the selection waits 100 ms, after the edit has been shown.
        QTimer::singleShot(100, this, [this] { GuiClearSelection(edit); });
    }
    raise();
    activateWindow();
}

void ErrorListWindow::closeEvent(QCloseEvent* e) {
    // Closing only hides the window, so it is kept and shown again by Present.
    e->ignore();
    hide();
}

void ErrorListWindow::keyPressEvent(QKeyEvent* e) {
    // Enter and Escape are swallowed, so neither accepts nor closes the list.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
}
