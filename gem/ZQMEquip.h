// ZQMEquip: a GEM (SEMI E30) equipment run from a model (ZQMModel.h). It keeps the communication
// and control state machines, the variables and constants, the reports defined and linked by the host,
// the enabled events and alarms, and answers the standard GEM primaries; it builds the S6F11, S5F1,
// S1F13, S1F1 and S10F1 that the equipment sends. The simulator core feeds it the received messages
// and the link events and sends what it gives back; the scenario engine drives it with statements and
// serves its remote commands and timers (GemEquipTakeWork).
//
// State models:
//   communication  DISABLED | NOT COMMUNICATING (WAIT CRA, WAIT DELAY) | COMMUNICATING. Enabled with a
//                  selected link, the equipment sends S1F13 (WAIT CRA); S1F14 with COMMACK 0, or an
//                  S1F13 of the host (answered COMMACK 0), makes it COMMUNICATING; a refusal or the
//                  reply time-out waits EstablishCommunicationsTimeout seconds (WAIT DELAY) and sends
//                  again. A lost link goes back to WAIT CRA.
//   control        EQUIPMENT OFF-LINE, ATTEMPT ON-LINE, HOST OFF-LINE, ON-LINE LOCAL, ON-LINE REMOTE.
//                  S1F17 (ONLACK 0 from HOST OFF-LINE, 1 from EQUIPMENT OFF-LINE, 2 when on-line),
//                  S1F15 (OFLACK 0, to HOST OFF-LINE), the operator's switches (GemEquipControl).
//   Each transition raises its standard event when the model defines it (EquipmentOffLine,
//   HostOffLine, ControlStateLocal, ControlStateRemote); an event of a transition to off-line is
//   raised while still on-line. Off-line every primary but S1F13 and S1F17 is answered SxF0; not
//   communicating every primary but S1F13.
//
// Ownership and threads: a GemEquip is created by GemEquipOpen and freed by GemEquipClose, which joins
// its one thread (the WAIT DELAY clock). Any thread may call the other operations: the core's receive
// thread (GemEquipAnswer, GemEquipReplied, GemEquipSecondary, GemEquipLink), the scenario thread
// (statements, GemEquipTakeWork), the console (requests). One mutex guards the state; it is never
// held while sending or while waiting for the scenario. What the equipment sends goes through an
// outbox, sent in order by whichever thread put it there (one sender at a time). While a received
// primary is being answered the outbox is held, so that the reply goes out before the events and
// alarms the primary caused (a remote command's function included); GemEquipReplied lets it go.
//
// Errors: operations return 0 or a positive value, or a negative code of ZQWResult.h (E_NOENT unknown
// id or name, E_INVAL a value that does not fit, E_BADF closed). GemEquipAnswer gives a reply length
// or one of the GEM_REPLY_* decisions (the same numbers as the core's reply decisions).
//
// Validated input: every received body is decoded with ZQMItem's bounds; every list shape, count,
// format and id is checked before use: a wrong shape gets the message's error code where it has one,
// else S9F7; unknown ids get their E30 codes or zero-length items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZQMModel.h"

// GemEquipAnswer decisions besides a reply length n >= 0 (the core's reply-decision numbers).
constexpr int GEM_REPLY_PASS = -1;     // not the model's: the definitions answer
constexpr int GEM_REPLY_ABORT = -900;  // SxF0
constexpr int GEM_REPLY_S9F7 = -907;   // S9F7 illegal data
constexpr int GEM_REPLY_NONE = -1000;  // nothing is sent

// Communication states.
constexpr int GEM_COMM_DISABLED = 0;
constexpr int GEM_COMM_WAITCRA = 1;
constexpr int GEM_COMM_WAITDELAY = 2;
constexpr int GEM_COMM_COMMUNICATING = 3;
const char* GemCommName(int state);

// Link events (GemEquipLink).
constexpr int GEM_LINK_UP = 1;       // selected (HSMS) or line open (SECS-I)
constexpr int GEM_LINK_DOWN = 2;     // disconnected, separated
constexpr int GEM_LINK_TIMEOUT = 3;  // the reply time-out of a primary the equipment sent

// How long a received remote command waits for the scenario function that decides its HCACK.
constexpr int GEM_COMMAND_WAIT_MS = 10000;
constexpr int GEM_REPORTS_MAX = 1000;  // reports the host may define
constexpr int GEM_TIMERS_MAX = 256;    // pending scenario timers

