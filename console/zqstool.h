// zqstool subcommands. Each takes the arguments from its own name on (argv[0] is the subcommand
// name), writes its results to standard output and its errors to standard error, and returns the
// exit code: 0 done, 1 failed, 2 usage error. "--help" anywhere among the arguments prints the usage
// text on standard output and returns 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

int ZqsToolConfig(int argc, char** argv);  // zqstool_config.cpp: configuration dump
int ZqsToolErrors(int argc, char** argv);  // zqstool_config.cpp: error-code list
int ZqsToolGem(int argc, char** argv);     // zqstool_gem.cpp: GEM model files
int ZqsToolPing(int argc, char** argv);    // zqstool_ping.cpp: HSMS health probe
int ZqsToolSecs2(int argc, char** argv);   // zqstool_secs2.cpp: SECS-II bodies
int ZqsToolSml(int argc, char** argv);     // zqstool_sml.cpp: message definition files
int ZqsToolSsl(int argc, char** argv);     // zqstool_ssl.cpp: scenario files

int ZqsToolCapture(int argc, char** argv);  // zqstool_capture.cpp: a packet capture as timed SML
int ZqsToolReplay(int argc, char** argv);   // zqstool_replay.cpp: a capture as a scenario

struct MDTable;
int ZqsToolSmlImport(int argc, char** argv);       // zqstool_smltext.cpp: "sml import", SML text in
int ZqsToolSmlExport(MDTable& table, bool names);  // zqstool_smltext.cpp: "sml --export", SML text out

// A usage error of subcommand `name`: "zqstool NAME: WHY" (when why is given) and the usage text on
// standard error. Returns 2.
int ZqsToolUsage(const char* name, const char* usage, const char* why);

// The arguments "FILE [--lint]" of subcommand `name`: -1 with *file and *lint set when they are right,
// else the exit code to return at once (0 after --help, 2 after a usage error).
int ZqsToolFileArgs(int argc, char** argv, const char* name, const char* usage, const char** file,
                    bool* lint);

// Appends the bytes of a hexadecimal text (blanks, tabs and line ends ignored) to out; false when a
// character is not a hexadecimal digit or the digits do not pair up, with the reason in *why.
bool ZqsToolParseHex(std::string_view text, std::vector<std::uint8_t>& out, std::string* why = nullptr);
