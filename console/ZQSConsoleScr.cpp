// ZQSConsole scenario requests: request 21 (procedure list, the run with its pause prompt), the headless
// run of +r, and request 98 (tokenizer test).
//
// The runner drives the scenario engine with its own loop: every logical line goes to the dispatcher
// (ScrRunLine), so labels pass silently and unknown words are reported. An interrupt or termination
// signal requests a pause (and stops the continuous send loop); PAUSE and the single step pause too.
// When paused, the lines up to the next statement and the statement itself are shown and the prompt
// ">" takes n (one statement; an empty answer after n repeats it), g or the end of the input (go on),
// h or ? (help), d (DISPLAY), x or q (EXIT), or any other line, which runs as a statement.
//
// Headless (+r): no prompt; PAUSE does not stop the run; an interrupt or termination signal aborts it.
// The exit value tells how the procedure ended (CONSOLE_EXIT_*): EXIT n passes n for 1-99, and a run
// that reached its end after error lines of the scenario (ScrErrorLines) ends with 5 unless the
// procedure set !EF=0; a line on standard error says so.
//
// Threads: the console thread. The signal handlers only store into atomic words (ours and the engine's
// run request, ScrSignalPause); the handlers in force before the run are restored after it.
//
// Errors: a procedure that is not in the scenario is reported as a line on standard error; the run's
// own failures are the engine's display lines.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZQSAppS.h"
#include "ZQSAppSScr.h"
#include "ZQSConsole.h"

namespace {

std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

void OnSignal(int) {
    gSignal.store(1);
    ScrSignalPause();
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

void Show(const std::string& text) {
    SimDisplayFlush(1000);
    ConsolePrint(text);
}

const char kRunnerHelp[] =
    "\n"
    "n                              : Proceed next statement\n"
    "d                              : Display script variables\n"
    "g  or  Ctrl-D                  : Return to continuous mode\n"
    "x  or  exit                    : Exit program\n"
    "q  or  quit                    : Exit program\n"
    "\n"
    "[set]  var=....                : Set script variable ($99/%99/&99)\n"
    "disp   [var]                   : Display script variables\n"
    "resv   SxFx                    : Reserve SF-Code for receive\n"
    "cancel SxFx                    : Cancel  SF-Code for receive\n"
    "wait                           : Wait for SECS message receive\n"
    "recv   SxFx    [var=item ..]   : Receive SECS message\n"
    "send   SxFx_XX [item=value ..] : Send SECS message\n"
    "goto   Label                   : Jump to label statement\n"
    "exit                           : Exit program\n"
    "\n";

// One pause: the lines up to the next statement, the statement, then the prompt until the operator
// lets the run go on (the step state set accordingly).
void Paused(ZQSSSAcb& sa, bool& lastN) {
    std::vector<int> skipped;
    const int next = ScrSkipToStatement(&skipped);
    std::string text;
    for (int l : skipped) text += SimFormat(">           :%5d: %s\n", l, ScrLineText(l).c_str());
    if (next < 0) {
        if (!text.empty()) Show(text);
        sa.stepState.store(SCR_STATE_RUN);  // the text ended: the runner finds that out
        return;
    }
    text += SimFormat("> Next      :%5d: %s\n", next, ScrLineText(next).c_str());
    Show(text);
    for (;;) {
        std::string line;
        if (!ConsoleAsk(">", line)) {
            sa.stepState.store(SCR_STATE_RUN);  // Ctrl-D
            return;
        }
        const std::string t = Trim(line);
        if (t.empty()) {
            if (!lastN) continue;
            sa.stepState.store(SCR_STATE_ONE);
            return;
        }
        lastN = false;
        if (t == "n" || t == "N") {
            lastN = true;
            sa.stepState.store(SCR_STATE_ONE);
            return;
        }
        if (t == "g" || t == "G") {
            sa.stepState.store(SCR_STATE_RUN);
            return;
        }
        if (t == "h" || t == "H" || t == "?") {
            Show(kRunnerHelp);
            continue;
        }
        if (t == "d" || t == "D") {
            ScrExecText("DISPLAY");
            continue;
        }
        if (t == "x" || t == "X" || t == "q" || t == "Q") {
            ScrExecText("EXIT");
            return;
        }
        ScrExecText(line);
        return;  // shown again from the (maybe moved) position
    }
}

// The run loop of both modes. Returns how the procedure ended (SCR_END_*), or SCR_E_NOPROGRAM.
int Run(const std::string& name, bool headless) {
    ZQSSSAcb* sa = nullptr;
    SimAreas(nullptr, &sa);
    const int rc = ScrStart(SCR_START_CONSOLE, nullptr, name.c_str());
    if (rc < 0) return SCR_E_NOPROGRAM;
    {
        gSignal.store(0);
        ConsoleSignalScope signals(OnSignal);
        bool lastN = false;
        for (;;) {
            if (ScrEndReason() != SCR_END_NONE) break;
            if (gSignal.exchange(0)) {
                SimContinuousStop();
                if (headless) {
                    ScrRequestAbort();
                    break;
                }
            }
            const int req = sa->runRequest.load();
            if (req == SCR_REQ_ABORT) break;
            if (req == SCR_REQ_PAUSE) {
                int pause = SCR_REQ_PAUSE;
                sa->runRequest.compare_exchange_strong(pause, SCR_REQ_NONE);
                sa->stepState.store(SCR_STATE_PAUSED);
            }
            if (sa->stepState.load() == SCR_STATE_PAUSED) {
                if (headless) {
                    sa->stepState.store(SCR_STATE_RUN);
                } else {
                    Paused(*sa, lastN);
                    continue;
                }
            }
            if (ScrRunLine() < 0) break;
        }
    }
    if (sa->running.load()) {
        SimScriptLine(1, SimFormat("Stop  procedure [%s]", sa->progName).c_str());
        ScrAbort();
    }
    if (ScrEndReason() == SCR_END_NONE) ScrAbort();
    SimDisplayFlush(5000);
    return ScrEndReason();
}

}  // namespace

void ConsoleScenarioRequest() {
    SimName names[SIM_PROGRAMS];
    const int n = std::min(ScrPrograms(SIM_PROGRAMS, names), SIM_PROGRAMS);
    std::string text = "Select procedure ---\n";
    for (int i = 0; i < n; ++i) {
        text += SimFormat(" %2d:%-16s", i + 1, names[i].data());
        if (i % 5 == 4 || i + 1 == n) text += "\n";
    }
    Show(text);
    std::string line;
    if (!ConsoleAsk("Procedure#  : ", line)) return;
    const std::string t = Trim(line);
    char* end = nullptr;
    const long k = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || !end || *end != '\0' || k < 1 || k > n) return;
    ConsoleScenarioRun(names[k - 1].data());
}

