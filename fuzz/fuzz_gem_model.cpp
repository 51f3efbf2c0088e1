// Fuzz target of the GEM model loader and of the equipment's message table on what it loaded.
//
// Input: the model text up to the first 0x00 byte; the bytes after it are a received body offered to
// every primary the equipment answers. The equipment is put on-line and communicating first, so that
// the body reaches the message handlers. Bounded: the input is at most 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ZQMEquip.h"
#include "ZQMModel.h"
#include "ZQSMssg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t textLen = nul ? size_t(nul - data) : size;
    std::string_view text(reinterpret_cast<const char*>(data), textLen);
    GemModel m;
    std::vector<GemNote> notes;
    if (GemModelLoadText(text, "fuzz.gem", m, notes) < 0) return 0;
    for (const GemNote& n : notes) (void)GemNoteText(n);
    if (!nul) return 0;
    const uint8_t* body = nul + 1;
    const int len = int(size - textLen - 1);
    GemEquipIo io;  // nothing is sent: no send function
    GemEquip* g = GemEquipOpen(m, io);
    if (!g) return 0;
    std::vector<uint8_t> reply;
    GemEquipLink(g, GEM_LINK_UP, 0);
    GemEquipAnswer(g, MssgSF(1, 13), nullptr, 0, reply);
    GemEquipReplied(g);
    GemEquipAnswer(g, MssgSF(1, 17), nullptr, 0, reply);
    GemEquipReplied(g);
    static const int kPrimaries[] = {
        MssgSF(1, 3),  MssgSF(1, 11), MssgSF(1, 21), MssgSF(1, 23), MssgSF(2, 13), MssgSF(2, 15),
        MssgSF(2, 29), MssgSF(2, 31), MssgSF(2, 33), MssgSF(2, 35), MssgSF(2, 37), MssgSF(2, 41),
        MssgSF(5, 3),  MssgSF(5, 5),  MssgSF(6, 15), MssgSF(6, 19), MssgSF(10, 3), MssgSF(10, 5)};
    for (int sf : kPrimaries) {
        if (GemEquipAnswer(g, sf, body, len, reply) != GEM_REPLY_PASS) GemEquipReplied(g);
    }
    for (const GemEvent& e : m.events) GemEquipRaise(g, e.name);
    GemEquipStateLines(g);
    GemEquipVarLines(g);
    GemEquipClose(g);
    return 0;
}
