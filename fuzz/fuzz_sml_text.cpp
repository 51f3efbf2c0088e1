// Fuzz target of the SML message text reader: any text is read into messages; each message is
// written in the common dialect, and that text must read back to a message that writes the same
// (writer and reader agree); its body is encoded, decoded again, and written as a definition.
//
// Input: the SML text itself (at most 64 KiB, so that every input runs in bounded time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSSml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::vector<SmlMessage> msgs;
    std::vector<SmlProblem> problems;
    SmlRead(std::string_view(reinterpret_cast<const char*>(data), size), msgs, problems);
    for (const SmlMessage& m : msgs) {
        const std::string text = SmlWrite(m, SML_W_NAMES);
        std::vector<SmlMessage> again;
        std::vector<SmlProblem> none;
        if (SmlRead(text, again, none) != 1 || SmlWrite(again[0], SML_W_NAMES) != text) std::abort();
        std::vector<uint8_t> body;
        if (m.hasBody && SmlToBody(m.body, body) == 0) {
            SmlItem back;
            bool any = false;
            if (SmlFromBody(body.data(), body.size(), back, &any) != 0 || !any) std::abort();
        }
        SmlToDefinition(m, problems);
    }
    return 0;
}
