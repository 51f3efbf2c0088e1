// Fuzz target of the GEM host's readers of the wire: the equipment's primaries it answers (S6F11,
// S5F1, S10F1, S10F3, S1F13, S1F1) and the decoding of an event report against the model's reports.
//
// Input: the model text up to the first 0x00 byte (the example's shape is not needed: any model the
// loader takes); the bytes after it are a received body offered to each of those primaries. No link
// is up, so the host sends nothing. Bounded: the input is at most 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ZQMHost.h"
#include "ZQMModel.h"
#include "ZQSMssg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    if (!nul) return 0;
    const size_t textLen = size_t(nul - data);
    GemModel m;
    std::vector<GemNote> notes;
    if (GemModelLoadText(std::string_view(reinterpret_cast<const char*>(data), textLen), "fuzz.gem", m,
                         notes) < 0)
        return 0;
    const uint8_t* body = nul + 1;
    const int len = int(size - textLen - 1);
    GemHostIo io;  // nothing is sent, no lines
    GemHost* h = GemHostOpen(m, io);
    if (!h) return 0;
    std::vector<uint8_t> reply;
    static const int kPrimaries[] = {MssgSF(6, 11), MssgSF(5, 1),  MssgSF(10, 1),
                                     MssgSF(10, 3), MssgSF(1, 13), MssgSF(1, 1)};
    for (int sf : kPrimaries) GemHostAnswer(h, sf, body, len, reply);
    GemHostSecondary(h, MssgSF(2, 42), body, len);
    GemItem item;
    std::string why;
    GemHostEvent ev;
    if (GemItemDecode(body, len, item, why)) GemHostDecodeEvent(m, GemHostReports(m), item, ev);
    GemHostStateLines(h);
    GemHostClose(h);
    return 0;
}
