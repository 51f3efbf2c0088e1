// ZQGRules: pure rules of the windowed front end (see ZQGRules.h).
#include "ZQGRules.h"

#include <cstdio>
#include <cstring>

#include "ZQWString.h"

// The start-failure texts are translated by the window (context ControlPanel); the mark lets the
// translation tools find them without Qt here.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace {

// Drops spaces and tabs only; line ends and other whitespace stay in the text, so ReadNumbers
// rejects them.
std::string NoBlanks(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != ' ' && c != '\t') s += c;
    return s;
}

// Reads "n,n,...": exactly `count` decimal numbers (with an optional minus sign) and nothing else.
bool ReadNumbers(std::string_view text, int* out, int count) {
    // Because blanks go before parsing, " 1 , -2" reads as "1,-2", and a blank inside a number
    // joins its digits, so "1 2" reads as 12.
    const std::string s = NoBlanks(text);
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            // Every number after the first must follow a comma directly; a missing comma, or text
            // that ends early, rejects the whole input.
            if (pos >= s.size() || s[pos] != ',') return false;
            ++pos;
        }
        bool negative = false;
        if (pos < s.size() && s[pos] == '-') {
            negative = true;
            ++pos;
        }
        // The digit start is remembered so that a lone "-" or an empty field between two commas is
        // rejected below.
        const std::size_t digits = pos;
        long long n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits stop adding once n reaches 100000000, so n stays at most 999999999 and fits
            // an int. For example, "12345678901" reads as 123456789, and its last two digits are
            // consumed but ignored.
            if (n < 100000000) n = n * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == digits) return false;
        out[i] = int(negative ? -n : n);
    }
    // Text left after the last number fails the parse, so "1,2,3,4,5" is not accepted as four
    // numbers.
    return pos == s.size();
}

}  // namespace

// The ", " separators are harmless because GuiParsePos removes blanks, so this text reads back to
// the same four values; four ints always fit in 64 bytes.
std::string GuiFormatPos(int left, int right, int top, int bottom) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d, %d, %d, %d", left, right, top, bottom);
    return buf;
}

bool GuiParsePos(std::string_view text, int& left, int& right, int& top, int& bottom) {
    int v[4];
    // On failure the output references are left untouched, so the callers keep their defaults.
    if (!ReadNumbers(text, v, 4)) return false;
    left = v[0];
    right = v[1];
    top = v[2];
    bottom = v[3];
    return true;
}

// rgb is written only when all three values are in 0-255; "0,128,256" fails and leaves rgb as it
// was.
bool GuiParseColor(std::string_view text, int rgb[3]) {
    int v[3];
    if (!ReadNumbers(text, v, 3)) return false;
    for (int x : v)
        if (x < 0 || x > 255) return false;
    std::memcpy(rgb, v, sizeof v);
    return true;
}

// rfind with start 0 only tests the prefix at the beginning of the uppercased stem, so the
// comparison ignores case.
bool GuiEnglishProgram(std::string_view argv0) {
    std::string stem = StrStem(argv0);
    StrUpper(stem);
    return stem.rfind("PELKARAE", 0) == 0;
}

const char* GuiSettingsFileName(bool english) {
    return english ? "PelkaraEWin.ini" : "PelkaraWin.ini";
}

// Each flag sets one SIM_OPT_* bit. lengthBytes, suppress and the trace and layout fields are not
// part of the word.
int GuiOptionWord(const GuiSettings& s) {
    int w = 0;
    if (s.host) w |= SIM_OPT_HOST;
    if (s.autoConnect) w |= SIM_OPT_AUTOCONNECT;
    if (s.autoReply) w |= SIM_OPT_AUTOREPLY;
    if (s.hex) w |= SIM_OPT_HEX;
    if (s.list) w |= SIM_OPT_LIST;
    if (s.listHex) w |= SIM_OPT_LISTDETAIL;
    if (s.scriptTrace) w |= SIM_OPT_VERBOSE;
    if (s.test) w |= SIM_OPT_TEST;
    if (s.dirCheck) w |= SIM_OPT_DIRCHECK;
    return w;
}

