// Fuzz target of the scenario engine's execution: a random scenario is loaded into the process's
// scenario area, its first program is started and stepped, at most 300 statements, with every wait
// bounded to 0 ms and EXEC starting nothing. No simulation runs, so the communication statements meet
// a closed library and an empty received-message slot.
//
// Input: the scenario text. A text without a PROG line gets "PROG MAIN" in front of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZQSAppSScr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return 0;
    static const bool once = [] {
        ScrSetLimits({0, false});
        return true;
    }();
    (void)once;
    ZQSSSAcb* sa = nullptr;
    SimAreas(nullptr, &sa);
    std::string text(reinterpret_cast<const char*>(data), size);
    if (ScrLoadText(*sa, text) < 0) return 0;
    SimName names[1];
    if (ScrPrograms(1, names) < 1) {
        text = "PROG MAIN\n" + text;
        if (ScrLoadText(*sa, text) < 0) return 0;
        ScrPrograms(1, names);
    }
    if (ScrStart(size & 1 ? SCR_START_STEP : 0, nullptr, names[0].data()) < 0) return 0;
    for (int i = 0; i < 300; ++i) {
        if (ScrStep(i % 7 == 0 ? SCR_STEP_SINGLE : 0, nullptr) < 0) break;
    }
    ScrAbort();
    return 0;
}
