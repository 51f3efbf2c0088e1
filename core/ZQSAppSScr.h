// ZQSAppSScr: the scenario engine. It loads a scenario file (".ssl") into the scenario area
// (ZQSSSAcb), lists its programs, starts one of them and runs it one statement at a time: variables
// and system variables, SET and the output statements, conditions, blocks, loops, labels, functions,
// and the communication statements that meet received messages through the reserve table and the
// hand-over of the receive handler.
//
// Data model: the script lives in the scenario area as a text of stored lines (each its text, LF and
// a zero) with a table of line offsets. A logical line is one or more stored lines joined by a final
// backslash, without its comment; it is tokenized into fields separated by SCR_SEP. There is no
// syntax tree: statements move the next-line position, and blocks are found by scanning forward.
//
// Threads and ownership:
//   - One front-end thread runs the engine: ScrStart, ScrStep (windowed front end) or ScrRunLine and
//     ScrExecText (the console's runner), ScrAbort. Only that thread moves the read position, the
//     stacks and the step state.
//   - Any thread may call ScrRequestAbort, ScrGetVariables and ScrSetVariable. The variables and the
//     texts of !CD and !MN are read and written under the script lock, which is never held while a
//     statement waits.
//   - ScrSignalPause only stores into an atomic word and may be called from a signal handler.
//   - The receive handler of the core (API receive-callback thread) writes the received-message slot
//     and the held code; the engine writes the taken code and releases (ZQSAppS.h).
//   - The core calls ScrLoad, ScrReset, ScrPrograms and ScrRequestAbort through the hooks that
//     ScrInstall sets (SimSetScenarioHooks).
//
// Waiting: every wait of a statement (WAIT, SLEEP, EXEC, the pause after an error text, the statement
// pause !TS) waits on the hand-over condition with a time-out; an abort request wakes it at once, a
// pause request set from a signal handler is seen within INTER0 ms (WAIT, EXEC) or a second (SLEEP).
//
// Errors: operations return 0 or a positive count, or a negative result code; statements report their
// failures as display lines and through the error word !ER. Nothing in the engine writes to a console:
// lines go through the core's display path, operator input comes from the input hook (ScrSetInput).
//
// Validated input: the scenario file and every value typed or received are untrusted. The loader
// bounds line length, line count and text size; every variable index, stack depth, element index and
// copy into a fixed field is checked; arithmetic has no undefined cases (see ScrSet in the sources).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSAppS.h"

// Field separator of tokenized lines.
constexpr char SCR_SEP = '\xFF';
constexpr int SCR_LINE_MAX = 4095;  // a physical line and a logical line, in bytes

// ScrStart flags and results.
constexpr int SCR_START_STEP = 0x00001;     // start single-stepping (the result is then 1)
constexpr int SCR_START_CONSOLE = 0x10000;  // started by the console (its runner handles signals)
constexpr int SCR_E_NOPROGRAM = -2;         // no program of that name: nothing started

// ScrStep flags and results.
constexpr int SCR_STEP_SINGLE = 0x0001;
constexpr int SCR_STEP_ENDED = -1;  // program ended, aborted or out of text
constexpr int SCR_STEP_GO = 0;
constexpr int SCR_STEP_PAUSED = 1;
constexpr int SCR_STEP_QUIET = 2;  // go on; the statement trace is off

// Run request and step state values (ZQSSSAcb::runRequest, ZQSSSAcb::stepState).
constexpr int SCR_REQ_NONE = 0;
constexpr int SCR_REQ_PAUSE = 1;
constexpr int SCR_REQ_ABORT = 2;
constexpr int SCR_STATE_RUN = 0;
constexpr int SCR_STATE_PAUSED = 1;
constexpr int SCR_STATE_ONE = 2;  // execute one statement, then pause

// How the last program ended (ScrEndReason).
constexpr int SCR_END_NONE = 0;    // not ended (or never started)
constexpr int SCR_END_NORMAL = 1;  // END, EXIT, the next PROG line or the end of the text
constexpr int SCR_END_FAIL = 2;    // EXIT with a nonzero value
constexpr int SCR_END_ABORT = 3;   // abort request (operator, signal, stop of the simulation)
constexpr int SCR_END_ERROR = 4;   // a missing ENDIF, ENDWHILE or label ended it

// ---- installation, loading, program table -----------------------------------------------------------

// Installs the engine's hooks in the simulator core (load, reset, program list, abort request).
void ScrInstall();

// Loads the file named by the area's path. 0; -1 no path; -2 the file cannot be opened; -12 memory.
int ScrLoad();
// Loads a scenario text into an area (the file reader's second half; also for tools and fuzzing).
// Keeps path, directory and !TW, clears everything else. 0 or -12.
int ScrLoadText(ZQSSSAcb& sa, std::string_view text);
// The line of the scenario file where the last load stopped because the file is over a limit
// (SIM_SCRIPT_LINES lines, SIM_SCRIPT_TEXT bytes), or 0 when it was loaded whole. The load shows it as
// a line; a headless run of such a scenario ends with the scenario-error exit value.
int ScrLoadCutLine();
// Step state 0, program not running, abort requested, files closed, buffers freed.
int ScrReset();
// Names of the PROG/PROGRAM statements, in file order, case as written. Their number.
int ScrPrograms(int capacity, SimName* names);

