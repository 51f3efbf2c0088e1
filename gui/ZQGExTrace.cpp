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
#include "ZQGFrame.h"
#include "ZQGTrace.h"
#include "ZQSCommErr.h"

namespace {

QString Qs(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const char* const kModeTexts[11] = {
    "送受信メッセージ ヘッダ(&M)",
    "送受信メッセージ データ リスト(&L)",
    "送受信メッセージ データ 16進数&(&H)",
    "シナリオ実行スクリプト行 等(&T)",
    "HSMS TCP/IP 通信制御(&N)",
    "HSMS 制御メッセージ送受信(&C)",
    "SECS-1 制御コード送受信(&1)",
    "S9Fx 自動送信(&9)",
    "T1 - T8 タイムアウト発生(&O)",
    "通信異常(&E)",
    "その他(&Z)",
};

}  // namespace

ExTraceWindow::ExTraceWindow(MainFrame* frame) : frame_(frame) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Extended communication trace"));
    setMinimumSize(GuiScaleX(200), GuiScaleY(155));
    resize(GuiScaleX(500), GuiScaleY(400));
    view = new TraceView(this);
    setCentralWidget(view);

    auto add = [this](QMenu* menu, int id, const char* text, bool checkable) {
        QAction* a = menu->addAction(Qs(text));
        a->setCheckable(checkable);
        commands_[id] = a;
        connect(a, &QAction::triggered, this, [this, id] { Run(id); });
    };
    QMenu* file = menuBar()->addMenu(Qs("ファイル(&F)"));
    add(file, CMD_XT_EXIT, "終了(&X)", false);
    QMenu* shown = menuBar()->addMenu(Qs("表示(&V)"));
    add(shown, CMD_XT_SWITCH, "トレース表示(&T)", true);
    add(shown, CMD_XT_CLEAR, "表示クリア(&C)", false);
    add(shown, CMD_XT_END, "最終行表示(&B)", false);
    shown->addSeparator();
    for (int i = 0; i < 11; ++i) add(shown, CMD_XT_MODE_FIRST + i, kModeTexts[i], true);
    auto* endBar = new QAction(Qs("最終行表示(&B)"), this);
    commands_[CMD_XT_END_BAR] = endBar;
    connect(endBar, &QAction::triggered, this, [this] { Run(CMD_XT_END_BAR); });
    auto* corner = new QToolButton(menuBar());
    corner->setDefaultAction(endBar);
    corner->setAutoRaise(true);
    menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
    Update();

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
    const int state = frame_->settings.save ? GuiRestorePlacement(this, "ExTrace") : 0;
    const bool placed = state != 0;
    if (!placed) {
        QRect g = geometry();
        g.moveCenter(frame_->geometry().center());
        setGeometry(g);
    }
    if (state == 3)
        showMaximized();
    else
        show();
    frame_->settings.xtrace = true;
    started_ = true;
    SimSetExTrace(on_ ? 1 : 0, frame_->settings.xtMode & GUI_XT_DEFAULT, BridgeExTrace);  // callback, switch, mode
    frame_->UpdateCommands();
}

void ExTraceWindow::Register() {
    SimSetExTrace(on_ ? 1 : 0, frame_->settings.xtMode & GUI_XT_DEFAULT, nullptr);
}

void ExTraceWindow::Update() {
    if (QAction* a = Command(CMD_XT_SWITCH)) a->setChecked(on_);
    for (int i = 0; i < 11; ++i)
        if (QAction* a = Command(CMD_XT_MODE_FIRST + i))
            a->setChecked(frame_->settings.xtMode & GUI_XT_BITS[i]);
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
            view->Clear();
            return;
        case CMD_XT_END:
        case CMD_XT_END_BAR:
            view->ScrollToEnd();
            return;
        default:
            if (id < CMD_XT_MODE_FIRST || id >= CMD_XT_MODE_FIRST + 11) return;
            frame_->settings.xtMode ^= GUI_XT_BITS[id - CMD_XT_MODE_FIRST];
            break;
    }
    Update();
    if (started_) Register();
}

void ExTraceWindow::TakeSlot(int slot) {
    pending_ += BridgeExTraceSlot(slot);
    if (flushPosted_) return;
    flushPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        flushPosted_ = false;
        view->AppendBytes(pending_);
        pending_.clear();
    });
}

void ExTraceWindow::closeEvent(QCloseEvent* e) {
    startTimer_.stop();
    SimSetExTrace(0, frame_->settings.xtMode & GUI_XT_DEFAULT, nullptr);
    frame_->settings.xtrace = false;
    if (frame_->settings.save && started_) GuiSavePlacement(this, "ExTrace");
    frame_->UpdateCommands();
    e->accept();
}

// ---------------------------------------------------------------------------------------------
// Error-code list
// ---------------------------------------------------------------------------------------------

ErrorListWindow::ErrorListWindow() {
    setWindowTitle(QString::fromUtf8("エラーコードリスト"));
    edit = new QPlainTextEdit(this);
    edit->setReadOnly(true);
    edit->setFont(GuiFixedFont());
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    std::string text;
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
        QTimer::singleShot(100, this, [this] { GuiClearSelection(edit); });
    } else {
        raise();
        activateWindow();
    }
}

void ErrorListWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    hide();
}

void ErrorListWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
}
