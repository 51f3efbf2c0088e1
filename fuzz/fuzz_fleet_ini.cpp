// Fuzz target of pelkara-fleet's copy of an .ini file: the input is the user's text, in which the
// fleet replaces its placeholders and finds the end of each section to add the absolute file paths.
// The section names come from the input too (its first line), so a name that matches nothing, a
// bracket without its end, a section at the end of a text without a line end all pass through it. It
// must not read out of bounds or loop, and every section named gets its block of paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZQSFleet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FleetSettings s;
    s.iniText = text;
    s.ini = "fuzz.ini";
    s.basePort = 5000;
    s.model = "m{n}{n}.txt";
    s.iniDir = "/tmp";
    const std::string first = text.substr(0, text.find('\n'));
    for (const std::string& name : {std::string("EQ"), first.substr(0, 40), std::string("")}) {
        LibConfig c;
        c.xdir = "/tmp";
        c.MDMSSG = "/tmp/${PELKARA_MODEL}";
        s.sectionPaths.emplace_back(name, c);
    }
    const std::string copy = FleetInstanceText(s, 7);
    // Each section named gets its block of paths: the copy is never shorter than those blocks.
    if (copy.size() < 3 * sizeof "TRCDIR = \nQUEDIR = \n") __builtin_trap();
    return 0;
}
