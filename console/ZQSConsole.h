// ZQSConsole: the console front end of the simulator core (ZQSAppS.h). Command-line options and
// presets, the usage text, the type prompt, the request menu and the help menu, message selection with
// item editing, header editing for the communication test, statistics requests, raw control messages
// and the restart request, and the scenario requests (ZQSConsoleScr.cpp: the runner of request 21 with
// its pause prompt, the headless run of +r, the tokenizer test of request 98). It reads the operator's
// lines from an input stream and writes everything, prompts and the simulator's display lines, to one
// output (standard output unless set otherwise).
//
// Threads: the front end runs on the caller's thread (the console main thread); it starts one
// simulation at a time and stops it before it returns. The simulator's display thread calls the display
// and extended trace callbacks of this module; they and the prompts write under one output lock, and a
// prompt first lets the display queue drain (SimDisplayFlush), so lines shown before a request stand
// before its prompt. The item editor runs on the console thread inside SimSendMessage.
//
// Errors: ConsoleMain returns the program's exit value: 0 after request 0 (or the end of the input,
// --help, --version), 2 after the usage text, and the start's result plus 10 when a start fails (9 for
// a host/equipment mismatch), with the line that names the file, section or key after the start's
// text; CONSOLE_EXIT_LIBRARY when the library stopped by itself, 128 + the signal after an interrupt
// or termination (both stop the simulation first, as request 0 does); a headless run (+r) returns how
// its procedure ended (CONSOLE_EXIT_*). Requests report their failures as text lines and the console
// goes on.
//
// Validated input: every number typed is read with automatic radix and held to the range of its field
// (device id and system-bytes halves 16 bits, stream 7 bits plus W-bit, message length XMSGSIZE, chunk
// size 16 bits, status 0-255); message numbers are checked against the list shown; item values are
// converted element by element into the item's element size; lines are bounded by the stream reader.
#pragma once

#include <signal.h>

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

// Option words of the presets and the default (SIM_OPT_* bits of ZQSAppS.h).
constexpr int CONSOLE_OPTS_DEFAULT = 0x008001;  // host, message direction check
constexpr int CONSOLE_OPTS_EQUIP = 0x008A06;    // preset e: verbose, list, auto reply, connect, check
constexpr int CONSOLE_OPTS_HOST = 0x008A05;     // preset h: verbose, list, auto reply, host, check
constexpr int CONSOLE_EXIT_USAGE = 2;           // -h (and an argument the console does not know)
constexpr int CONSOLE_SECTION_MAX = 31;         // -s: characters kept
constexpr int CONSOLE_LINE_MAX = 4095;          // an input line is cut to this many bytes
constexpr int CONSOLE_PARSE_DONE = -1;          // ConsoleParse: --help or --version answered, end with 0

// Exit values of a headless run (+r), besides 0 (the procedure reached its end) and the start's
// result plus 10 (a start that failed).
constexpr int CONSOLE_EXIT_FAILED = 1;     // the procedure ended with EXIT and a nonzero value
constexpr int CONSOLE_EXIT_NOPROC = 3;     // the scenario has no procedure of that name
constexpr int CONSOLE_EXIT_ABORTED = 4;    // interrupt or termination signal, or the simulation stopped
constexpr int CONSOLE_EXIT_SCRIPTERR = 5;  // a missing ENDIF, ENDWHILE or label stopped it
// Exit value of an interactive run whose communication library stopped by itself (a listen or line
// open that failed for good); an interrupt or termination signal gives 128 + its number.
constexpr int CONSOLE_EXIT_LIBRARY = 6;

struct ConsoleSettings {
    std::string program;  // program name ("zqss" suppresses the start and stop lines)
    int options = CONSOLE_OPTS_DEFAULT;
    std::string ini;           // operating-condition file
    std::string sml;           // message definition file ("" : MDMSSG of the operating-condition file)
    std::string ssl;           // scenario file
    std::string section;       // "" : HOST or EQUIP by the host option
    int recvWait = 0;          // !TW in seconds
    bool typeFixed = false;    // e, h, +e or +h given: one run, no type prompt
    int restartWaitMs = 3000;  // request 95: longest wait for the stop before the new start
    std::string runProgram;    // +r: run this procedure once without prompts, then end
    std::vector<std::string> presets;  // +v: "$n=text", "%n=number", "&n=number", set at every start
};

