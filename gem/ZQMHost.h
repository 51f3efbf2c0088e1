// ZQMHost: a GEM (SEMI E30) host run from a model (ZQMModel.h): the same file an equipment runs from,
// read as what the host expects of its equipment. When the link comes up (and the model's HOSTSTART is
// SETUP) it sets the equipment up: S1F13 (establish communications), S1F17 (on-line), S2F33 (delete
// every report, then define the model's reports), S2F35 (link them to their events), S2F37 (enable
// the model's events), S5F3 (enable the model's alarms). Each acknowledgement is checked and shown by
// name; the first refusal stops the setup with a line that names the step and the code. It answers
// what an equipment sends: S6F11 (ACKC6 0) and S5F1 (ACKC5 0), shown decoded by name and counted and
// kept for the scenario's waits; S1F13 (COMMACK 0), S1F1, S10F1/S10F3 (ACKC10 0, the text shown).
// Scenario statements use the transactions below: remote commands, variable and constant requests,
// constant writes, on-line and off-line.
//
// Reports: the model's REPORT declarations; a model without them gets one report per event that names
// data variables (dv=), with the event's id as its RPTID.
//
// Ownership and threads: GemHostOpen creates the host and its one setup thread; GemHostClose halts
// and joins it and frees the host. The core's receive thread calls GemHostAnswer, GemHostSecondary
// and GemHostLink and never waits in them. Transactions (GemHostSetup, GemHostCommand, ...) may be
// called from any other thread (the setup thread, the scenario thread): one transaction is on the wire
// at a time (txMu), its reply is matched by its stream and function (or SxF0) and handed over by the
// receive thread; the reply time-out is the library's T3 (GemHostLink), a lost link or a halt ends
// the wait at once. One mutex guards the state; it is never held while sending. A wait polls the
// caller's stop predicate every GEM_HOST_SLICE_MS so that a scenario abort is seen at once.
//
// Errors: transactions return the acknowledgement code (>= 0) or a negative code of ZQWResult.h:
// E_TIMEDOUT (no reply in T3 or in the wait given), E_PROTO (an SxF0 or a reply of the wrong shape),
// E_NETDOWN (the link went down), E_NOENT (a name the model does not know), E_INVAL (a value that does
// not fit its format), E_INTR (stopped by the caller), E_BADF (halted).
//
// Validated input: every received body is decoded with ZQMItem's bounds and its shape checked before
// use; a wrong shape gets S9F7; ids the model does not know are shown by their value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ZQMEquip.h"
#include "ZQMModel.h"

constexpr int GEM_HOST_SLICE_MS = 100;         // a wait looks at its stop predicate this often
constexpr int GEM_HOST_REPLY_MS = 180000;      // a reply waits at most this long when T3 never fires
constexpr int GEM_HOST_KEEP = 1000;            // received events and alarms kept for the waits
constexpr int GEM_HOST_SETUP_WAIT_MS = 30000;  // GEMSETUP's default wait

// Setup states.
constexpr int GEM_SETUP_IDLE = 0;     // no link yet, or HOSTSTART=NONE and not asked
constexpr int GEM_SETUP_RUNNING = 1;  // the steps are on the wire
constexpr int GEM_SETUP_DONE = 2;     // every step acknowledged
constexpr int GEM_SETUP_FAILED = 3;   // a step was refused or had no reply

struct GemHostIo {
    void* arg = nullptr;
    // Sends a primary (SF code with the W-bit): 0 or a negative code.
    int (*send)(void* arg, int sfw, const std::uint8_t* body, int len) = nullptr;
    // A line for the operator.
    void (*line)(void* arg, const std::string& text) = nullptr;
    // Puts the lines the receive thread holds (the reply's and the host's) before the thread that
    // waits for the reply goes on (null: lines go out at once).
    void (*flush)(void* arg) = nullptr;
};

// Whether a caller wants its wait to end (a scenario abort); empty: never.
using GemStop = std::function<bool()>;
// The display lines of a transaction's reply, shown by the receive thread right after the reply's own
// line (a pure function of the reply).
using GemDescribe = std::function<std::vector<std::string>(const GemItem& reply)>;

// One received event report: the event, its DATAID, and each value by the name of its variable.
struct GemHostValue {
    std::string name;  // the variable's name, or its VID as text when the report is not the host's
    std::string vid;   // the VID as text ("" when unknown)
    std::string text;  // the value as text
};
struct GemHostEvent {
    std::uint64_t seq = 0;
    std::string ceid;  // as text
    std::string name;  // the model's name ("" when the model does not know it)
    std::vector<GemHostValue> values;
    std::string line;  // "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=2013]"
};
struct GemHostAlarm {
    std::uint64_t seq = 0;
    std::string alid, name, text;
    int alcd = 0;
    bool set = false;
};

