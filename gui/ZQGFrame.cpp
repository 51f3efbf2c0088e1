// ZQGFrame: the main window (see ZQGFrame.h).
//
// Menus: the original menu resource names only its commands; they are grouped here under ファイル,
// 表示, 設定, 統計情報, 通信試験 and ヘルプ, and "最終行表示(&B)" stands at the right end of the menu
// bar. Enabling and check marks are redone before every menu is shown and after every state change.
#include "ZQGFrame.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolButton>
#include <optional>
#include <span>

#include "ZQGApp.h"
#include "ZQGDialogs.h"
#include "ZQGExTrace.h"
#include "ZQGPanel.h"
#include "ZQGTrace.h"
#include "ZQGViews.h"
#include "ZQSMDMssg.h"

namespace {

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
    // Settings are read before the panel is built, so the pause flag copied into it just below is
    // the value from the profile.
    ReadSettings();
    panel = new ControlPanel(this, *this);
    panel->scriptDisplayPause.store(settings.scriptDisplayPause);
    setCentralWidget(panel);

    // Three plain-text panes. The first stretches over the remaining width and shows the latest
    // notice line (see Items). The two fixed-width permanent panes on the right hold the two
    // halves of a status text split at its tab.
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
    // Placement runs after the menus and the status bar exist, because it may hide the status bar
    // and resizes or maximizes the window from the profile.
    RestorePlacement();

    // The sinks are how core threads reach the window: item batches go to Items, reply decisions
    // to Reply, and extended-trace slots to the extended trace window only while it exists. The
    // QPointer turns null once that window is destroyed, so a slot arriving after it closed is
    // dropped.
    BridgeSinks sinks;
    sinks.items = [this](std::vector<BridgeItem>& items) { Items(items); };
    sinks.reply = [this](ZQSSCBReply* r) { return Reply(r); };
    sinks.exTrace = [this](int slot) {
        if (exTrace) exTrace->TakeSlot(slot);
    };
    BridgeOpen(this, std::move(sinks));
    // The extended trace window reopens at start when the profile recorded it as open at the last
    // save.
    if (settings.xtrace) exTrace = new ExTraceWindow(this, *this);

    // While the close procedure waits for the simulation to stop, the timer polls CloseTick every
    // 250 ms.
    closeTimer_.setInterval(250);
    connect(&closeTimer_, &QTimer::timeout, this, [this] { CloseTick(); });
    // A first pass over enabling and check marks, so the menus reflect the loaded settings before
    // any menu is opened.
    UpdateCommands();
}

MainFrame::~MainFrame() {
    // From here on no core thread may wait for this window.
    BridgeClose();
    // exTrace.data() is null when that window has already been destroyed, and deleting null does
    // nothing. The error list is created only on first use, so it may be null here as well.
    delete exTrace.data();
    delete errorList;
}

void MainFrame::ReadSettings() {
    const ProfileFile& p = App().profile;
    // A missing key takes its default. Save counts as on only when stored as exactly 1, so any
    // other value keeps placement saving off.
    settings.save = ProfileGetInt(p, "MainFrm", "Save", 0) == 1;
    GuiSettingsFromWord(ProfileGetInt(p, "MainFrm", "Setup", 0), settings);
    settings.xtrace = ProfileGetInt(p, "MainFrm", "XTrace", 0) == 1;
    settings.xtMode = ProfileGetInt(p, "MainFrm", "XTMode", GUI_XT_DEFAULT);
    // The stored size passes through GuiLengthBytes before use. The menu checks later compare the
    // result with 0, 2 and 3.
    settings.lengthBytes = GuiLengthBytes(ProfileGetInt(p, "MainFrm", "LBSize", 0));
    settings.scriptDisplayPause = ProfileGetInt(p, "MainFrm", "StpTrcFile", 0) != 0;
    // Visible by default. RestorePlacement overrides this from the profile, but only when
    // placement saving is on.
    settings.statusBar = true;
}

