// ZQSConsole GEM requests: what the operator of a GEM equipment (a simulation with GEMMODEL) sees and
// switches from the console. Shown in the menus only while a model is loaded.
//
//   40  GEM state: communication and control state, enabled events, reports and their links, alarms
//   41  GEM variables and constants with their values
//   42  operator switch: OFFLINE, ONLINE, LOCAL, REMOTE, ENABLE, DISABLE
//   43  terminal text to the host (S10F1)
//
// Threads: the console thread. Errors: without a model the numbers are no requests, as before; a word
// the model does not know is answered with a line and the console goes on.
#include "ZQMEquip.h"
#include "ZQSAppS.h"
#include "ZQSConsole.h"
#include "ZQSConsoleLang.h"

namespace {

void Show(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    ConsolePrint(text);
}

}  // namespace

bool ConsoleGemRequest(int req) {
    if (req < CONSOLE_REQ_GEM_STATE || req > CONSOLE_REQ_GEM_TEXT) return false;
    const std::shared_ptr<GemEquip> g = SimGem();
    if (!g) return false;  // without a model these numbers are no requests (the help menu answers)
    std::string line;
    switch (req) {
        case CONSOLE_REQ_GEM_STATE:
            Show(GemEquipStateLines(g.get()));
            break;
        case CONSOLE_REQ_GEM_VARS:
            Show(GemEquipVarLines(g.get()));
            break;
        case CONSOLE_REQ_GEM_CONTROL:
            if (!ConsoleAsk("GEM (OFFLINE ONLINE LOCAL REMOTE ENABLE DISABLE) : ", line) || line.empty())
                break;
            if (GemEquipControl(g.get(), line) < 0)
                ConsolePrint("Unknown GEM switch '" + line +
                             "': OFFLINE, ONLINE, LOCAL, REMOTE, ENABLE or DISABLE\n");
            break;
        default:
            if (!ConsoleAsk("Text : ", line)) break;
            if (GemEquipTerminal(g.get(), line) < 0)
                ConsolePrint("Not communicating: the text is not sent\n");
            break;
    }
    return true;
}

std::vector<std::string> ConsoleGemMenuLines() {
    if (!SimGem()) return {};
    return {"   40:GEM State  41:GEM Vars   42:GEM Switch 43:GEM Text   44:\n"};
}

std::vector<std::string> ConsoleGemHelpLines() {
    if (!SimGem()) return {};
    return {ConsoleText("   40: GEM 状態表示 (通信・制御状態, イベント, レポート, アラーム)\n"),
            ConsoleText("   41: GEM 変数・定数一覧\n"),
            ConsoleText("   42: GEM 操作 (OFFLINE/ONLINE/LOCAL/REMOTE/ENABLE/DISABLE)\n"),
            ConsoleText("   43: GEM ターミナルメッセージ送信 (S10F1)\n")};
}
