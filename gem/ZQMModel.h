// ZQMModel: the GEM model file and its loader. A model declares what a GEM (SEMI E30) equipment
// holds: status variables (SV), data variables (DV), equipment constants (EC), collection events
// (CE), alarms (ALARM), remote commands (RCMD) and the model settings (MODEL). The equipment runtime
// (ZQMEquip.h) answers the standard GEM messages from it; a host reads the same file as what it
// expects of its equipment.
//
// File format (docs/gem.md): one declaration a line, fields separated by blanks, values with blanks
// in double quotes, `#` or `//` starts a comment:
//     MODEL  key=value ...                       settings (MDLN, SOFTREV, CONTROL, ONLINE, ...)
//     SV     id name format [value=] [unit=]     status variable
//     DV     id name format [value=] [unit=]     data variable
//     EC     id name format min= max= default= [unit=]
//     CE     id name [dv=name-or-id,...]         collection event and the DVs it may report
//     ALARM  id name category= [set=CE] [clear=CE] [text=]
//     RCMD   name [function=] [param=NAME:FORMAT[:optional] ...]
//     REPORT id vars=name-or-id,... [events=name-or-id,...]   a report the host defines and links
// Ids are numbers (sent in the IDFORMAT format, U4 by default) or texts (in quotes, or any id that is
// no number: sent as A). Formats are SECS-II names: L, B, BOOLEAN, A, J, I1-I8, U1-U8, F4, F8; a text
// format may carry its largest length (A16); a list of one element format is written L/U4.
//
// Data model: GemModel is a plain value, filled once by the loader and then only read (the runtime
// copies what it changes). Names compare without regard to case.
//
// Threads: pure functions; a loaded model may be read from any thread.
//
// Errors: the loader collects findings (file, line, reason) and goes on; a model with findings is
// refused by the runtime's users (console start, zqstool gem --lint exits 1). The loader returns 0,
// E_NOENT when the file cannot be read, E_2BIG when it is larger than GEM_MODEL_MAX.
//
// Validated input: the file is untrusted: line length, number of lines and declarations are bounded,
// every number is checked against its format's range and every reference is resolved before use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ZQMItem.h"

constexpr int GEM_MODEL_MAX = 4 << 20;  // bytes of a model file
constexpr int GEM_MODEL_LINE = 4095;    // bytes of one line
constexpr int GEM_MODEL_DECLS = 20000;  // declarations of one model

// Variable kinds.
constexpr int GEM_SV = 1;
constexpr int GEM_DV = 2;
constexpr int GEM_EC = 3;

// Control states (E30), as the ControlState variable reports them.
constexpr int GEM_CONTROL_EQUIPOFFLINE = 1;
constexpr int GEM_CONTROL_ATTEMPTONLINE = 2;
constexpr int GEM_CONTROL_HOSTOFFLINE = 3;
constexpr int GEM_CONTROL_LOCAL = 4;
constexpr int GEM_CONTROL_REMOTE = 5;

struct GemVar {
    int kind = GEM_SV;
    GemItem id;
    std::string name;
    int form = 0;      // SECS-II format code
    int elemForm = 0;  // a List's element format (L/U4), 0 for none
    int maxLen = 0;    // a text format's largest length (0: any)
    std::string unit;
    GemItem value;  // initial value (EC: default)
    bool ranged = false;
    double min = 0, max = 0;  // EC range
    int line = 0;
};

struct GemEvent {
    GemItem id;
    std::string name;
    std::vector<int> dvs;  // indexes into GemModel::vars
    int line = 0;
};

struct GemAlarm {
    GemItem id;
    std::string name;
    std::string text;   // ALTX (at most 40 characters on the wire)
    int category = 0;   // ALCD bits 0-6
    int setEvent = -1;  // index into events, -1 none
    int clearEvent = -1;
    int line = 0;
};

struct GemParam {
    std::string name;
    int form = 0;
    bool optional = false;
};

struct GemCommand {
    std::string name;      // RCMD
    std::string function;  // scenario function that runs it
    std::vector<GemParam> params;
    int line = 0;
};

// A report a host defines (S2F33) and links to events (S2F35) at its start; the equipment ignores
// them (its reports are the ones its host defines).
struct GemReport {
    GemItem id;
    std::vector<int> vars;    // indexes into GemModel::vars
    std::vector<int> events;  // indexes into GemModel::events
    int line = 0;
};

struct GemModel {
    std::string path;
    std::string mdln = "PELKARA";
    std::string softrev = "1.0";
    int idForm = 054;  // MSSG_U4: format of numeric ids on the wire
    int initialControl = GEM_CONTROL_HOSTOFFLINE;
    int onlineControl = GEM_CONTROL_REMOTE;  // the ON-LINE substate S1F17 and the operator reach
    bool commEnabled = true;                 // communication state at start
    bool hostSetup = true;                   // HOSTSTART: a host sets the equipment up when the link is up
    std::vector<GemVar> vars;
    std::vector<GemEvent> events;
    std::vector<GemAlarm> alarms;
    std::vector<GemCommand> commands;
    std::vector<GemReport> reports;

    // Index of the item with that id (-1 none); of that name (case ignored), or of that id written as
    // text (a number or a name).
    int Var(const GemItem& id) const;
    int VarNamed(std::string_view nameOrId) const;
    int Event(const GemItem& id) const;
    int EventNamed(std::string_view nameOrId) const;
    int Alarm(const GemItem& id) const;
    int AlarmNamed(std::string_view nameOrId) const;
    int Command(std::string_view name) const;
};

// A finding: file, line (0: the file as a whole) and reason.
struct GemNote {
    std::string file;
    int line = 0;
    std::string reason;
};
// "file:line: reason".
std::string GemNoteText(const GemNote& note);

// Loads a model text (path only names it in findings). 0 (findings in notes), E_2BIG.
int GemModelLoadText(std::string_view text, const std::string& path, GemModel& out,
                     std::vector<GemNote>& notes);
// Reads and loads a model file. 0, E_NOENT, E_2BIG.
int GemModelLoadFile(const std::string& path, GemModel& out, std::vector<GemNote>& notes);

// An id as the model writes it: a number in the id format, or a text.
GemItem GemIdOf(const GemModel& model, std::string_view text);
// Names of the control states ("ON-LINE REMOTE").
const char* GemControlName(int state);
