// Fuzz target of the scenario loader and the lexical rules: stored lines with their limits, logical
// lines, comments, the tokenizer, the program table and the offline check, on an area of its own.
//
// Input: the scenario text. Each logical line is also tokenized on its own and read back as fields,
// and its first 64 bytes go through the value rules and substitution (variables unset).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSAppSScr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    static ZQSSSAcb* sa = new ZQSSSAcb;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ScrLoadText(*sa, text) < 0) return 0;
    std::vector<ScrUnit> units;
    ScrUnits(*sa, units);
    std::vector<ScrLintNote> notes;
    ScrLint(*sa, notes);
    const int lines = sa->lineCount.load();
    for (int i = 0; i < lines && i < 64; ++i) {
        const std::string_view line(sa->text.data() + sa->lineTable[std::size_t(i)]);
        const std::string tokens = ScrTokenize(line);
        for (const std::string& f : ScrFields(tokens)) (void)f.size();
        const std::string_view head = line.substr(0, 64);
        (void)ScrStrValue(head);
        (void)ScrIntValue(head);
        (void)ScrRealValue(head);
        (void)ScrSubstitute(head, 32);
        (void)ScrCondition(head);
    }
    return 0;
}
