// ZQGExTrace: the extended communication trace window (a window of its own with a trace view, the
// trace switch and the selection bits of the trace kinds) and the error-code list window.
//
// The extended trace's lines come from the core's display thread through the bridge's ring of 256
// slots (ZQGBridge.h): the window takes each posted slot and appends the lines of one event-loop turn
// at once; a window more than 256 lines behind shows overwritten slots, and the core never waits for
// it. Every change of the switch or of the selection bits is handed to SimSetExTrace.
//
// Threads: window thread only. Ownership: the main frame creates both windows and destroys them at
// its end; they are its owned windows (kept above it by the window manager, raised when opened or
// chosen again). The extended trace window saves its placement when it closes, the error list only
// hides.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QMainWindow>
#include <QTimer>
#include <map>
#include <string>

#include "ZQSAppS.h"

class ViewHost;
class TraceView;
class QAction;
class QPlainTextEdit;

// Menu commands of the extended trace window.
constexpr int CMD_XT_EXIT = 32901;
constexpr int CMD_XT_SWITCH = 32911;
constexpr int CMD_XT_CLEAR = 32912;
constexpr int CMD_XT_END = 32913;
constexpr int CMD_XT_END_BAR = 32940;
constexpr int CMD_XT_MODE_FIRST = 32921;  // 32921-32931: the selection bits below, in this order

class ExTraceWindow : public QMainWindow {
    Q_DECLARE_TR_FUNCTIONS(ExTraceWindow)

  public:
    // owner: the main window (kept below this one); host: its settings and menu enabling.
    ExTraceWindow(QWidget* owner, ViewHost& host);
    ~ExTraceWindow() override;
    TraceView* view = nullptr;
    QAction* Command(int id) const;
    void Run(int id);
    // A posted ring slot: its line joins the pending batch, appended once per event-loop turn.
    void TakeSlot(int slot);
    bool SwitchOn() const { return on_; }
    // Brings the open window to the front (the menu command chosen again).
    void Present();
    // True once the delayed start (placement, show, registration) has run.
    bool Started() const { return started_; }

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    void Start();
    void Register();
    void Update();
    ViewHost& host_;
    int mode_;  // the selection bits (SIM_XT_*), reported to the host on every change
    std::map<int, QAction*> commands_;
    QTimer startTimer_;
    std::string pending_;
    bool flushPosted_ = false;
    bool on_ = true;
    bool started_ = false;
};

// The selection bits of the extended trace, in the order of their commands 32921-32931.
constexpr int GUI_XT_BITS[11] = {SIM_XT_MESSAGE, SIM_XT_LISTING, SIM_XT_DUMP,  SIM_XT_COMMENT,
                                 SIM_XT_CONTROL, SIM_XT_SESSION, SIM_XT_SECS1, SIM_XT_S9,
                                 SIM_XT_TIMEOUT, SIM_XT_ERROR,   SIM_XT_OTHER};

class ErrorListWindow : public QDialog {
    Q_DECLARE_TR_FUNCTIONS(ErrorListWindow)

  public:
    explicit ErrorListWindow(QWidget* owner);
    QPlainTextEdit* edit = nullptr;
    // Shows the window (normally when hidden or minimised, with no selection) and raises it.
    void Present();

  protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override {}
};