// Only the flag fields are assigned; lengthBytes, suppress, xtMode and the other fields of s keep
// their current values.
void GuiSettingsFromWord(int word, GuiSettings& s) {
    s.host = word & SIM_OPT_HOST;
    s.autoConnect = word & SIM_OPT_AUTOCONNECT;
    s.autoReply = word & SIM_OPT_AUTOREPLY;
    s.hex = word & SIM_OPT_HEX;
    s.list = word & SIM_OPT_LIST;
    s.listHex = word & SIM_OPT_LISTDETAIL;
    s.scriptTrace = word & SIM_OPT_VERBOSE;
    s.test = false;  // communication test mode is off at every start
    s.dirCheck = word & SIM_OPT_DIRCHECK;
}

// Only 3 and 2 pass through; for example, 4 or -1 gives 0, the automatic size.
int GuiLengthBytes(int saved) {
    return saved == 3 || saved == 2 ? saved : 0;
}

// Fields that no branch below sets keep the PanelLook defaults; for example, an HSMS link state
// outside 0-4 keeps "Not connect" and the connect button disabled.
PanelLook GuiPanelLook(const PanelState& s) {
    PanelLook k;
    const bool running = s.run == RUN_RUNNING;
    // Run state.
    k.startText = s.run == RUN_IDLE ? "Start" : "Stop";
    // The Start/Stop button is disabled only while a stop is in progress.
    k.start = s.run != RUN_STOPPING;
    k.files = s.run == RUN_IDLE;
    k.pathsEditable = s.run == RUN_IDLE;
    k.deviceBox = s.run != RUN_IDLE;
    // Reloading needs a running simulation with an idle scenario; reloading the scenario also
    // needs a scenario path.
    k.reloadMessages = running && s.scenario == SCN_IDLE;
    k.reloadScenario = k.reloadMessages && s.scenarioPath;

    // Link state.
    const bool hsms = s.mode & SIM_MODE_HSMS;
    const bool active = s.mode & SIM_MODE_ACTIVE;
    const bool gsActive = (s.mode & SIM_MODE_GS) && active;
    if (hsms) {
        // Link states 0-4 of an HSMS link: status text, the connect button's text, and when the
        // connect, select and deselect buttons are enabled.
        enum When { kNo, kYes, kActive, kGsActive };
        struct Row {
            const char* text;
            const char* connectText;
            When connect, select, deselect;
        };
        // The row index is the link state. kActive cells depend on the active bit and kGsActive
        // cells on GS plus active; for example, state 1 enables select only on the active side.
        static const Row rows[5] = {
            {"Not connect", "Connect", kActive, kNo, kNo},   {"Connected", "Separate", kYes, kActive, kNo},
            {"Connected", "Separate", kNo, kGsActive, kNo},  {"Selected", "Separate", kYes, kGsActive, kYes},
            {"Connected", "Separate", kYes, kGsActive, kNo},
        };
        auto on = [&](When w) {
            return w == kYes || (w == kActive && active) || (w == kGsActive && gsActive);
        };
        if (s.link >= 0 && s.link <= 4) {
            const Row& r = rows[s.link];
            k.linkText = r.text;
            k.connectText = r.connectText;
            k.connect = on(r.connect);
            k.select = on(r.select);
            k.deselect = on(r.deselect);
        }
        // Colour 0 marks the selected state (3), colour 1 marks the connected but unselected
        // states (1, 2, 4), and the other states keep -1.
        if (s.link == 3)
            k.linkColor = 0;
        else if (s.link == 1 || s.link == 2 || s.link == 4)
            k.linkColor = 1;
    } else {
        // Links other than HSMS have only two texts, and only state 3 is coloured.
        k.linkText = s.link == 3 ? "Running" : "Not running";
        k.linkColor = s.link == 3 ? 0 : -1;
    }
    // This overrides the table: while stopping, connect and select are off whatever the row says;
    // deselect is left as the row set it.
    if (s.run == RUN_STOPPING) k.connect = k.select = false;

    // Scenario controls: only while running with programs.
    if (running && s.programs) {
        // When running with programs but not selected, only the program list is usable and the
        // scenario buttons stay off.
        if (s.link != LINK_SELECTED) {
            k.programList = true;
        } else {
            switch (s.scenario) {
                case SCN_IDLE:
                    k.run = k.step = k.programList = true;
                    break;
                case SCN_RUN:
                    k.stop = k.pause = true;
                    break;
                case SCN_STEP:
                    k.stop = true;
                    break;
                case SCN_PAUSE:
                    k.run = k.stop = k.step = true;
                    break;
                // SCN_STOP and any unlisted state leave every scenario button off.
                default:  // stop requested
                    break;
            }
        }
    }
    return k;
}