// HCACK codes (S2F42).
constexpr int GEM_HCACK_OK = 0;
constexpr int GEM_HCACK_NOCMD = 1;
constexpr int GEM_HCACK_NOTNOW = 2;
constexpr int GEM_HCACK_BADPARAM = 3;
constexpr int GEM_HCACK_LATER = 4;

// What the equipment needs from the simulator.
struct GemEquipIo {
    void* arg = nullptr;
    // Sends a primary: SF code with the W-bit when a reply is expected, the body, and the line that
    // names what it carries ("" none), shown after the message's own line. 0 or a negative code.
    int (*send)(void* arg, int sfw, const std::uint8_t* body, int len, const std::string& note) = nullptr;
    // A line for the operator.
    void (*line)(void* arg, const std::string& text) = nullptr;
    // Whether a scenario program runs that may serve remote commands (null: none).
    bool (*serving)(void* arg) = nullptr;
};

struct GemEquip;

// Creates the runtime from a model (copied) and starts its clock thread. Null when the thread cannot
// be started.
GemEquip* GemEquipOpen(const GemModel& model, const GemEquipIo& io);
// Stops sending and joins the clock thread; the object stays usable for reads (GemEquipHalt) until
// GemEquipClose frees it.
void GemEquipHalt(GemEquip* g);
void GemEquipClose(GemEquip* g);

// Received messages and link events (the core's receive thread).
// Answers a primary with W-bit: the reply body in `reply` and its length, or GEM_REPLY_*. Unless the
// result is GEM_REPLY_PASS, the outbox is held until GemEquipReplied.
int GemEquipAnswer(GemEquip* g, int sf, const std::uint8_t* body, int len, std::vector<std::uint8_t>& reply);
void GemEquipReplied(GemEquip* g);
// A received secondary (S1F14, S1F2, SxF0 of what the equipment sent).
void GemEquipSecondary(GemEquip* g, int sf, const std::uint8_t* body, int len);
// GEM_LINK_*; sf: the primary that timed out (GEM_LINK_TIMEOUT).
void GemEquipLink(GemEquip* g, int event, int sf);

// Driving the equipment (scenario statements, console requests). Ids are given as the model writes
// them (a name or an id).
int GemEquipRaise(GemEquip* g, std::string_view event);
int GemEquipAlarm(GemEquip* g, std::string_view alarm, bool set);
// Sets a variable or constant from text (numbers or text by its format). why: what is wrong.
int GemEquipSet(GemEquip* g, std::string_view var, std::string_view text, std::string* why = nullptr);
// The value of a variable or constant as text.
int GemEquipGet(GemEquip* g, std::string_view var, std::string& text);
// Operator switches: OFFLINE (EQUIPMENT OFF-LINE), ONLINE (ATTEMPT ON-LINE, S1F1), LOCAL, REMOTE
// (the ON-LINE substate; off-line they choose the substate of the next on-line), ENABLE, DISABLE
// (communication). E_INVAL for another word.
int GemEquipControl(GemEquip* g, std::string_view what);
// S10F1 with the terminal text.
int GemEquipTerminal(GemEquip* g, std::string_view text);

// Work of the scenario: a remote command the host sent, or a timer that fell due.
struct GemWork {
    bool command = false;             // false: a timer
    std::string function;             // scenario function to run
    std::string name;                 // RCMD (command) or function (timer)
    std::vector<std::string> names;   // parameter names, in the model's order
    std::vector<std::string> values;  // their values as text ("" when not given)
    std::uint64_t seq = 0;            // a command's number (0 for a timer)
};
// Waits up to waitMs for work; 1 with the work, 0 none. The work runs until GemEquipWorkDone; a
// command's HCACK is the last GemEquipAck (0 when none was given).
int GemEquipTakeWork(GemEquip* g, GemWork& work, int waitMs);
void GemEquipAck(GemEquip* g, int hcack);
void GemEquipWorkDone(GemEquip* g);
// Whether work was taken and is not done yet.
bool GemEquipWorking(GemEquip* g);
// Timers: run `function` after ms (GemEquipTakeWork hands it out); cancel every timer of a function.
int GemEquipAfter(GemEquip* g, int ms, std::string_view function);
int GemEquipCancel(GemEquip* g, std::string_view function);

// State for the operator and tests.
int GemEquipControlState(GemEquip* g);
int GemEquipCommState(GemEquip* g);
// Lines of the GEM state (communication and control state, enabled events, reports and links, set
// and enabled alarms) and of the variables and constants with their values.
std::vector<std::string> GemEquipStateLines(GemEquip* g);
std::vector<std::string> GemEquipVarLines(GemEquip* g);
// The model the runtime was made from.
const GemModel& GemEquipModel(const GemEquip* g);