// +v: the variable kind (0 string, 1 integer, 2 real) and index of a preset "$n=...", "%n=...",
// "&n=..." (n 0-99), and its value text. False for anything else.
bool ConsolePresetParse(const std::string& preset, int& kind, int& index, std::string& value);

// The program name of argv[0]: its base name without an extension.
std::string ConsoleProgramName(const char* argv0);
// Settings before the arguments: the program name, "%s.ini" and "%s.ssl" from it, the default options.
void ConsoleDefaults(ConsoleSettings& s, const std::string& program);
// Parses the arguments after the program name (argv[1..argc)). 0: run; CONSOLE_EXIT_USAGE: the
// usage text was printed (-h, an unknown argument, or an option without its value);
// CONSOLE_PARSE_DONE: --help or --version was answered.
int ConsoleParse(int argc, const char* const* argv, ConsoleSettings& s);

// Output of the console (default stdout). Lines of the simulator end in LF here (their CR is dropped).
void ConsoleSetOutput(std::FILE* out);
// Writes text to the output under the output lock and flushes it.
void ConsolePrint(const std::string& text);
// The descriptor behind the input stream `in` (standard input: 0), so that waiting for the operator
// can be cut short by an interrupt, a termination signal or the library's own end. Without it the
// input is read as it comes.
void ConsoleSetInputFd(std::istream& in, int fd);
// Echo of every line read (for an input that is no terminal, so that a transcript shows the answers).
void ConsoleSetEcho(bool on);
// Shows what the simulator has shown so far, then the prompt, and reads the operator's line from the
// running simulation's input. False at the end of the input (or when no simulation runs).
bool ConsoleAsk(const std::string& prompt, std::string& line);

// The interrupt and termination handlers of one scope (a scenario run, a simulation waiting for its
// operator); the earlier ones come back at its end (ZQSConsoleScr.cpp).
class ConsoleSignalScope {
  public:
    explicit ConsoleSignalScope(void (*handler)(int));
    ~ConsoleSignalScope();
    ConsoleSignalScope(const ConsoleSignalScope&) = delete;
    ConsoleSignalScope& operator=(const ConsoleSignalScope&) = delete;

  private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// Scenario requests (ZQSConsoleScr.cpp), on the console thread while a simulation runs.
// Request 21: the procedure list, the choice, and the run with its pause prompt.
void ConsoleScenarioRequest();
// Runs procedure `name` interactively (pause prompt on an interrupt, PAUSE or a single step).
void ConsoleScenarioRun(const std::string& name);
// +r: runs procedure `name` once without prompts; the exit value (CONSOLE_EXIT_*, 0 done).
int ConsoleScenarioHeadless(const std::string& name);
// Request 98: the tokenizer test.
void ConsoleTokenTest();

// The first line of the program, and the usage text with the settings in force.
void ConsoleBanner(const ConsoleSettings& s);
void ConsoleUsage(const ConsoleSettings& s);

// The request menu and the help menu for a link of SECSMODE `secsmode` (HSMS / SECS-I, passive /
// active, HSMS-GS), with the settings in force.
std::vector<std::string> ConsoleMenuLines(int secsmode);
std::vector<std::string> ConsoleHelpLines(int secsmode, const ConsoleSettings& s);

// One console simulation with option word `options` (SIM_OPT_CONSOLE is added): start, request loop
// (or the headless run of s.runProgram), stop. The scenario engine is whatever the core's hooks name
// (ConsoleMain installs it with ScrInstall). 0 after request 0 or the end of the input; the start's
// result plus 10 when a start (also the one of request 95) fails; a headless run's CONSOLE_EXIT_*.
int ConsoleSimulation(const ConsoleSettings& s, int options, std::istream& in);
// The main loop: the type prompt unless the type is fixed, then console simulations.
int ConsoleRun(const ConsoleSettings& s, std::istream& in);
// The whole program: the scenario engine, banner, arguments, main loop. Returns the exit value.
int ConsoleMain(int argc, const char* const* argv, std::istream& in);
