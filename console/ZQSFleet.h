// ZQSFleet: pelkara-fleet, N listening equipment simulators from one section of an operating-condition
// file, each its own pelkara-console process, supervised together.
//
// Instances: instance k (0 .. N-1) listens on base port + k with device id base device + k. The fleet
// writes each instance its own .ini file beside its log (LOGDIR/SECTION-k.ini): the user's file with
// the placeholders ${PELKARA_INSTANCE} (k), ${PELKARA_PORT}, ${PELKARA_DEVID} and ${PELKARA_MODEL}
// (the --model pattern with {n} replaced by k, absolute) replaced wherever they stand, so the template
// section says PORT = ${PELKARA_PORT}, DEVID = ${PELKARA_DEVID}, and any key that names a model file
// per instance says ${PELKARA_MODEL}; and at the end of each section the library's file paths
// (MDMSSG, TRCDIR, QUEDIR) made absolute from the user's folder. The same names are in the child's
// environment, and the scenario gets them as variables set before it runs (+v of the console): %90 instance,
// %91 port, %92 device id, $90 model file.
//
// Supervision: a child that ends by itself other than with 0 is started again after a back-off
// (1 s doubling to 30 s; a run of 30 s or more starts the back-off anew), and the restarts are
// counted. Each child's standard output and error go through a pipe to the fleet, which appends
// them to its log file (LOGDIR/SECTION-k.log) and reads the display lines for the status: selected
// (the last "Selected"/"Separated"/"Not connected" line), messages (lines of '<' and '>'), errors.
// Listening is read from the kernel's socket table (/proc/net/tcp, tcp6), not by connecting, so an
// HSMS-SS equipment is never disturbed by its supervisor.
//
// Stop: SIGINT or SIGTERM sends SIGTERM to every child (each sends Separate when selected and ends);
// children not ended after 15 s, or at a second signal, are killed.
//
// Threads: one (the caller's). Signals arrive through a signalfd; children's output, their ends and
// the status refresh are all waited for in one poll().
//
// Errors: FleetMain returns 0 when every instance ended cleanly (ended by the stop with the console's
// own answer to it, or by itself with 0) and none failed on the way; 1 otherwise (the summary names
// the instances); 2 for bad arguments or a refused set-up (the reason on standard error: a missing
// file or section, a template that gives every instance the same port or the same queue and trace
// files, ports beyond 65535 or already in use, N beyond the open-file limit, a missing model file).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ZQSLib.h"

constexpr int FLEET_EXIT_CLEAN = 0;
constexpr int FLEET_EXIT_UNCLEAN = 1;
constexpr int FLEET_EXIT_REFUSED = 2;
constexpr int FLEET_MAX_INSTANCES = 4096;

struct FleetSettings {
    int count = 0;                      // -n
    std::string ini;                    // -i
    std::string section;                // -s
    int basePort = 0;                   // -p
    int baseDevice = 1;                 // -d
    std::string ssl;                    // +s
    std::string program;                // +r
    std::string model;                  // --model: a file name pattern, {n} = instance number
    std::string logDir = "fleet-logs";  // --logs
    std::string console;                // --console ("" : pelkara-console beside this program, or PATH)
    int statusEvery = 10;               // --status S: a status line every S seconds when not on a terminal
    std::vector<std::string> extra;     // after --: further console arguments
    // Set by the checks.
    std::string side = "+e";  // +e or +h, from SECSMODE of the template
    std::string iniText;      // the user's .ini file
    std::string iniDir;       // its folder (relative names are taken from there)
    std::vector<std::pair<std::string, LibConfig>> sectionPaths;  // each section's files, as read
};

// The .ini text of instance k (s.iniText with the placeholders replaced and each section of
// s.sectionPaths given its absolute file paths at its end). Any text is taken; nothing is read.
std::string FleetInstanceText(const FleetSettings& s, int k);

// The whole program (argv[0] is the program). Returns the exit value.
int FleetMain(int argc, const char* const* argv);
