// ZQGRules: the rules of the windowed front end that do not need a window: the settings file values
// (window placement, colours, the option word), the control panel's enabling tables, the texts of a
// failed start, the prefilled header of the status dialog and the device-id entries.
//
// Everything here is a pure function of its arguments (no Qt, no simulator state; the simulator's
// option and mode bits are used by their names), so that the windows and the tests share one
// statement of each rule.
//
// Validated input: texts read from the settings file may hold anything; numbers outside their
// ranges fall back to the defaults given by the callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ZQSAppS.h"

// ---- run state, scenario state ------------------------------------------------------------------

constexpr int RUN_IDLE = 0;
constexpr int RUN_STOPPING = 1;
constexpr int RUN_RUNNING = 10;

constexpr int SCN_IDLE = 0;
constexpr int SCN_STOP = 1;  // stop requested
constexpr int SCN_RUN = 10;
constexpr int SCN_STEP = 11;
constexpr int SCN_PAUSE = 12;

constexpr int LINK_NONE = -1;  // no simulation
constexpr int LINK_SELECTED = 3;

// ---- settings file --------------------------------------------------------------------------------

// Extended trace selection bits of a fresh settings file (MainFrm/XTMode): every kind.
constexpr int GUI_XT_DEFAULT = SIM_XT_KINDS | SIM_XT_OTHER;

// "Pos": "%d, %d, %d, %d" with left, right, top, bottom; read back after removing every blank.
std::string GuiFormatPos(int left, int right, int top, int bottom);
bool GuiParsePos(std::string_view text, int& left, int& right, int& top, int& bottom);
// "Color%02d": three decimal numbers 0-255 separated by commas, blanks removed. False: use the default.
bool GuiParseColor(std::string_view text, int rgb[3]);
// The English-texts switch: the program's file name (no directory, no extension) begins with
// "PelkaraE", compared without regard to case.
bool GuiEnglishProgram(std::string_view argv0);
// The settings file name for the switch.
const char* GuiSettingsFileName(bool english);

// Front-end settings kept by the main frame; their saved form (MainFrm/Setup) is the simulator's
// option word (SIM_OPT_* of ZQSAppS.h).
struct GuiSettings {
    bool host = false, autoConnect = false, autoReply = false;
    bool hex = false, list = false, listHex = false, scriptTrace = false;
    bool test = false, dirCheck = false;
    int lengthBytes = 0;  // 0 automatic, 2, 3
    int suppress = 0;     // response suppression: 1 Select, 2 Deselect, 4 Linktest
    bool autoResTrace = false, findTrace = false, continuous = false;
    bool traceFilePause = false, scriptDisplayPause = false;
    bool save = false;  // save the window layout
    bool statusBar = true;
    bool xtrace = false;  // the extended trace window is open
    int xtMode = GUI_XT_DEFAULT;  // extended trace selection bits (SIM_XT_*)
};

int GuiOptionWord(const GuiSettings& s);
// Reads the flags of an option word (test mode is never restored).
void GuiSettingsFromWord(int word, GuiSettings& s);
// Length-byte size from the saved LBSize: 3, 2, anything else automatic (0).
int GuiLengthBytes(int saved);

// ---- control panel --------------------------------------------------------------------------------

struct PanelState {
    int run = RUN_IDLE;
    int link = LINK_NONE;
    int scenario = SCN_IDLE;
    int mode = SIM_MODE_HSMS;  // link kind of the last start (information record mode bits; HSMS at first)
    bool programs = false;     // the scenario has programs
    bool scenarioPath = false;
};

// What the panel shows for a state: texts, enabled controls, the colour of the link status
// (-1 normal background, 0 Color00, 1 Color01).
struct PanelLook {
    const char* startText = "Start";
    bool start = true;
    bool files = true;  // 1031-1033 and the section list
    bool pathsEditable = true;
    bool deviceBox = false;
    bool reloadMessages = false, reloadScenario = false;
    const char* linkText = "Not connect";
    int linkColor = -1;
    const char* connectText = "Connect";
    bool connect = false, select = false, deselect = false;
    bool run = false, stop = false, pause = false, step = false, programList = false;
};
PanelLook GuiPanelLook(const PanelState& s);

// Start failure: the text of a step code (without the common first line), "" for other codes.
const char* GuiStartStepText(int step);

// Device-id list entry "0x%04x (%5d) %c" (`*` when that id is selected).
std::string GuiDeviceEntry(int devid, bool selected);

// ---- status dialog --------------------------------------------------------------------------------

// Kinds of the status dialog.
constexpr int STATUS_REJECT = 0;
constexpr int STATUS_SELECT = 1;
constexpr int STATUS_DESELECT = 2;
constexpr int STATUS_LINKTEST = 3;
constexpr int STATUS_REJECT_PRIMARY = 10;

// The fields of the status dialog.
struct StatusFields {
    int status = 0;
    int session = 0;
    int source = 0;
    int transaction = 0;
};

// Prefill of the asynchronous control messages from the received register R and the sent register
// S (last-message registers: system bytes in bits 0-31, session id in bits 32-47, bit 48 set).
// gs: the link is HSMS-GS; lastDevid: the device id of the last received primary; primaryDevid: the
// simulation's primary device id (-1 the library's default). Source and transaction id come from R's
// system bytes when they are not 0, else from S's (never one half from each).
StatusFields GuiStatusPrefill(int kind, std::uint64_t regR, std::uint64_t regS, bool gs, int lastDevid,
                              int primaryDevid);