// One program or function of a loaded text (zqstool).
struct ScrUnit {
    bool function = false;
    std::string name;
    int line = 0;  // line number of its PROG or FUNC statement
};
int ScrUnits(const ZQSSSAcb& sa, std::vector<ScrUnit>& out);

// A finding of the offline check: line number (0: the file) and reason.
struct ScrLintNote {
    int line = 0;
    std::string reason;
};
// Checks a loaded text for what a run would trip over. The number of notes.
int ScrLint(const ZQSSSAcb& sa, std::vector<ScrLintNote>& notes);
// Checks the communication statements of a loaded text against loaded definitions: SEND names and
// item=value items, RECV codes and var=item items, RESV/CANCEL/RELS codes (fields that hold a
// variable, wildcards, S9Fx and SxF0 are left out). Appends to `notes`; the number appended.
int ScrLintDefinitions(const ZQSSSAcb& sa, const MDTable& md, std::vector<ScrLintNote>& notes);

// ---- running ----------------------------------------------------------------------------------------

// Positions program `name` (compared in upper case). 0, or 1 when SCR_START_STEP was given;
// SCR_E_NOPROGRAM when the text has no such program; -1 nothing loaded.
int ScrStart(int flags, ZQSSInfo* info, const char* name);
// Executes one statement (see SCR_STEP_*).
int ScrStep(int flags, ZQSSInfo* info);
// Shows "%4d: abort program [%s]" when a program runs, stops it and requests abort.
int ScrAbort();
// Requests abort (any thread); wakes a waiting statement.
int ScrRequestAbort();
// Requests a pause; only stores into an atomic word (safe in a signal handler).
void ScrSignalPause();
// How the last started program ended (SCR_END_*); *exitValue the value given to its EXIT.
int ScrEndReason(int* exitValue = nullptr);
// The error texts the last started program showed (unknown statements, missing labels or functions,
// messages or items the definitions do not have, build failures; not a send the link refused), and
// in *failRun whether they fail a headless run (the system variable !EF, 1 unless the program set 0).
int ScrErrorLines(bool* failRun = nullptr);

// The console's runner: reads the next logical line and dispatches it whatever it holds (labels pass
// silently, unknown words are reported). The dispatcher's result: 0 a statement ran, 1 nothing ran,
// -1 the program ended or the text ended (the end of the text ends it normally but leaves it marked
// running: the runner then shows "Stop  procedure" and aborts it).
int ScrRunLine();
// Reads ahead over the lines without a statement and leaves the position at the next statement. The
// skipped physical lines' numbers go to `skipped`; the result is the statement's line number, or -1
// when the text ended.
int ScrSkipToStatement(std::vector<int>* skipped);
// The stored text of physical line `line` (from 1), "" outside the text.
std::string ScrLineText(int line);
// Tokenizes a line typed by the operator and executes it as a statement of the running program.
int ScrExecText(std::string_view text);

// Operator input for "!<<" (prompt without line end; false at the end of the input). Null: none, and
// "!<<" leaves its target unchanged.
using ScrInputFn = bool (*)(const char* prompt, std::string& line);
void ScrSetInput(ScrInputFn fn);

// Bounds for tests and fuzzing: every wait of a statement lasts at most waitMs (-1: as written), EXEC
// starts nothing when exec is false.
struct ScrLimits {
    int waitMs = -1;
    bool exec = true;
};
void ScrSetLimits(const ScrLimits& limits);

// ---- lexical rules ----------------------------------------------------------------------------------

// Rewrites a statement text into fields separated by SCR_SEP.
std::string ScrTokenize(std::string_view line);
// The fields of a tokenized text.
std::vector<std::string> ScrFields(std::string_view tokens);

// ---- values and variables ---------------------------------------------------------------------------

// Value rules of an operand (a leading sign multiplies the value).
std::string ScrStrValue(std::string_view operand);
std::int64_t ScrIntValue(std::string_view operand);
double ScrRealValue(std::string_view operand);
// Variable substitution, the result cut to size - 1 bytes.
std::string ScrSubstitute(std::string_view text, std::size_t size = SIM_LINE_MAX);
// Condition of IF, ELSEIF and WHILE.
bool ScrCondition(std::string_view cond);

// Unset markers.
constexpr std::int64_t SCR_INT_UNSET = INT64_MIN;
constexpr double SCR_REAL_UNSET = -1e308;

// A copy of the variables for a data view.
struct ScrVariables {
    char str[SIM_VARS][SIM_STRVAR] = {};
    std::int64_t integer[SIM_VARS] = {};
    double real[SIM_VARS] = {};
    char cd[SIM_NAMESZ] = {};  // !CD
    char mn[SIM_NAMESZ] = {};  // !MN
    int dv = 0, sc = 0, fc = 0, sf = 0, er = 0, sd = 0, xd = 0, dx = -1, erLast = 0;
    std::uint32_t sx = 0;
};
int ScrGetVariables(ScrVariables* out);
// kind 0 string, 1 integer, 2 real; index 0-99; the value as text (integer and real by the value
// rules of a literal). 0; -22 bad kind or index (ignored).
int ScrSetVariable(int kind, int index, const char* value);
