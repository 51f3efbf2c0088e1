// ZQGFrame: the main window. It carries the menu bar with every command, the status bar with its
// three panes and, as its client, the control panel (ZQGPanel.h). It owns the front-end settings (the
// simulator's option word and the display and test switches), reads and writes the window settings
// file, carries out the menu commands (display options, simulation settings, statistics,
// communication tests) and runs the close procedure: while a simulation runs it asks, stops it and
// closes only once the stop has finished.
//
// The menu commands are a table (CommandTable): each command with its step and what follows it (the
// settings applied, or only the enabling redone, or nothing). The views reach the frame only through
// ViewHost (ZQGHost.h), which the frame implements, passing questions about the link, the scenario and
// the device id on to its panel. The extended trace window and the error list are its owned windows.
//
// Threads: window thread only. Core threads reach it through the bridge (ZQGBridge.h): display lines
// and status texts queued, reply decisions as blocking calls.
//
// Errors: failing control-message sends are shown with their texts; statistics and trace-switch
// failures are not reported.
#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ZQGBridge.h"
#include "ZQGHost.h"
#include "ZQGRules.h"

class ControlPanel;
class ExTraceWindow;
class ErrorListWindow;
class QLabel;
class QAction;
class QMenu;

// The trace line that tells of a control message sent by a communication-test command.
std::string GuiControlSentLine(const char* name);

// Menu command ids (those of the original menu resource, kept as the names of the actions).
enum GuiCommand : int {
    CMD_EXIT = 57665,
    CMD_TRACE_CLEAR = 32792,
    CMD_TRACE_END = 32793,
    CMD_TRACE_END_BAR = 32801,
    CMD_LIST = 32795,
    CMD_HEX = 32796,
    CMD_LISTHEX = 32797,
    CMD_SCRIPTTRACE = 32798,
    CMD_XTRACE = 32794,
    CMD_TRACEFILE_PAUSE = 33788,
    CMD_SCRIPT_PAUSE = 33789,
    CMD_SAVE_LAYOUT = 32799,
    CMD_STATUSBAR = 59393,
    CMD_EQUIP = 32771,
    CMD_HOST = 32772,
    CMD_AUTOCONNECT = 32773,
    CMD_AUTOREPLY = 32774,
    CMD_DIRCHECK = 32775,
    CMD_STAT_SHOW = 33001,
    CMD_STAT_LIST = 33002,
    CMD_STAT_CSV = 33003,
    CMD_STAT_CLEAR = 33004,
    CMD_LB_AUTO = 32811,
    CMD_LB_2 = 32813,
    CMD_LB_3 = 32814,
    CMD_TEST = 32777,
    CMD_NO_SELECT_RSP = 32778,
    CMD_NO_DESELECT_RSP = 32779,
    CMD_NO_LINKTEST_RSP = 32780,
    CMD_SELECT_REQ = 32781,
    CMD_SELECT_RSP = 32782,
    CMD_DESELECT_REQ = 32783,
    CMD_DESELECT_RSP = 32784,
    CMD_LINKTEST_REQ = 32785,
    CMD_LINKTEST_RSP = 32786,
    CMD_REJECT = 32787,
    CMD_AUTORES_TRACE = 32788,
    CMD_FIND_TRACE = 32789,
    CMD_CONTINUOUS = 32790,
    CMD_ABOUT = 57664,
    CMD_ERRORLIST = 32800,
};

class MainFrame : public QMainWindow, public ViewHost {
    Q_DECLARE_TR_FUNCTIONS(MainFrame)

  public:
    MainFrame();
    ~MainFrame() override;

    ControlPanel* panel = nullptr;
    QLabel* pane[3] = {};
    QPointer<ExTraceWindow> exTrace;       // open extended trace window (own top-level window)
    ErrorListWindow* errorList = nullptr;  // created on first use, lives until the frame ends
    GuiSettings settings;

    // The action of a menu command, or null (commands of +e only exist with it).
    QAction* Command(int id) const;
    // Runs a command as the menu would (enabled or not: callers check).
    void Run(int id);
    // Redoes the enabling and check marks of every command (also before each menu is shown).
    void UpdateCommands();
    // The option word handed to the simulator.
    int OptionWord() const { return GuiOptionWord(settings); }
    // Applies the settings after a settings command.
    void Apply();
    // Writes the settings into the profile and saves the file.
    void SaveSettings();
    // Ends the program as the close procedure does after "Yes", without asking (termination signals).
    void Quit();
    // True once the close procedure has closed the window.
    bool Closed() const { return closed_; }

    // What the views ask of the window (ZQGHost.h).
    const GuiSettings& Settings() const override { return settings; }
    int LinkState() const override;
    bool ScenarioBusy() const override;
    int SendDevice() override;
    void SimulationStarted() override;
    void StateChanged() override { UpdateCommands(); }
    void ExTraceChanged(bool open, int mode) override;

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    // The menu commands: each with its step and what follows it (see Run).
    struct CommandRule;
    static std::span<const CommandRule> CommandTable();
    void OpenExTrace();
    bool ToggleSuppression(GuiSettings& s, int id);
    void BuildMenus();
    void ReadSettings();
    void RestorePlacement();
    void Items(std::vector<BridgeItem>& items);
    int Reply(ZQSSCBReply* reply);
    void ControlMessage(int id);
    // The status dialog of a control response, pre-filled; nothing when cancelled.
    std::optional<StatusFields> ControlResponseFields(int kind);
    void ShowStatistics();
    void CloseTick();
    QAction* Add(QMenu* menu, int id, const QString& text, bool checkable = false);
    void Radio(std::initializer_list<QAction*> choices);

    std::map<int, QAction*> commands_;
    QTimer closeTimer_;
    bool closing_ = false;
    bool closed_ = false;
    bool pauseShown_ = false;  // the trace-file pause item was used since the last apply
    bool statsAvailable_ = false;
};