// Codes without a case (for example 9, 10 or 13) give "". Outside Qt, QT_TRANSLATE_NOOP leaves
// each text unchanged, so the window looks up its translation.
const char* GuiStartStepText(int step) {
    switch (step) {
        case 1:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    SECS 通信初期化エラー");
        case 2:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    メッセージ定義ファイル・エラー");
        case 3:
            return QT_TRANSLATE_NOOP("ControlPanel",
                                     "\n\n    Host/Equip 指定が .ini の SECSMODE 指定と合致していません");
        case 4:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    シミュレータ情報テーブル割付エラー");
        case 5:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    シナリオ・シーケンス定義ファイル・エラー");
        case 6:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    メッセージ・テーブル作成エラー");
        case 7:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    メッセージ項目テーブル作成エラー");
        case 8:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    シナリオ・プログラム・テーブル作成エラー");
        case 11:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    前回接続時の終了処理が完了していません");
        case 12:
            return QT_TRANSLATE_NOOP("ControlPanel", "\n\n    メモリ割付エラー");
        case 14:
            return QT_TRANSLATE_NOOP("ControlPanel",
                                     "\n\n    SECS 通信条件設定ファイル (.ini) を読み込めません");
        default:
            return "";
    }
}

std::string GuiDeviceEntry(int devid, bool selected) {
    char buf[64];
    // Only the low 16 bits are shown; for example, -1 appears as 0xffff (65535), and devid 1
    // unselected gives "0x0001 (    1)  ".
    const unsigned id = std::uint16_t(devid);
    std::snprintf(buf, sizeof buf, "0x%04x (%5u) %c", id, id, selected ? '*' : ' ');
    return buf;
}

StatusFields GuiStatusPrefill(int kind, std::uint64_t regR, std::uint64_t regS, bool gs, int lastDevid,
                              int primaryDevid) {
    // A register without REG_SET counts as empty, so its session and system bytes read as 0.
    if (!(regR & REG_SET)) regR = 0;
    if (!(regS & REG_SET)) regS = 0;
    const int sessionR = std::uint16_t(regR >> 32), sessionS = std::uint16_t(regS >> 32);
    const std::uint32_t sysR = std::uint32_t(regR), sysS = std::uint32_t(regS);
    const int primary = std::uint16_t(primaryDevid);

    StatusFields f;
    // Linktest always uses the control session id and ignores both registers' sessions.
    if (kind == STATUS_LINKTEST) {
        f.session = MSSG_CONTROL_SESSION;
    } else {
        f.session = sessionR;
        // On a GS link, when R carries the control session, the last received primary's device id
        // is preferred, then the primary device id; if both are 0 the control session stays.
        if (sessionR == MSSG_CONTROL_SESSION && gs) {
            if (std::uint16_t(lastDevid) != 0)
                f.session = std::uint16_t(lastDevid);
            else if (primary != 0)
                f.session = primary;
        } else if ((kind == STATUS_SELECT || kind == STATUS_DESELECT) && !gs && sessionR == 0) {
            // For Select or Deselect on a link other than GS, with no session in R, the primary
            // device id is used, or the control session when that is 0.
            f.session = primary != 0 ? primary : MSSG_CONTROL_SESSION;
        }
        // A session that is still 0 after the rules above falls back to S's session id.
        if (f.session == 0) f.session = sessionS;
    }
    // Source and transaction id are one pair: a peer whose source id is 0 still has R's system bytes.
    const std::uint32_t sys = sysR != 0 ? sysR : sysS;
    // The chosen 32-bit system bytes are split into the source and transaction fields by
    // MssgXidHigh and MssgXidLow.
    f.source = int(MssgXidHigh(sys));
    f.transaction = int(MssgXidLow(sys));
    return f;
}