struct GemHost;

// Creates the host from a model (copied) and starts its setup thread; null when it cannot start.
GemHost* GemHostOpen(const GemModel& model, const GemHostIo& io);
// Stops sending, ends every wait and joins the setup thread; reads stay valid until GemHostClose.
void GemHostHalt(GemHost* h);
void GemHostClose(GemHost* h);

// The receive thread: a primary with W-bit (a reply length in `reply` or GEM_REPLY_*), a secondary,
// a link event (GEM_LINK_*, sf: the primary that timed out).
int GemHostAnswer(GemHost* h, int sf, const std::uint8_t* body, int len, std::vector<std::uint8_t>& reply);
void GemHostSecondary(GemHost* h, int sf, const std::uint8_t* body, int len);
void GemHostLink(GemHost* h, int event, int sf);

// One transaction: sends the primary sf with the W-bit (body null: header only) and waits for its
// reply. 0 with the reply's item (an empty body: an empty list), or a negative code.
int GemHostTransact(GemHost* h, int sf, const GemItem* body, GemItem& reply, const GemStop& stop = {},
                    const GemDescribe& describe = {});

// The setup (S1F13 ... S5F3). 0 when every step is acknowledged, the refusing code (> 0) of the step
// that stopped it, or a negative code.
int GemHostSetup(GemHost* h, const GemStop& stop = {});
// Waits up to waitMs for the setup of the link: the start's (HOSTSTART=SETUP) or, without it, runs
// the setup once the link is up. Same results as GemHostSetup; E_TIMEDOUT when it did not end.
int GemHostWaitSetup(GemHost* h, int waitMs, const GemStop& stop = {});
int GemHostSetupState(GemHost* h);

// COMMACK of S1F13, ONLACK of S1F17, OFLACK of S1F15.
int GemHostEstablish(GemHost* h, const GemStop& stop = {});
int GemHostOnline(GemHost* h, const GemStop& stop = {});
int GemHostOffline(GemHost* h, const GemStop& stop = {});
// S2F41: HCACK; cpacks: "NAME=CPACK" for each parameter the equipment refused. Parameter values are
// sent in the format the model gives them (A when the model does not name the parameter).
int GemHostCommand(GemHost* h, std::string_view rcmd, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, std::vector<std::string>* cpacks,
                   const GemStop& stop = {});
// S1F3 (SV, DV) or S2F13 (EC) for one variable by name or id: 0 with its value as text.
int GemHostRequest(GemHost* h, std::string_view var, std::string& text, const GemStop& stop = {});
// S2F15 with constants by name or id and their values: EAC.
int GemHostSetConstants(GemHost* h, const std::vector<std::string>& names,
                        const std::vector<std::string>& values, const GemStop& stop = {});
// S10F3 terminal text: ACKC10.
int GemHostTerminal(GemHost* h, std::string_view text, const GemStop& stop = {});

// Learns the equipment's model: S1F1 (MDLN, SOFTREV), S1F11 and S1F3 (status variables and their
// formats), S1F21 (data variables), S2F29 (constants with their ranges and defaults), S1F23 (events
// and the variables they report). `text` is a model file of what was learnt (formats the equipment
// does not show are marked for the user to check); counts: SV, DV, EC, CE. 0 or the negative code of
// the step that failed.
int GemHostLearn(GemHost* h, std::string& text, int counts[4], const GemStop& stop = {});

// Takes the oldest received event report (or alarm report) that was not taken yet and matches the
// event (name or id; "" any) or alarm and its state; waits up to waitMs. 1 taken, 0 none in time,
// E_NOENT a name the model does not know, E_INTR stopped, E_BADF halted.
int GemHostWaitEvent(GemHost* h, std::string_view event, int waitMs, GemHostEvent& out,
                     const GemStop& stop = {});
int GemHostWaitAlarm(GemHost* h, std::string_view alarm, bool set, int waitMs, GemHostAlarm& out,
                     const GemStop& stop = {});

// Decodes an S6F11 body against the model and the host's reports: false when it is no event report.
bool GemHostDecodeEvent(const GemModel& model, const std::vector<GemReport>& reports, const GemItem& body,
                        GemHostEvent& out);
// The reports the host defines: the model's, or one per event with dv=.
std::vector<GemReport> GemHostReports(const GemModel& model);
// The name of an acknowledgement code ("DRACK", 4 -> "VID does not exist").
std::string GemAckName(std::string_view ack, int code);

// State for the operator: setup, communication, control, counts of events and alarms.
std::vector<std::string> GemHostStateLines(GemHost* h);
const GemModel& GemHostModel(const GemHost* h);
