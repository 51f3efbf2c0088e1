// ZQSConsole GEM host requests: what the operator of a GEM host (a host section with GEMMODEL) sees
// and does from the console. Shown in the menus only while a host model is loaded.
//
//   44  GEM host state: link, communication, control, setup, the reports and links, counts
//   45  learn the equipment's model (S1F1, S1F11, S1F3, S1F21, S2F29, S1F23) into a model file
//
// Threads: the console thread; the learn waits for its replies (each at most T3).
// Errors: a request without a host model, a failed transaction or a file that cannot be written is
// answered with a line and the console goes on.
#include <fstream>

#include "ZQMHost.h"
#include "ZQSAppS.h"
#include "ZQSConsole.h"
#include "ZQSConsoleLang.h"

bool ConsoleGemHostRequest(int req) {
    if (req != CONSOLE_REQ_GEM_HOST && req != CONSOLE_REQ_GEM_LEARN) return false;
    const std::shared_ptr<GemHost> h = SimGemHost();
    if (!h) {
        ConsolePrint("No GEM host model is loaded (GEMMODEL of a host section, see docs/gem.md)\n");
        return true;
    }
    if (req == CONSOLE_REQ_GEM_HOST) {
        std::string text;
        for (const std::string& l : GemHostStateLines(h.get())) text += l + "\n";
        ConsolePrint(text);
        return true;
    }
    std::string path;
    if (!ConsoleAsk("Model file to write : ", path) || path.empty()) return true;
    std::string text;
    int counts[4];
    const int rc = GemHostLearn(h.get(), text, counts);
    if (rc < 0) {
        ConsolePrint(SimFormat("The equipment's model could not be learnt (%d): is the link up?\n", rc));
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        ConsolePrint("Cannot write " + path + "\n");
        return true;
    }
    ConsolePrint(SimFormat("Written %s: %d SV, %d DV, %d EC, %d CE (check it with 'zqstool gem %s --lint')\n",
                           path.c_str(), counts[0], counts[1], counts[2], counts[3], path.c_str()));
    return true;
}

std::vector<std::string> ConsoleGemHostMenuLines() {
    if (!SimGemHost()) return {};
    return {"   44:GEM Host   45:GEM Learn\n"};
}

std::vector<std::string> ConsoleGemHostHelpLines() {
    if (!SimGemHost()) return {};
    return {ConsoleText("   44: GEM ホスト状態表示 (通信・制御状態, セットアップ, レポート, 受信数)\n"),
            ConsoleText("   45: GEM 装置モデルの取得 (S1F11/S1F21/S2F29/S1F23 → モデルファイル)\n")};
}
