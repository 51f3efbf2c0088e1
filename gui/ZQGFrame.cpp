// ZQGFrame: the main window (see ZQGFrame.h).
//
// Menus: the original menu resource names only its commands; they are grouped here under ファイル,
// 表示, 設定, 統計情報, 通信試験 and ヘルプ, and "最終行表示(&B)" stands at the right end of the menu
// bar. Enabling and check marks are redone before every menu is shown and after every state change.
#include "ZQGFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolButton>

#include "ZQGApp.h"
#include "ZQGDialogs.h"
#include "ZQGExTrace.h"
#include "ZQGPanel.h"
#include "ZQGTrace.h"
#include "ZQGViews.h"
#include "ZQSMDMssg.h"

namespace {

QString Qs(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Statistics reader over the open simulation.
int ReadStat(void*, int table, int sf, ContStatRecord* out) {
    return SimStatsGet(table, sf, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

MainFrame::MainFrame() {
    setWindowTitle(QStringLiteral("Pelkara SECS/HSMS Simulator"));
    setWindowIcon(GuiProgramIcon());
    setMinimumSize(GuiScaleX(600), GuiScaleY(155));
    ReadSettings();
    panel = new ControlPanel(this);
    panel->scriptDisplayPause.store(settings.scriptDisplayPause);
    setCentralWidget(panel);

    for (int i = 0; i < 3; ++i) {
        pane[i] = new QLabel(this);
        pane[i]->setTextFormat(Qt::PlainText);
    }
    pane[1]->setFixedWidth(GuiScaleX(120));
    pane[2]->setFixedWidth(GuiScaleX(140));
    statusBar()->addWidget(pane[0], 1);
    statusBar()->addPermanentWidget(pane[1]);
    statusBar()->addPermanentWidget(pane[2]);

    BuildMenus();
    RestorePlacement();

    BridgeSinks sinks;
    sinks.items = [this](std::vector<BridgeItem>& items) { Items(items); };
    sinks.reply = [this](ZQSSCBReply* r) { return Reply(r); };
    sinks.exTrace = [this](int slot) {
        if (exTrace) exTrace->TakeSlot(slot);
    };
    BridgeOpen(this, std::move(sinks));
    if (settings.xtrace) exTrace = new ExTraceWindow(this);

    closeTimer_.setInterval(250);
    connect(&closeTimer_, &QTimer::timeout, this, [this] { CloseTick(); });
    UpdateCommands();
}

MainFrame::~MainFrame() {
    // From here on no core thread may wait for this window.
    BridgeClose();
    delete exTrace.data();
    delete errorList;
}

void MainFrame::ReadSettings() {
    const ProfileFile& p = App().profile;
    settings.save = ProfileGetInt(p, "MainFrm", "Save", 0) == 1;
    GuiSettingsFromWord(ProfileGetInt(p, "MainFrm", "Setup", 0), settings);
    settings.xtrace = ProfileGetInt(p, "MainFrm", "XTrace", 0) == 1;
    settings.xtMode = ProfileGetInt(p, "MainFrm", "XTMode", GUI_XT_DEFAULT);
    settings.lengthBytes = GuiLengthBytes(ProfileGetInt(p, "MainFrm", "LBSize", 0));
    settings.scriptDisplayPause = ProfileGetInt(p, "MainFrm", "StpTrcFile", 0) != 0;
    settings.statusBar = true;
}

void MainFrame::RestorePlacement() {
    const ProfileFile& p = App().profile;
    int show = 1;
    bool placed = false;
    if (settings.save) {
        show = ProfileGetInt(p, "MainFrm", "Show", 1);
        if (show < 1 || show > 10) show = 1;
        int l = 0, r = 0, t = 0, b = 0;
        if (GuiParsePos(ProfileGetString(p, "MainFrm", "Pos", ""), l, r, t, b) && r > l && b > t) {
            setGeometry(l, t, r - l, b - t);
            placed = true;
        }
        settings.statusBar = ProfileGetInt(p, "MainFrm", "SBar", 1) != 0;
        statusBar()->setVisible(settings.statusBar);
    }
    if (!placed) resize(GuiScaleX(852), GuiScaleY(614));
    if (show == 3) setWindowState(windowState() | Qt::WindowMaximized);
}

QAction* MainFrame::Add(QMenu* menu, int id, const char* text, bool checkable) {
    QAction* a = menu->addAction(Qs(text));
    a->setCheckable(checkable);
    a->setData(id);
    commands_[id] = a;
    connect(a, &QAction::triggered, this, [this, id] { Run(id); });
    return a;
}

void MainFrame::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(Qs("ファイル(&F)"));
    Add(file, CMD_EXIT, "アプリケーションの終了(&X)");

    QMenu* view = bar->addMenu(Qs("表示(&V)"));
    Add(view, CMD_TRACE_CLEAR, "通信トレース表示クリア(&C)");
    Add(view, CMD_TRACE_END, "通信トレース最終行表示(&B)");
    view->addSeparator();
    Add(view, CMD_LIST, "List表示(&L)", true);
    Add(view, CMD_HEX, "Hexa表示(&H)", true);
    Add(view, CMD_LISTHEX, "List Hexa Mix 表示(&M)", true);
    Add(view, CMD_SCRIPTTRACE, "スクリプトトレース表示(&T)", true);
    view->addSeparator();
    Add(view, CMD_XTRACE, "拡張通信トレース表示(&X)", true);
    QMenu* pause = view->addMenu(Qs("表示機能一時停止(&Q)"));
    Add(pause, CMD_TRACEFILE_PAUSE, "トレースファイル出力(&F)", true);
    Add(pause, CMD_SCRIPT_PAUSE, "スクリプト実行リアルタイム表示(&R)", true);
    view->addSeparator();
    Add(view, CMD_STATUSBAR, "ステータス バー(&S)", true);
    Add(view, CMD_SAVE_LAYOUT, "位置･ｻｲｽﾞ保存(&P)", true);

    QMenu* sim = bar->addMenu(Qs("設定(&S)"));
    Add(sim, CMD_EQUIP, "装置(&E)", true);
    Add(sim, CMD_HOST, "ホスト(&H)", true);
    sim->addSeparator();
    Add(sim, CMD_AUTOCONNECT, "自動接続(&C)", true);
    Add(sim, CMD_AUTOREPLY, "自動応答(&R)", true);
    Add(sim, CMD_DIRCHECK, "メッセージ方向評価(&D)", true);
    sim->addSeparator();
    QMenu* lb = sim->addMenu(Qs("Length Byte (&B)"));
    Add(lb, CMD_LB_AUTO, "0 Auto(&0)", true);
    Add(lb, CMD_LB_2, "2 Byte(&2)", true);
    Add(lb, CMD_LB_3, "3 Byte(&3)", true);

    QMenu* stat = bar->addMenu(Qs("統計情報(&I)"));
    Add(stat, CMD_STAT_SHOW, "表示 (&D)");
    Add(stat, CMD_STAT_LIST, "通信トレース List 出力 (&L)");
    Add(stat, CMD_STAT_CSV, "通信トレース CSV 出力 (&C)");
    Add(stat, CMD_STAT_CLEAR, "初期化 (&I)");

    QMenu* test = bar->addMenu(Qs("通信試験(&T)"));
    Add(test, CMD_TEST, "通信試験モード(&T)", true);
    test->addSeparator();
    QMenu* suppress = test->addMenu(Qs("自動応答の抑止(&N)"));
    Add(suppress, CMD_NO_SELECT_RSP, "Select response (&S)", true);
    Add(suppress, CMD_NO_DESELECT_RSP, "Deselect response (&D)", true);
    Add(suppress, CMD_NO_LINKTEST_RSP, "LinkTest response (&L)", true);
    QMenu* async = test->addMenu(Qs("非同期制御メッセージ送信(&A)"));
    Add(async, CMD_SELECT_REQ, "Select request (&S)");
    Add(async, CMD_SELECT_RSP, "Select response (&T)");
    Add(async, CMD_DESELECT_REQ, "Deslect request (&D)");
    Add(async, CMD_DESELECT_RSP, "Deslect response (&E)");
    Add(async, CMD_LINKTEST_REQ, "LinkTest request (&L)");
    Add(async, CMD_LINKTEST_RSP, "LinkTest response (&M)");
    Add(async, CMD_REJECT, "Reject message (&R)");
    if (App().special) {
        test->addSeparator();
        Add(test, CMD_AUTORES_TRACE, "AutoRes() トレース(&A)", true);
        Add(test, CMD_FIND_TRACE, "MssgFind() トレース(&F)", true);
        Add(test, CMD_CONTINUOUS, "連続メッセージ送信(&M)", true);
    }

    QMenu* help = bar->addMenu(Qs("ヘルプ(&H)"));
    Add(help, CMD_ERRORLIST, "エラーコードリストの表示(&E)...");
    Add(help, CMD_ABOUT, "バージョン情報 Pelkara(&A)...");

    // The right end of the menu bar.
    auto* endBar = new QAction(Qs("最終行表示(&B)"), this);
    endBar->setData(int(CMD_TRACE_END_BAR));
    commands_[CMD_TRACE_END_BAR] = endBar;
    connect(endBar, &QAction::triggered, this, [this] { Run(CMD_TRACE_END_BAR); });
    auto* corner = new QToolButton(bar);
    corner->setDefaultAction(endBar);
    corner->setAutoRaise(true);
    bar->setCornerWidget(corner, Qt::TopRightCorner);

    for (QMenu* m : {file, view, pause, sim, lb, stat, test, suppress, async, help})
        connect(m, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
}

QAction* MainFrame::Command(int id) const {
    const auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Enabling and settings
// ---------------------------------------------------------------------------------------------

void MainFrame::UpdateCommands() {
    const int run = App().runState.load();
    const bool idle = run == RUN_IDLE, running = run == RUN_RUNNING;
    const int link = panel ? panel->LinkState() : LINK_NONE;
    const bool hsms = running && (App().info.mode & SIM_MODE_HSMS);
    statsAvailable_ = running && SimStatsEnabled();
    auto set = [this](int id, bool enabled, bool checked = false) {
        if (QAction* a = Command(id)) {
            a->setEnabled(enabled);
            if (a->isCheckable()) a->setChecked(checked);
        }
    };
    const GuiSettings& s = settings;
    set(CMD_EXIT, idle);
    set(CMD_TRACE_CLEAR, true);
    set(CMD_TRACE_END, true);
    set(CMD_TRACE_END_BAR, true);
    set(CMD_LIST, true, s.list);
    set(CMD_HEX, true, s.hex);
    set(CMD_LISTHEX, true, s.listHex);
    set(CMD_SCRIPTTRACE, true, s.scriptTrace);
    set(CMD_XTRACE, !exTrace, exTrace != nullptr);
    set(CMD_TRACEFILE_PAUSE, true, s.traceFilePause);
    set(CMD_SCRIPT_PAUSE, true, s.scriptDisplayPause);
    set(CMD_SAVE_LAYOUT, true, s.save);
    set(CMD_STATUSBAR, true, statusBar()->isVisible() || (!isVisible() && s.statusBar));
    set(CMD_EQUIP, idle, !s.host);
    set(CMD_HOST, idle, s.host);
    set(CMD_AUTOCONNECT, idle, s.autoConnect);
    set(CMD_AUTOREPLY, true, s.autoReply);
    set(CMD_DIRCHECK, true, s.dirCheck);
    for (int id : {CMD_STAT_SHOW, CMD_STAT_LIST, CMD_STAT_CSV, CMD_STAT_CLEAR}) set(id, statsAvailable_);
    set(CMD_LB_AUTO, true, s.lengthBytes == 0);
    set(CMD_LB_2, true, s.lengthBytes == 2);
    set(CMD_LB_3, true, s.lengthBytes == 3);
    set(CMD_TEST, !s.autoReply, s.test);
    set(CMD_NO_SELECT_RSP, hsms, s.suppress & 1);
    set(CMD_NO_DESELECT_RSP, hsms, s.suppress & 2);
    set(CMD_NO_LINKTEST_RSP, hsms, s.suppress & 4);
    for (int id = CMD_SELECT_REQ; id <= CMD_REJECT; ++id) set(id, hsms && link > 0);
    set(CMD_AUTORES_TRACE, true, s.autoResTrace);
    set(CMD_FIND_TRACE, true, s.findTrace);
    set(CMD_CONTINUOUS, running && s.autoReply && !s.test, s.continuous);
    set(CMD_ABOUT, true);
    set(CMD_ERRORLIST, true);
}

void MainFrame::Apply() {
    const int run = App().runState.load();
    const bool running = run == RUN_RUNNING;
    if (running) {
        SimSetOptions(OptionWord());
        SimSetLengthBytes(settings.lengthBytes);
    }
    if (pauseShown_) {
        ZQSSCAcb* ca = nullptr;
        SimAreas(&ca, nullptr);
        if (ca && ca->opened.load()) {
            if (settings.traceFilePause)
                ca->cb.user.acbuo.fetch_or(UCW_QUIET);
            else
                ca->cb.user.acbuo.fetch_and(~UCW_QUIET);
        } else {
            settings.traceFilePause = false;
        }
        pauseShown_ = false;
    }
    panel->scriptDisplayPause.store(settings.scriptDisplayPause);
    statsAvailable_ = running && SimStatsEnabled();
    if (settings.continuous &&
        !(running && panel->LinkState() == LINK_SELECTED && !settings.test && settings.autoReply)) {
        SimContinuousStop();
        settings.continuous = false;
    }
    UpdateCommands();
}

void MainFrame::ClearTraceFilePause() {
    settings.traceFilePause = false;
}

void MainFrame::Run(int id) {
    GuiSettings& s = settings;
    switch (id) {
        case CMD_EXIT:
            close();
            return;
        case CMD_TRACE_CLEAR:
            panel->trace->Clear();
            return;
        case CMD_TRACE_END:
        case CMD_TRACE_END_BAR:
            panel->trace->ScrollToEnd();
            return;
        case CMD_LIST:
            s.list = !s.list;
            break;
        case CMD_HEX:
            s.hex = !s.hex;
            break;
        case CMD_LISTHEX:
            s.listHex = !s.listHex;
            break;
        case CMD_SCRIPTTRACE:
            s.scriptTrace = !s.scriptTrace;
            break;
        case CMD_XTRACE:
            if (!exTrace) exTrace = new ExTraceWindow(this);
            UpdateCommands();
            return;
        case CMD_TRACEFILE_PAUSE:
            s.traceFilePause = !s.traceFilePause;
            pauseShown_ = true;
            break;
        case CMD_SCRIPT_PAUSE:
            s.scriptDisplayPause = !s.scriptDisplayPause;
            break;
        case CMD_SAVE_LAYOUT:
            s.save = !s.save;
            UpdateCommands();
            return;
        case CMD_STATUSBAR:
            statusBar()->setVisible(!statusBar()->isVisible());
            s.statusBar = statusBar()->isVisible();
            UpdateCommands();
            return;
        case CMD_EQUIP:
        case CMD_HOST:
            s.host = id == CMD_HOST;
            break;
        case CMD_AUTOCONNECT:
            s.autoConnect = !s.autoConnect;
            break;
        case CMD_AUTOREPLY:
            s.autoReply = !s.autoReply;
            if (s.autoReply) s.test = false;
            break;
        case CMD_DIRCHECK:
            s.dirCheck = !s.dirCheck;
            break;
        case CMD_STAT_SHOW:
            ShowStatistics();
            return;
        case CMD_STAT_LIST:
            SimStatsTrace(0);
            return;
        case CMD_STAT_CSV:
            SimStatsTrace(1);
            return;
        case CMD_STAT_CLEAR:
            SimStatsClear();
            return;
        case CMD_LB_AUTO:
            s.lengthBytes = 0;
            break;
        case CMD_LB_2:
            s.lengthBytes = 2;
            break;
        case CMD_LB_3:
            s.lengthBytes = 3;
            break;
        case CMD_TEST:
            if (s.autoReply) return;
            s.test = !s.test;
            break;
        case CMD_NO_SELECT_RSP:
        case CMD_NO_DESELECT_RSP:
        case CMD_NO_LINKTEST_RSP:
            s.suppress ^= 1 << (id - CMD_NO_SELECT_RSP);
            SimSetResponseMode(s.suppress);
            UpdateCommands();
            return;
        case CMD_SELECT_REQ:
        case CMD_SELECT_RSP:
        case CMD_DESELECT_REQ:
        case CMD_DESELECT_RSP:
        case CMD_LINKTEST_REQ:
        case CMD_LINKTEST_RSP:
        case CMD_REJECT:
            ControlMessage(id);
            return;
        case CMD_AUTORES_TRACE:
            s.autoResTrace = !s.autoResTrace;
            MDMssgSetTrace(MD_TRACE_AUTORES, s.autoResTrace);
            UpdateCommands();
            return;
        case CMD_FIND_TRACE:
            s.findTrace = !s.findTrace;
            MDMssgSetTrace(MD_TRACE_FIND, s.findTrace);
            UpdateCommands();
            return;
        case CMD_CONTINUOUS:
            s.continuous = !s.continuous;
            if (s.continuous)
                SimContinuousStart();
            else
                SimContinuousStop();
            UpdateCommands();
            return;
        case CMD_ABOUT: {
            AboutDialog about(this);
            GuiExec(&about);
            return;
        }
        case CMD_ERRORLIST:
            if (!errorList) errorList = new ErrorListWindow;
            errorList->Present();
            return;
        default:
            return;
    }
    Apply();
}

// ---------------------------------------------------------------------------------------------
// Communication tests and statistics
// ---------------------------------------------------------------------------------------------

void MainFrame::ControlMessage(int id) {
    struct Entry {
        int id;
        int kind;  // status dialog kind, -1 none
        const char* error;
    };
    static const Entry entries[] = {
        {CMD_SELECT_REQ, -1, "Asynchronous 'Select Request' send error (%d)"},
        {CMD_SELECT_RSP, STATUS_SELECT, "Asynchronous 'Select Response' send error (%d)"},
        {CMD_DESELECT_REQ, -1, "Asynchronous 'Deselect Request' send error (%d)"},
        {CMD_DESELECT_RSP, STATUS_DESELECT, "Asynchronous 'Deselect Response' send error (%d)"},
        {CMD_LINKTEST_REQ, -1, "Asynchronous 'LinkTest Request' send error (%d)"},
        {CMD_LINKTEST_RSP, STATUS_LINKTEST, "Asynchronous 'LinkTest Response' send error (%d)"},
        {CMD_REJECT, STATUS_REJECT, "Asynchronous 'Reject message' send error (%d)"},
    };
    const Entry* e = nullptr;
    for (const Entry& x : entries)
        if (x.id == id) e = &x;
    if (!e) return;

    int rc = 0;
    if (e->kind < 0) {
        rc = id == CMD_SELECT_REQ     ? SimTestSelect()
             : id == CMD_DESELECT_REQ ? SimTestDeselect()
                                      : SimLinktest();
    } else {
        ZQSSCAcb* ca = nullptr;
        SimAreas(&ca, nullptr);
        if (!ca) return;
        static const int regs[4][2] = {{REG_WPRIMARY_RECV, REG_LAST_SENT},
                                       {REG_SELECT_RECV, REG_SELECT_SENT},
                                       {REG_DESELECT_RECV, REG_DESELECT_SENT},
                                       {REG_LINKTEST_RECV, REG_LINKTEST_SENT}};
        const std::uint64_t r = ca->cb.user.reg[regs[e->kind][0]].load();
        const std::uint64_t s = ca->cb.user.reg[regs[e->kind][1]].load();
        const bool gs = (App().info.mode & (SIM_MODE_HSMS | SIM_MODE_GS)) == (SIM_MODE_HSMS | SIM_MODE_GS);
        const StatusFields f = GuiStatusPrefill(e->kind, r, s, gs, SimLastPrimary().devid, SimGetDeviceId());
        StatusDialog dialog(this, e->kind, f);
        if (GuiExec(&dialog) != QDialog::Accepted) return;
        const StatusFields& d = dialog.Fields();
        const std::int64_t sys = (std::int64_t(d.source) << 16) | d.transaction;
        switch (e->kind) {
            case STATUS_SELECT:
                rc = SimSelectResponse(d.status, d.session, sys);
                break;
            case STATUS_DESELECT:
                rc = SimDeselectResponse(d.status, d.session, sys);
                break;
            case STATUS_LINKTEST:
                rc = SimLinktestResponse(d.session, sys);
                break;
            default:
                rc = SimReject(d.status, d.session, sys);
                break;
        }
    }
    if (rc < 0) GuiBox(this, BoxIcon::Warning, QStringLiteral("Error"), QString::asprintf(e->error, rc));
}

void MainFrame::ShowStatistics() {
    std::vector<std::string> lines;
    SimStatsLines(ReadStat, nullptr, lines);
    static const char* const headings[2] = {"\r\n[Sent Primary Message Information]\r\n",
                                            "\r\n[Received Primary Message Information]\r\n"};
    std::string text;
    int table = 0;
    for (const std::string& l : lines) {
        if (l.rfind("\n   SC  FC:", 0) == 0) {  // the column line that starts each table
            if (table < 2) text += headings[table++];
            text +=
                "   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  Total ms "
                "(    Ave.ms)\r\n";
            continue;
        }
        std::string row = l;
        if (!row.empty() && row.back() == '\n') row.pop_back();
        text += row + "\r\n";
    }
    BridgePost(BRIDGE_TEXT, text);
}

// ---------------------------------------------------------------------------------------------
// Lines and reply decisions from the core
// ---------------------------------------------------------------------------------------------

void MainFrame::Items(std::vector<BridgeItem>& items) {
    std::string batch;
    bool devices = false;
    auto flush = [&] {
        if (!batch.empty()) panel->trace->AppendBytes(batch);
        batch.clear();
    };
    for (BridgeItem& it : items) {
        switch (it.kind) {
            case BRIDGE_LINE: {
                const char c = it.text.empty() ? ' ' : it.text[0];
                if (c == '!' || c == '#' || c == '<' || c == '>' || c == '@') {
                    std::string shown = it.text;
                    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
                    pane[0]->setText(GuiText(shown));
                }
                if (c == '@') devices = true;
                batch += it.text;
                break;
            }
            case BRIDGE_TEXT:
                batch += it.text;
                break;
            case BRIDGE_STATUS_SET: {
                const std::size_t tab = it.text.find('\t');
                pane[1]->setText(GuiText(it.text.substr(0, tab)));
                pane[2]->setText(GuiText(tab == std::string::npos ? std::string() : it.text.substr(tab + 1)));
                break;
            }
            case BRIDGE_STATUS_CLEAR:
                pane[1]->clear();
                pane[2]->clear();
                break;
            case BRIDGE_DEVICES:
                devices = true;
                break;
            default:
                break;
        }
    }
    flush();
    if (devices) panel->RefreshDevices();
}

int MainFrame::Reply(ZQSSCBReply* r) {
    // A decision asked for while the simulation stops (or before it has started) sends nothing.
    if (App().runState.load() != RUN_RUNNING) return SIM_REPLY_NONE;
    return panel->tree->ReplyDecision(r);
}

// ---------------------------------------------------------------------------------------------
// Close procedure
// ---------------------------------------------------------------------------------------------

void MainFrame::closeEvent(QCloseEvent* e) {
    const int run = App().runState.load();
    if (run == RUN_IDLE && SimStatus() != SIM_STOPPING) {
        if (!closed_) SaveSettings();
        closed_ = true;
        closeTimer_.stop();
        e->accept();
        return;
    }
    e->ignore();
    if (closing_) return;  // already waiting for the stop
    if (run == RUN_RUNNING) {
        if (!GuiAskYesNo(this, Qs("確認"), Qs("シミュレーション中です\n停止処理をしないで終了しますか？\t")))
            return;
        panel->StopSimulation();
    }
    closing_ = true;
    closeTimer_.start();
}

void MainFrame::Quit() {
    if (closing_ || closed_) return;
    // A modal dialog open now (a reply decision, say) is cancelled: nobody is there to answer it.
    if (auto* modal = dynamic_cast<QDialog*>(QApplication::activeModalWidget())) modal->reject();
    if (App().runState.load() == RUN_RUNNING) panel->StopSimulation();
    closing_ = true;
    closeTimer_.start();
}

void MainFrame::CloseTick() {
    // The window closes once the run state is idle and the core's stop has finished.
    if (App().runState.load() != RUN_IDLE || SimStatus() == SIM_STOPPING) return;
    closeTimer_.stop();
    close();
}

void MainFrame::SaveSettings() {
    ProfileFile& p = App().profile;
    ProfilePutInt(p, "MainFrm", "Save", settings.save ? 1 : 0);
    if (settings.save) {
        const int show = isMaximized() ? 3 : isMinimized() ? 2 : 1;
        const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
        ProfilePutInt(p, "MainFrm", "Show", show);
        ProfilePut(p, "MainFrm", "Pos",
                   GuiFormatPos(g.left(), g.left() + g.width(), g.top(), g.top() + g.height()));
        ProfilePutInt(p, "MainFrm", "SBar", statusBar()->isVisible() ? 1 : 0);
    }
    ProfilePutInt(p, "MainFrm", "Setup", OptionWord());
    ProfilePutInt(p, "MainFrm", "LBSize", settings.lengthBytes);
    ProfilePutInt(p, "MainFrm", "XTMode", settings.xtMode);
    ProfilePutInt(p, "MainFrm", "XTrace", exTrace ? 1 : 0);
    ProfilePutInt(p, "MainFrm", "StpTrcFile", settings.scriptDisplayPause ? 1 : 0);
    // The extended trace window saves its own placement as it closes; it opens again at the next
    // start. The error list ends with the frame.
    if (exTrace) exTrace->close();
    if (errorList) errorList->hide();
    panel->SaveKeys();
    ProfileSave(p);
}
