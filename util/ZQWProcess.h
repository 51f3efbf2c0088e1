// Child programs started without a shell: the start with an argument vector (PATH search), a wait with
// a time-out, and a process-wide reaper for children nobody waits for any more.
//
// No shell ever sees the arguments: each one reaches the program as it is, so a text from outside
// (a peer's value, an operator's line) can never add a command, a redirection or an option. The child
// gets /dev/null as its standard input (it never competes with a console for the operator's lines),
// keeps standard output and error, has every other descriptor closed, and starts with the default
// handling of SIGINT, SIGTERM and SIGPIPE and an empty signal mask.
//
// Threads: any thread may start and wait. The reaper is one thread, started at its first use and
// joined at process exit; it waits on the children's process descriptors (pidfd) and a wake-up
// descriptor, never polling on a timer. Children still running at exit are left to the system.
//
// Errors: negative result codes of ZQWResult.h (the mapped errno of the failed call); E_TIMEDOUT when
// a wait runs out while the child still runs.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

// Initialises the spawn attributes every child of ours starts with: an empty signal mask and the
// default handling of SIGINT, SIGTERM and SIGPIPE (whatever this process blocks or ignores). The
// caller destroys them after the spawn.
void ProcSpawnAttributes(posix_spawnattr_t* attributes);

// Starts argv[0] (searched in PATH when it has no '/') with argv as its arguments. 0 and *pid, or a
// negative code (E_INVAL for an empty vector, E_NOENT for a program that is not found).
int ProcSpawn(const std::vector<std::string>& argv, int* pid);

// What a child started by ProcSpawnIo gets besides the rules above: descriptors of the caller for its
// standard input and output (-1: /dev/null as input, our output kept), standard error joined to its
// output, and NAME=VALUE entries that are added to (or replace in) our environment.
struct ProcIo {
    int in = -1;
    int out = -1;
    bool errToOut = false;
    std::vector<std::string> env;
};
int ProcSpawnIo(const std::vector<std::string>& argv, const ProcIo& io, int* pid);

// The exit status of a wait status: the exit code, or 128 + the signal number (-1 otherwise).
int ProcExitStatus(int waitStatus);

// Waits up to timeoutMs (negative: without limit) for child pid to end and reaps it. 0 with
// *exitStatus (the exit code, or 128 + the signal number); E_TIMEDOUT when it still runs.
int ProcWait(int pid, int timeoutMs, int* exitStatus = nullptr);

// Hands a child to the reaper, which reaps it when it ends.
void ProcReapLater(int pid);