void MainFrame::RestorePlacement() {
    const ProfileFile& p = App().profile;
    int show = 1;
    bool placed = false;
    // Without placement saving nothing is read here: the window gets the default scaled size and
    // the normal show state.
    if (settings.save) {
        show = ProfileGetInt(p, "MainFrm", "Show", 1);
        // Show values outside 1..10 are taken as 1. Of the valid values, only 3 has an effect
        // below, where it maximizes the window.
        if (show < 1 || show > 10) show = 1;
        int l = 0, r = 0, t = 0, b = 0;
        // Pos holds left, right, top and bottom, and is used only when it parses and gives a
        // positive width and height. Example: 100,900,50,650 places the window at (100,50) with
        // size 800 by 600. An unparsable or empty-area entry falls through to the default size.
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

// Every menu command goes through here. commands_ maps each id to its action for Command and
// UpdateCommands, and triggering any action calls Run with the same id.
QAction* MainFrame::Add(QMenu* menu, int id, const QString& text, bool checkable) {
    QAction* a = menu->addAction(text);
    a->setCheckable(checkable);
    a->setData(id);
    commands_[id] = a;
    connect(a, &QAction::triggered, this, [this, id] { Run(id); });
    return a;
}

void MainFrame::Radio(std::initializer_list<QAction*> choices) {
    // One of several: drawn as radio items. The checks follow the settings (UpdateCommands redoes
    // them after every command), so the group may leave all unchecked for a moment.
    auto* group = new QActionGroup(this);
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (QAction* a : choices) {
        group->addAction(a);
        a->setActionGroup(group);
    }
}

void MainFrame::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(tr("ファイル(&F)"));
    Add(file, CMD_EXIT, tr("アプリケーションの終了(&X)"));

    QMenu* view = bar->addMenu(tr("表示(&V)"));
    Add(view, CMD_TRACE_CLEAR, tr("通信トレース表示クリア(&C)"));
    Add(view, CMD_TRACE_END, tr("通信トレース最終行表示(&B)"));
    view->addSeparator();
    Add(view, CMD_LIST, tr("List表示(&L)"), true);
    Add(view, CMD_HEX, tr("Hexa表示(&H)"), true);
    Add(view, CMD_LISTHEX, tr("List Hexa Mix 表示(&M)"), true);
    Add(view, CMD_SCRIPTTRACE, tr("スクリプトトレース表示(&T)"), true);
    view->addSeparator();
    Add(view, CMD_XTRACE, tr("拡張通信トレース表示(&X)"), true);
    QMenu* pause = view->addMenu(tr("表示機能一時停止(&Q)"));
    Add(pause, CMD_TRACEFILE_PAUSE, tr("トレースファイル出力(&F)"), true);
    Add(pause, CMD_SCRIPT_PAUSE, tr("スクリプト実行リアルタイム表示(&R)"), true);
    view->addSeparator();
    Add(view, CMD_STATUSBAR, tr("ステータス バー(&S)"), true);
    Add(view, CMD_SAVE_LAYOUT, tr("位置･ｻｲｽﾞ保存(&P)"), true);

    QMenu* sim = bar->addMenu(tr("設定(&S)"));
    // Equipment and host form one radio pair, and the three length-byte sizes form another. Their
    // checks come from s.host and s.lengthBytes in UpdateCommands.
    Radio({Add(sim, CMD_EQUIP, tr("装置(&E)"), true), Add(sim, CMD_HOST, tr("ホスト(&H)"), true)});
    sim->addSeparator();
    Add(sim, CMD_AUTOCONNECT, tr("自動接続(&C)"), true);
    Add(sim, CMD_AUTOREPLY, tr("自動応答(&R)"), true);
    Add(sim, CMD_DIRCHECK, tr("メッセージ方向評価(&D)"), true);
    sim->addSeparator();
    QMenu* lb = sim->addMenu(tr("Length Byte (&B)"));
    Radio({Add(lb, CMD_LB_AUTO, tr("0 Auto(&0)"), true), Add(lb, CMD_LB_2, tr("2 Byte(&2)"), true),
           Add(lb, CMD_LB_3, tr("3 Byte(&3)"), true)});

    QMenu* stat = bar->addMenu(tr("統計情報(&I)"));
    Add(stat, CMD_STAT_SHOW, tr("表示 (&D)"));
    Add(stat, CMD_STAT_LIST, tr("通信トレース List 出力 (&L)"));
    Add(stat, CMD_STAT_CSV, tr("通信トレース CSV 出力 (&C)"));
    Add(stat, CMD_STAT_CLEAR, tr("初期化 (&I)"));

    QMenu* test = bar->addMenu(tr("通信試験(&T)"));
    Add(test, CMD_TEST, tr("通信試験モード(&T)"), true);
    test->addSeparator();
    QMenu* suppress = test->addMenu(tr("自動応答の抑止(&N)"));
    Add(suppress, CMD_NO_SELECT_RSP, tr("Select response (&S)"), true);
    Add(suppress, CMD_NO_DESELECT_RSP, tr("Deselect response (&D)"), true);
    Add(suppress, CMD_NO_LINKTEST_RSP, tr("LinkTest response (&L)"), true);
    QMenu* async = test->addMenu(tr("非同期制御メッセージ送信(&A)"));
    Add(async, CMD_SELECT_REQ, tr("Select request (&S)"));
    Add(async, CMD_SELECT_RSP, tr("Select response (&T)"));
    Add(async, CMD_DESELECT_REQ, tr("Deslect request (&D)"));
    Add(async, CMD_DESELECT_RSP, tr("Deslect response (&E)"));
    Add(async, CMD_LINKTEST_REQ, tr("LinkTest request (&L)"));
    Add(async, CMD_LINKTEST_RSP, tr("LinkTest response (&M)"));
    Add(async, CMD_REJECT, tr("Reject message (&R)"));
    // These three commands exist only in special mode. Otherwise Command returns null for their
    // ids, and the set helper in UpdateCommands skips them.
    if (App().special) {
        test->addSeparator();
        Add(test, CMD_AUTORES_TRACE, tr("AutoRes() トレース(&A)"), true);
        Add(test, CMD_FIND_TRACE, tr("MssgFind() トレース(&F)"), true);
        Add(test, CMD_CONTINUOUS, tr("連続メッセージ送信(&M)"), true);
    }

    QMenu* help = bar->addMenu(tr("ヘルプ(&H)"));
    Add(help, CMD_ERRORLIST, tr("エラーコードリストの表示(&E)..."));
    Add(help, CMD_ABOUT, tr("バージョン情報 Pelkara(&A)..."));

    // The right end of the menu bar.
    auto* endBar = new QAction(tr("最終行表示(&B)"), this);
    endBar->setData(int(CMD_TRACE_END_BAR));
    commands_[CMD_TRACE_END_BAR] = endBar;
    connect(endBar, &QAction::triggered, this, [this] { Run(CMD_TRACE_END_BAR); });
    // The corner button shows the action directly on the menu bar. Since it belongs to no menu, no
    // aboutToShow refresh covers it. UpdateCommands always leaves it enabled in any case.
    auto* corner = new QToolButton(bar);
    corner->setDefaultAction(endBar);
    corner->setAutoRaise(true);
    bar->setCornerWidget(corner, Qt::TopRightCorner);

    // Every menu and submenu redoes the enabling just before it opens, so it reflects the run and
    // link state at that moment.
    for (QMenu* m : {file, view, pause, sim, lb, stat, test, suppress, async, help})
        connect(m, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
}

// Returns null for an id that was never added, such as the special-mode commands when that mode is
// off.
QAction* MainFrame::Command(int id) const {
    const auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Enabling and settings
// ---------------------------------------------------------------------------------------------

void MainFrame::UpdateCommands() {
    // The run state is read from an atomic because core threads change it. The link state comes
    // from the panel, or is none before the panel exists.
    const int run = App().runState.load();
    const bool idle = run == RUN_IDLE, running = run == RUN_RUNNING;
    const int link = panel ? panel->LinkState() : LINK_NONE;
    // The HSMS test commands need a running HSMS simulation. hsms stays false whenever the
    // simulation is not running.
    const bool hsms = running && (App().info.mode & SIM_MODE_HSMS);
    statsAvailable_ = running && SimStatsEnabled();
    // Only checkable actions take the check argument, so the default false is harmless for plain
    // commands.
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
    set(CMD_XTRACE, true, exTrace != nullptr);  // chosen again it raises the open window
    set(CMD_TRACEFILE_PAUSE, true, s.traceFilePause);
    set(CMD_SCRIPT_PAUSE, true, s.scriptDisplayPause);
    set(CMD_SAVE_LAYOUT, true, s.save);
    set(CMD_STATUSBAR, true, statusBar()->isVisible() || (!isVisible() && s.statusBar));
    set(CMD_EQUIP, idle, !s.host);
    set(CMD_HOST, idle, s.host);
    set(CMD_AUTOCONNECT, idle, s.autoConnect);
    set(CMD_AUTOREPLY, true, s.autoReply);
    set(CMD_DIRCHECK, true, s.dirCheck);
    // The statistics commands all follow statsAvailable_, which Apply also recomputes.
    for (int id : {CMD_STAT_SHOW, CMD_STAT_LIST, CMD_STAT_CSV, CMD_STAT_CLEAR}) set(id, statsAvailable_);
    set(CMD_LB_AUTO, true, s.lengthBytes == 0);
    set(CMD_LB_2, true, s.lengthBytes == 2);
    set(CMD_LB_3, true, s.lengthBytes == 3);
    set(CMD_TEST, !s.autoReply, s.test);
    set(CMD_NO_SELECT_RSP, hsms, s.suppress & 1);
    set(CMD_NO_DESELECT_RSP, hsms, s.suppress & 2);
    set(CMD_NO_LINKTEST_RSP, hsms, s.suppress & 4);
    // The seven send commands have consecutive ids, 32781 through 32787. They need an HSMS run and
    // a link state above zero.
    for (int id = CMD_SELECT_REQ; id <= CMD_REJECT; ++id) set(id, hsms && link > 0);
    set(CMD_AUTORES_TRACE, true, s.autoResTrace);
    set(CMD_FIND_TRACE, true, s.findTrace);
    set(CMD_CONTINUOUS, running && s.autoReply && !s.test, s.continuous);
    set(CMD_ABOUT, true);
    set(CMD_ERRORLIST, true);
}

// Apply is the follow-up of every Then::Apply command. It pushes the changed settings to the
// simulator and the panel, then redoes the menus.
void MainFrame::Apply() {
    const int run = App().runState.load();
    const bool running = run == RUN_RUNNING;
    // The option word and the length bytes reach the simulator only while it runs. Otherwise only
    // the stored settings change.
    if (running) {
        SimSetOptions(OptionWord());
        SimSetLengthBytes(settings.lengthBytes);
    }
    // The quiet bit is touched only when the trace-file pause item was used since the last apply,
    // so other settings commands leave it alone.
    if (pauseShown_) {
        ZQSSCAcb* ca = nullptr;
        SimAreas(&ca, nullptr);
        // With an open control area, the pause maps onto the UCW_QUIET bit, set or cleared
        // atomically because core threads share the word. Without one, the pause falls back to
        // off, so the check mark never shows a pause that is not in effect.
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
    // Continuous sending survives only while running, selected, out of test mode and with
    // automatic reply on. Example: turning automatic reply off while it runs stops continuous
    // sending here and clears its check.
    if (settings.continuous &&
        !(running && panel->LinkState() == LINK_SELECTED && !settings.test && settings.autoReply)) {
        SimContinuousStop();
        settings.continuous = false;
    }
    UpdateCommands();
}

int MainFrame::LinkState() const {
    return panel ? panel->LinkState() : LINK_NONE;
}

bool MainFrame::ScenarioBusy() const {
    // Busy when the panel's scenario is in any state but idle, or its scenario thread is still
    // running. False before the panel exists.
    return panel && (panel->ScenarioState() != SCN_IDLE || panel->ScenarioThreadRunning());
}

// The device list is refreshed and the choice applied before it is read. A negative choice is
// reported as device 0, and 0 is also the answer without a panel.
int MainFrame::SendDevice() {
    if (!panel) return 0;
    panel->RefreshDevices();
    panel->ApplyDevice();
    return std::max(0, panel->ChosenDevice());
}

// At each start the trace-file pause is off. The simulator gets the current suppression mask,
// because in this file that mask otherwise reaches it only when toggled.
void MainFrame::SimulationStarted() {
    settings.traceFilePause = false;
    SimSetResponseMode(settings.suppress);
    UpdateCommands();
}

void MainFrame::ExTraceChanged(bool open, int mode) {
    settings.xtrace = open;
    settings.xtMode = mode;
    UpdateCommands();
}

// What follows a command: the settings are applied (they changed), only the enabling and check marks
// are redone, or nothing (the command did its own updating or changed no state the menus show).
enum class Then { Apply, Redo, Nothing };

// One row of the command table holds three things. The first is the command id. The second is the
// follow-up Run performs after a successful step. The third is the step as a plain function
// pointer, to which the captureless lambdas in CommandTable convert.
struct MainFrame::CommandRule {
    int id;
    Then then;
    // The command's step; false when it was not carried out (nothing follows).
    bool (*act)(MainFrame& f, GuiSettings& s, int id);
};

namespace {

// Toggles the flag and reports success, so it can end a step's return expression.
bool Flip(bool& flag) {
    flag = !flag;
    return true;
}

}  // namespace

std::span<const MainFrame::CommandRule> MainFrame::CommandTable() {
    using F = MainFrame;
    using S = GuiSettings;
    // Built once, on the first call. Run scans it in order for the id, so only the first row with
    // a given id is used, and an id with no row does nothing.
    static const CommandRule table[] = {
        {CMD_EXIT, Then::Nothing, [](F& f, S&, int) { return f.close(), true; }},
        {CMD_TRACE_CLEAR, Then::Nothing, [](F& f, S&, int) { return f.panel->trace->Clear(), true; }},
        {CMD_TRACE_END, Then::Nothing, [](F& f, S&, int) { return f.panel->trace->ScrollToEnd(), true; }},
        {CMD_TRACE_END_BAR, Then::Nothing, [](F& f, S&, int) { return f.panel->trace->ScrollToEnd(), true; }},
        {CMD_LIST, Then::Apply, [](F&, S& s, int) { return Flip(s.list); }},
        {CMD_HEX, Then::Apply, [](F&, S& s, int) { return Flip(s.hex); }},
        {CMD_LISTHEX, Then::Apply, [](F&, S& s, int) { return Flip(s.listHex); }},
        {CMD_SCRIPTTRACE, Then::Apply, [](F&, S& s, int) { return Flip(s.scriptTrace); }},
        {CMD_XTRACE, Then::Redo, [](F& f, S&, int) { return f.OpenExTrace(), true; }},
        {CMD_TRACEFILE_PAUSE, Then::Apply,
         [](F& f, S& s, int) { return f.pauseShown_ = true, Flip(s.traceFilePause); }},
        {CMD_SCRIPT_PAUSE, Then::Apply, [](F&, S& s, int) { return Flip(s.scriptDisplayPause); }},
        {CMD_SAVE_LAYOUT, Then::Redo, [](F&, S& s, int) { return Flip(s.save); }},
        {CMD_STATUSBAR, Then::Redo,
         [](F& f, S& s, int) {
             // The setting is read back from the widget after toggling, so it matches what is on
             // screen.
             f.statusBar()->setVisible(!f.statusBar()->isVisible());
             s.statusBar = f.statusBar()->isVisible();
             return true;
         }},
        {CMD_EQUIP, Then::Apply, [](F&, S& s, int) { return s.host = false, true; }},
        {CMD_HOST, Then::Apply, [](F&, S& s, int) { return s.host = true, true; }},
        {CMD_AUTOCONNECT, Then::Apply, [](F&, S& s, int) { return Flip(s.autoConnect); }},
        {CMD_AUTOREPLY, Then::Apply,
         [](F&, S& s, int) {
             // Turning automatic reply on also leaves test mode, since the two cannot be on
             // together. Turning it off leaves test mode as it was.
             s.autoReply = !s.autoReply;
             if (s.autoReply) s.test = false;
             return true;
         }},
        {CMD_DIRCHECK, Then::Apply, [](F&, S& s, int) { return Flip(s.dirCheck); }},
        {CMD_STAT_SHOW, Then::Nothing, [](F& f, S&, int) { return f.ShowStatistics(), true; }},
        {CMD_STAT_LIST, Then::Nothing, [](F&, S&, int) { return SimStatsTrace(0), true; }},
        {CMD_STAT_CSV, Then::Nothing, [](F&, S&, int) { return SimStatsTrace(1), true; }},
        {CMD_STAT_CLEAR, Then::Nothing, [](F&, S&, int) { return SimStatsClear(), true; }},
        {CMD_LB_AUTO, Then::Apply, [](F&, S& s, int) { return s.lengthBytes = 0, true; }},
        {CMD_LB_2, Then::Apply, [](F&, S& s, int) { return s.lengthBytes = 2, true; }},
        {CMD_LB_3, Then::Apply, [](F&, S& s, int) { return s.lengthBytes = 3, true; }},
        // Test mode cannot be switched on while automatic reply is on.
        {CMD_TEST, Then::Apply, [](F&, S& s, int) { return !s.autoReply && Flip(s.test); }},
        {CMD_NO_SELECT_RSP, Then::Redo, [](F& f, S& s, int id) { return f.ToggleSuppression(s, id); }},
        {CMD_NO_DESELECT_RSP, Then::Redo, [](F& f, S& s, int id) { return f.ToggleSuppression(s, id); }},
        {CMD_NO_LINKTEST_RSP, Then::Redo, [](F& f, S& s, int id) { return f.ToggleSuppression(s, id); }},
        {CMD_SELECT_REQ, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_SELECT_RSP, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_DESELECT_REQ, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_DESELECT_RSP, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_LINKTEST_REQ, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_LINKTEST_RSP, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_REJECT, Then::Nothing, [](F& f, S&, int id) { return f.ControlMessage(id), true; }},
        {CMD_AUTORES_TRACE, Then::Redo,
         [](F&, S& s, int) {
             // The core trace switch is set right after the flag flips, so the two agree. The
             // call's result is not checked.
             return Flip(s.autoResTrace), MDMssgSetTrace(MD_TRACE_AUTORES, s.autoResTrace), true;
         }},
        {CMD_FIND_TRACE, Then::Redo,
         [](F&, S& s, int) { return Flip(s.findTrace), MDMssgSetTrace(MD_TRACE_FIND, s.findTrace), true; }},
        {CMD_CONTINUOUS, Then::Redo,
         [](F&, S& s, int) {
             // The core's continuous send starts or stops directly here. Apply may stop it again
             // later when its conditions fail.
             s.continuous = !s.continuous;
             if (s.continuous)
                 SimContinuousStart();
             else
                 SimContinuousStop();
             return true;
         }},
        {CMD_ABOUT, Then::Nothing,
         [](F& f, S&, int) {
             AboutDialog about(&f);
             GuiExec(&about);
             return true;
         }},
        {CMD_ERRORLIST, Then::Nothing,
         [](F& f, S&, int) {
             // Created on first use and reused afterwards. Present brings it up each time.
             if (!f.errorList) f.errorList = new ErrorListWindow(&f);
             f.errorList->Present();
             return true;
         }},
    };
    return table;
}

// A step returning false, as test mode does while automatic reply is on, ends the command with no
// follow-up. Otherwise the rule's follow-up either applies the settings or redoes the menus.
void MainFrame::Run(int id) {
    for (const CommandRule& rule : CommandTable()) {
        if (rule.id != id) continue;
        if (!rule.act(*this, settings, id)) return;
        if (rule.then == Then::Apply)
            Apply();
        else if (rule.then == Then::Redo)
            UpdateCommands();
        return;
    }
}

// Choosing the command again raises the open window instead of creating a second one.
void MainFrame::OpenExTrace() {
    if (!exTrace)
        exTrace = new ExTraceWindow(this, *this);
    else
        exTrace->Present();
}

bool MainFrame::ToggleSuppression(GuiSettings& s, int id) {
    // The id's offset from the first suppression command picks the bit. Select gives 1 << 0 = 1,
    // Deselect 1 << 1 = 2, and LinkTest 1 << 2 = 4. The new mask goes straight to the simulator.
    s.suppress ^= 1 << (id - CMD_NO_SELECT_RSP);
    SimSetResponseMode(s.suppress);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Communication tests and statistics
// ---------------------------------------------------------------------------------------------

namespace {

// The asynchronous control messages of the communication tests: the status dialog kind (-1 none),
// the error text of a failed send and the name of the message in the line that tells of a sent one.
struct ControlEntry {
    int id;
    int kind;
    const char* error;
    const char* name;
};
// Requests have kind -1 and need no dialog. The responses and Reject name the status dialog kind
// that ControlMessage pre-fills before sending.
constexpr ControlEntry kControlEntries[] = {
    {CMD_SELECT_REQ, -1, "Asynchronous 'Select Request' send error (%d)", "Select Request"},
    {CMD_SELECT_RSP, STATUS_SELECT, "Asynchronous 'Select Response' send error (%d)", "Select Response"},
    {CMD_DESELECT_REQ, -1, "Asynchronous 'Deselect Request' send error (%d)", "Deselect Request"},
    {CMD_DESELECT_RSP, STATUS_DESELECT, "Asynchronous 'Deselect Response' send error (%d)",
     "Deselect Response"},
    {CMD_LINKTEST_REQ, -1, "Asynchronous 'LinkTest Request' send error (%d)", "LinkTest Request"},
    {CMD_LINKTEST_RSP, STATUS_LINKTEST, "Asynchronous 'LinkTest Response' send error (%d)",
     "LinkTest Response"},
    {CMD_REJECT, STATUS_REJECT, "Asynchronous 'Reject message' send error (%d)", "Reject message"},
};

}  // namespace

// The line that tells of a sent control message, whatever the trace level: a notice ('#', so it
// also shows in the status bar) marked as the window's own.
std::string GuiControlSentLine(const char* name) {
    // Example: the name Select Request gives # [Pelkara] Asynchronous 'Select Request' sent,
    // followed by CR LF.
    return std::string("# [Pelkara] Asynchronous '") + name + "' sent\r\n";
}

void MainFrame::ControlMessage(int id) {
    // An id not in the table leaves e null, and nothing is sent.
    const ControlEntry* e = nullptr;
    for (const ControlEntry& x : kControlEntries)
        if (x.id == id) e = &x;
    if (!e) return;
    int rc = 0;
    // The three requests go out directly. The last branch serves the LinkTest request, the only
    // other entry with kind -1.
    if (e->kind < 0) {
        rc = id == CMD_SELECT_REQ     ? SimTestSelect()
             : id == CMD_DESELECT_REQ ? SimTestDeselect()
                                      : SimLinktest();
    } else {
        // A cancelled or unavailable dialog means nothing is sent and nothing is shown.
        std::optional<StatusFields> d = ControlResponseFields(e->kind);
        if (!d) return;
        // The system value combines source and transaction. Example: source 1 with transaction 5
        // gives (1 << 16) | 5 = 65541.
        const std::int64_t sys = (std::int64_t(d->source) << 16) | d->transaction;
        switch (e->kind) {
            case STATUS_SELECT:
                rc = SimSelectResponse(d->status, d->session, sys);
                break;
            case STATUS_DESELECT:
                rc = SimDeselectResponse(d->status, d->session, sys);
                break;
            case STATUS_LINKTEST:
                rc = SimLinktestResponse(d->session, sys);
                break;
            // Reject is the remaining entry with a dialog kind.
            default:
                rc = SimReject(d->status, d->session, sys);
                break;
        }
    }
    // A negative result is shown with the entry's error text, with the code filling its %d.
    // Success is posted through the bridge, so the line takes the same path as core output: it
    // enters the trace and, as a '#' line, the first status pane.
    if (rc < 0)
        GuiBox(this, BoxIcon::Warning, QStringLiteral("Error"), QString::asprintf(e->error, rc));
    else
        BridgePost(BRIDGE_LINE, GuiControlSentLine(e->name));
}

std::optional<StatusFields> MainFrame::ControlResponseFields(int kind) {
    ZQSSCAcb* ca = nullptr;
    SimAreas(&ca, nullptr);
    // Without a control area there is nothing to pre-fill from, so no dialog appears.
    if (!ca) return std::nullopt;
    // The dialog kind indexes these rows directly, each pairing a received register with a sent
    // one. So kind must lie between 0 and 3, and the row order must follow the kind values.
    static const int regs[4][2] = {{REG_WPRIMARY_RECV, REG_LAST_SENT},
                                   {REG_SELECT_RECV, REG_SELECT_SENT},
                                   {REG_DESELECT_RECV, REG_DESELECT_SENT},
                                   {REG_LINKTEST_RECV, REG_LINKTEST_SENT}};
    const std::uint64_t r = ca->cb.user.reg[regs[kind][0]].load();
    const std::uint64_t s = ca->cb.user.reg[regs[kind][1]].load();
    // gs is true only when both the HSMS and the GS mode bits are set.
    const bool gs = (App().info.mode & (SIM_MODE_HSMS | SIM_MODE_GS)) == (SIM_MODE_HSMS | SIM_MODE_GS);
    const StatusFields f = GuiStatusPrefill(kind, r, s, gs, SimLastPrimary().devid, SimGetDeviceId());
    StatusDialog dialog(this, kind, f);
    // Anything but acceptance yields nothing, including a cancel or a reject issued by Quit.
    if (GuiExec(&dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.Fields();
}

void MainFrame::ShowStatistics() {
    std::vector<std::string> lines;
    // The statistics lines are gathered through ReadStat and then rebuilt with CR LF endings.
    SimStatsLines(ReadStat, nullptr, lines);
    static const char* const headings[2] = {"\r\n[Sent Primary Message Information]\r\n",
                                            "\r\n[Received Primary Message Information]\r\n"};
    std::string text;
    int table = 0;
    for (const std::string& l : lines) {
        // rfind from position 0 tests for a prefix. Each column line is replaced by a fixed
        // header. The first two also get the sent and received headings, in that order; any later
        // one gets the header alone.
        if (l.rfind("\n   SC  FC:", 0) == 0) {  // the column line that starts each table
            if (table < 2) text += headings[table++];
            text +=
                "   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  Total ms "
                "(    Ave.ms)\r\n";
            continue;
        }
        std::string row = l;
        // One trailing line feed is dropped before CR LF is added, so a row never ends with a
        // doubled break.
        if (!row.empty() && row.back() == '\n') row.pop_back();
        text += row + "\r\n";
    }
    // The text goes through the bridge like core output and reaches the trace through Items.
    BridgePost(BRIDGE_TEXT, text);
}

// ---------------------------------------------------------------------------------------------
// Lines and reply decisions from the core
// ---------------------------------------------------------------------------------------------

void MainFrame::Items(std::vector<BridgeItem>& items) {
    // The line and text items of a batch are joined and appended to the trace once. The device
    // list is refreshed at most once, after the append.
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
                // Lines starting with one of these marks are notices. The latest one, without its
                // trailing CR and LF, replaces the text of the first pane.
                if (c == '!' || c == '#' || c == '<' || c == '>' || c == '@') {
                    std::string shown = it.text;
                    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
                    pane[0]->setText(GuiText(shown));
                }
                // A '@' line also asks for a device refresh, just as a BRIDGE_DEVICES item does.
                if (c == '@') devices = true;
                batch += it.text;
                break;
            }
            case BRIDGE_TEXT:
                batch += it.text;
                break;
            case BRIDGE_STATUS_SET: {
                // The status text splits at its first tab: A tab B puts A in the middle pane and B
                // in the right one. Without a tab, the whole text goes to the middle pane and the
                // right one is emptied.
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

// Reply decisions are blocking calls from core threads. The tree's decision is returned to the
// waiting thread.
int MainFrame::Reply(ZQSSCBReply* r) {
    // A decision asked for while the simulation stops (or before it has started) sends nothing.
    if (App().runState.load() != RUN_RUNNING) return SIM_REPLY_NONE;
    return panel->tree->ReplyDecision(r);
}

// ---------------------------------------------------------------------------------------------
// Close procedure
// ---------------------------------------------------------------------------------------------

void MainFrame::closeEvent(QCloseEvent* e) {
    // The close is accepted only when the run state is idle and the core is not stopping. closed_
    // guards the save, so a second accepted close event does not write the settings again.
    const int run = App().runState.load();
    if (run == RUN_IDLE && SimStatus() != SIM_STOPPING) {
        if (!closed_) SaveSettings();
        closed_ = true;
        closeTimer_.stop();
        e->accept();
        return;
    }
    // Otherwise the close is refused for now, and the timer retries it once the stop has finished.
    e->ignore();
    if (closing_) return;  // already waiting for the stop
    // Only a running simulation asks. On No the window stays open and no close is pending. In any
    // other non-idle state the procedure simply waits.
    if (run == RUN_RUNNING) {
        if (!GuiAskYesNo(this, tr("確認"), tr("シミュレーション中です\n停止処理をしないで終了しますか？\t")))
            return;
        panel->StopSimulation();
    }
    // From here each tick checks whether the stop has finished. A repeated close request returns
    // early above.
    closing_ = true;
    closeTimer_.start();
}

void MainFrame::Quit() {
    // Nothing happens once the procedure is under way or done.
    if (closing_ || closed_) return;
    // A modal dialog open now (a reply decision, say) is cancelled: nobody is there to answer it.
    if (auto* modal = dynamic_cast<QDialog*>(QApplication::activeModalWidget())) modal->reject();
    // Unlike closeEvent, a running simulation is stopped without asking.
    if (App().runState.load() == RUN_RUNNING) panel->StopSimulation();
    closing_ = true;
    closeTimer_.start();
}

void MainFrame::CloseTick() {
    // The window closes once the run state is idle and the core's stop has finished.
    if (App().runState.load() != RUN_IDLE || SimStatus() == SIM_STOPPING) return;
    // Once the conditions hold, close() re-enters closeEvent, which now accepts and saves the
    // settings.
    closeTimer_.stop();
    close();
}

void MainFrame::SaveSettings() {
    ProfileFile& p = App().profile;
    ProfilePutInt(p, "MainFrm", "Save", settings.save ? 1 : 0);
    if (settings.save) {
        // Show is 3 when maximized, 2 when minimized and 1 otherwise. When read back, only 3 has
        // an effect.
        const int show = isMaximized() ? 3 : isMinimized() ? 2 : 1;
        // normalGeometry keeps the restored rectangle of a maximized or minimized window, so Pos
        // records the size it returns to. Pos is written as left, right, top, bottom, the order
        // RestorePlacement reads. Example: (100,50) with size 800 by 600 is stored as
        // 100,900,50,650.
        const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
        ProfilePutInt(p, "MainFrm", "Show", show);
        ProfilePut(p, "MainFrm", "Pos",
                   GuiFormatPos(g.left(), g.left() + g.width(), g.top(), g.top() + g.height()));
        ProfilePutInt(p, "MainFrm", "SBar", statusBar()->isVisible() ? 1 : 0);
    }
    // The option, size and trace keys are written whether or not placement saving is on.
    ProfilePutInt(p, "MainFrm", "Setup", OptionWord());
    ProfilePutInt(p, "MainFrm", "LBSize", settings.lengthBytes);
    ProfilePutInt(p, "MainFrm", "XTMode", settings.xtMode);
    // XTrace records whether the window is open now, before it is closed below, so it reopens at
    // the next start.
    ProfilePutInt(p, "MainFrm", "XTrace", exTrace ? 1 : 0);
    ProfilePutInt(p, "MainFrm", "StpTrcFile", settings.scriptDisplayPause ? 1 : 0);
    // The extended trace window saves its own placement as it closes; it opens again at the next
    // start. The error list ends with the frame.
    if (exTrace) exTrace->close();
    if (errorList) errorList->hide();
    // The panel saves its own keys into the same profile before the file is written once.
    panel->SaveKeys();
    ProfileSave(p);
}
