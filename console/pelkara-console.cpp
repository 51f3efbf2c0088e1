// pelkara-console: the simulator driven from a text console (ZQSConsole.h). Reads the operator's
// requests from standard input and writes the simulator's display lines and prompts to standard output.
// Started under the name "zqss" it shows no start and stop lines. The exit value is the console's
// result (ZQSConsole.h): 0, 2 after the usage text, a failed start's result plus 10, 6 when the library
// stopped by itself, 128 + the signal after an interrupt or termination.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "ZQSConsole.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);   // an output that went away ends the writes, not the program
    ConsoleSetEcho(isatty(0) == 0);  // a terminal echoes the operator's lines itself
    std::ios::sync_with_stdio(false);  // std::cin buffers itself: what it holds is known (in_avail)
    ConsoleSetInputFd(std::cin, 0);
    return ConsoleMain(argc, argv, std::cin);
}