void ConsoleScenarioRun(const std::string& name) {
    Run(name, false);
}

int ConsoleScenarioHeadless(const std::string& name) {
    ZQSSSAcb* sa = nullptr;
    SimAreas(nullptr, &sa);
    const int end = Run(name, true);
    int exitValue = 0;
    ScrEndReason(&exitValue);
    // A scenario cut at a limit ran without its end: the run is not the one written.
    if (ScrLoadCutLine() > 0 && (end == SCR_END_NORMAL || end == SCR_END_FAIL)) return CONSOLE_EXIT_SCRIPTERR;
    switch (end) {
        case SCR_E_NOPROGRAM:
            ConsoleError(
                SimFormat("Procedure [%s] not found in scenario [%s]\n", name.c_str(), sa ? sa->path : ""));
            return CONSOLE_EXIT_NOPROC;
        case SCR_END_NORMAL: {
            bool fail = true;
            const int errors = ScrErrorLines(&fail);
            if (errors > 0 && fail) {
                ConsoleError(
                    SimFormat("Procedure [%s] reached its end after %d error line%s of the scenario "
                              "(see above): exit %d. SET !EF=0 in the procedure lets such lines pass.",
                              name.c_str(), errors, errors == 1 ? "" : "s", CONSOLE_EXIT_SCRIPTERR));
                return CONSOLE_EXIT_SCRIPTERR;
            }
            return 0;
        }
        case SCR_END_FAIL:
            // EXIT n passes n on when it fits the values a script may choose.
            return exitValue >= CONSOLE_EXIT_FAILED && exitValue <= CONSOLE_EXIT_USER_MAX
                       ? exitValue
                       : CONSOLE_EXIT_FAILED;
        case SCR_END_ERROR:
            return CONSOLE_EXIT_SCRIPTERR;
        default:
            return CONSOLE_EXIT_ABORTED;
    }
}

void ConsoleTokenTest() {
    for (;;) {
        std::string line;
        if (!ConsoleAsk("str:", line)) return;
        if (!line.empty() && line[0] == '.') return;
        const std::string tokens = ScrTokenize(line);
        std::string shown = tokens;
        for (char& c : shown)
            if (c == SCR_SEP) c = ' ';
        std::string text = "str=" + shown + ".\n";
        for (const std::string& f : ScrFields(tokens)) text += "sub=" + f + ".\n";
        Show(text);
    }
}

ConsoleSignalScope::ConsoleSignalScope(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
}

ConsoleSignalScope::~ConsoleSignalScope() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}
