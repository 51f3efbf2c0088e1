// Process-level helpers of the support library: last system error, the multi-thread switch, a
// readiness wait and starting programs.
//
// The multi-thread switch is one process-wide atomic word, off at start; the communication library
// turns it on when it opens. While it is on, handle-table allocations run under their guard lock and
// log streams opened then serialise their lines (see ZQWTrace.h).
//
// SysRun hands the caller's command line to /bin/sh exactly once, through posix_spawn with the text
// as a separate argument: nothing is pasted into another command. Window show modes have no meaning
// on this platform and are ignored.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ZQWSleep.h"

// Absolute value of the calling thread's last system error (errno).
int SysLastError();
// This process's id without a system call each time (kept up to date across fork).
int SysProcessId();

// Sets the multi-thread mode with 0 or 1; any other value only reads it. Returns the mode in force.
int SysThreadMode(int mode);

// poll() that retries EINTR with the time left until its deadline (timeoutMs < 0: no limit). Returns the
// number of ready descriptors, 0 on expiry, or the mapped code of the system error.
int SysPoll(struct pollfd* fds, int count, std::int64_t timeoutMs);

// Modification time of a file in nanoseconds since 1970; 0 when it cannot be read.
std::int64_t SysFileTimeNs(const std::string& path);

// Reads the whole file `path` (at most `limit` bytes) into out. 0; E_NOENT when it cannot be opened,
// E_IO when a read failed (a folder, a broken device), E_NOMEM. out holds what was read in any case.
int SysReadFile(const std::string& path, std::string& out, std::size_t limit = SIZE_MAX);

// Why the file `path` cannot be read, in words for the user ("no such file", "this is a folder, not
// a file", "permission denied", ...); for a readable regular file, a sentence saying its content was
// not accepted.
std::string SysFileProblem(const std::string& path);

// SysRun mode bits.
constexpr int SYSRUN_NOWAIT = 0x0001;    // do not wait for the program to end
constexpr int SYSRUN_SHOWMASK = 0x3000;  // window show mode (hidden, minimised, maximised, normal): ignored

// Starts the shell command line `command`. A command ending in '&' (the '&' and blanks before it
// are removed) or mode bit SYSRUN_NOWAIT starts it in the background and returns at once; otherwise
// the call waits for the command to end and, when exitStatus is given, stores its exit status there
// (128 + signal number when it was killed). Returns 0, E_INVAL for an empty command, or the mapped
// system error when the shell cannot be started.
int SysRun(int mode, std::string_view command, int* exitStatus = nullptr);
