// ZQGPanel: the control panel, client of the main window. Its upper strip picks the three files, the
// section and the device id, starts and stops the simulation, connects, selects and deselects, and
// runs scenario programs; below it a splitter holds the trace view, the message tree, the sequence
// view and the data view.
//
// State: the run state (ZQGApp.h, shared with the frame), the link state seen at the last poll (every
// 250 ms while running; -1 without a simulation), the scenario state (atomic: the buttons and the
// scenario thread both write it), the device-id cache, and what a stop restores (message path and
// section choice as they were before the start).
//
// Threads: the window thread, and the scenario thread, which the panel starts with the run and step
// buttons and joins before it starts another one and at destruction. The scenario thread runs
// ScrStart/ScrStep and reaches the windows only through blocking bridge calls (line marks, end
// notice), holding no lock. Its pauses wait on a condition that every button press wakes. The stop
// never waits for it on the window thread: a 250 ms timer polls the scenario state.
//
// Errors: every failing core call is shown in a warning box captioned "Error" with the texts of the
// panel; the state stays as it was.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZQGRules.h"

class ViewHost;
class TraceView;
class MsgView;
class SeqView;
class DataView;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QToolButton;

// The device-id box: refreshes its entries just before it drops down.
class DeviceBox : public QComboBox {
  public:
    using QComboBox::QComboBox;
    std::function<void()> beforePopup;
    void showPopup() override;
};

class ControlPanel : public QWidget {
    Q_DECLARE_TR_FUNCTIONS(ControlPanel)

  public:
    ControlPanel(QWidget* parent, ViewHost& host);
    ~ControlPanel() override;

    // Controls (resource ids of the original panel in the comments; tests reach them here).
    QPushButton* iniButton = nullptr;        // 1031
    QLineEdit* iniEdit = nullptr;            // 1021
    QToolButton* endButton = nullptr;        // 1036
    QPushButton* msgButton = nullptr;        // 1032
    QLineEdit* msgEdit = nullptr;            // 1022
    QToolButton* reloadMsgButton = nullptr;  // 1034
    QPushButton* seqButton = nullptr;        // 1033
    QLineEdit* seqEdit = nullptr;            // 1023
    QToolButton* reloadSeqButton = nullptr;  // 1035
    QLabel* sectionLabel = nullptr;          // 1012
    QComboBox* sectionBox = nullptr;         // 1003
    QLabel* deviceLabel = nullptr;           // 1015
    DeviceBox* deviceBox = nullptr;          // 1004
    QComboBox* programBox = nullptr;         // 1002
    QLabel* linkLabel = nullptr;             // 1011
    QPushButton* startButton = nullptr;      // 1041
    QPushButton* connectButton = nullptr;    // 1042
    QPushButton* selectButton = nullptr;     // 1043
    QPushButton* deselectButton = nullptr;   // 1048
    QGroupBox* scenarioGroup = nullptr;      // 1013
    QLabel* scenarioLabel = nullptr;         // 1014
    QToolButton* runButton = nullptr;        // 1044 "＞"
    QToolButton* stopButton = nullptr;       // 1045 "□"
    QToolButton* pauseButton = nullptr;      // 1046 "||"
    QToolButton* stepButton = nullptr;       // 1047 ">|"

    // The script display pause of the frame (read by the scenario thread).
    std::atomic<bool> scriptDisplayPause{false};

    QSplitter* rows = nullptr;
    QSplitter* upper = nullptr;
    QSplitter* lower = nullptr;
    TraceView* trace = nullptr;
    MsgView* tree = nullptr;
    SeqView* sequence = nullptr;
    DataView* data = nullptr;

    // Start (idle) or stop (running): button 1041.
    void StartStop();
    // The stop of the simulation (also the frame's close procedure).
    void StopSimulation();
    // Buttons 1042, 1043, 1048 and the scenario buttons.
    void ConnectOrSeparate();
    void Select();
    void Deselect();
    void ScenarioButton(int newState);
    void ScenarioStopButton();
    void ReloadMessages();
    void ReloadScenario();
    void ChooseProgram();

    // Device-id list: rebuilt from the cache (read once per start), keeping the choice. The chosen id
    // (-1 none) is applied with SimSetDeviceId.
    void RefreshDevices();
    int ChosenDevice() const;
    void ApplyDevice();

    int LinkState() const { return link_; }
    int ScenarioState() const { return scenario_.load(); }
    bool ScenarioThreadRunning() const;
    // Redoes the enabling from the current state; Show applies a given state (tests use it too).
    void Redo();
    void Show(const PanelState& state);
    PanelState State() const;

    // Settings of section MainView (written into the frame's profile).
    void SaveKeys();
    void SaveSplitter();

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

  private:
    void Build();
    void ConnectControls();
    void LayOut();
    void FitCaptions();
    void ReadKeys();
    // The message path that the start takes from the operating-condition file (also shown).
    std::string DefinitionsOf(const std::string& ini, const std::string& section);
    void FillSections();
    void FillPrograms();
    void ChooseFile(int which);
    void IniEdited();
    void Poll();
    void FinishStop();
    void StopTick();
    void ScenarioThread(std::string program, int firstState);
    void ScenarioEnded();
    void Wake();
    void Error(const QString& text);
    std::string ChosenSection() const;

    ViewHost& host_;
    QTimer linkTimer_, stopTimer_;
    int link_ = LINK_NONE;
    int mode_ = SIM_MODE_HSMS;  // link kind of the last start (information record mode bits)
    std::atomic<int> scenario_{SCN_IDLE};
    std::thread scenarioThread_;
    std::atomic<bool> scenarioActive_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    std::string scenarioError_;  // set by the scenario thread before its end notice
    std::vector<int> devices_;   // device-id cache
    bool devicesRead_ = false;
    std::string deviceText_;  // IniDId as read, and as written back
    QString savedMsgPath_;
    int savedSection_ = -1;
    QString lastIni_;
    int restoreCursors_ = 0;
    int split_[3] = {226, 400, 400};  // SplitH, SplitWU, SplitWL to apply
    bool splitApplied_ = false;
};
