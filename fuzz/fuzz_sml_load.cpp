// Fuzz target of the message definition loaders (SML and CSV) and of what runs on a loaded table:
// selection, build, identification of the built body and of arbitrary received bytes (with the
// explanation of a body that is not identified), the automatic response and the dump.
//
// Input: byte 0 chooses the syntax (bit 0: CSV) and the side (bit 1: equipment); the rest is the
// definition text. The last 64 bytes of the input also serve as a received body. The table areas are
// small so that every input runs in bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSMDMssg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const int options = (data[0] & 1) ? MD_OPT_CSV : 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    MDLoadConfig cfg;
    cfg.secsmode = (data[0] & 2) ? 0x11 : 0x01;
    cfg.mdmxitem = 256;
    cfg.mdmxmssg = 64;
    cfg.mdmxmitem = 1024;
    cfg.mdmxpool = 8192;
    cfg.xmsgsize = 4096;
    MDTable t;
    std::vector<MDLoadNote> notes;
    if (MDMssgLoadText(&t, options, &cfg, text, nullptr, &notes) < 0) return 0;

    std::vector<uint8_t> buf(4096), reply(4096);
    char name[MD_NAMESZ], rname[MD_NAMESZ], sname[MD_NAMESZ];
    for (int i = 0; i < t.nmssg && i < 16; i++) {
        std::memcpy(name, t.mssgs[size_t(i)].name, MD_NAMESZ);
        int sf = t.mssgs[size_t(i)].sf;
        if (MDMssgSelect(&t, 0, buf.data(), int(buf.size()), name) < 0) continue;
        MDMssgSetItem(&t, 0, buf.data(), "V", 3, "\x01\x02\x03\x04", 4);
        int n = MDMssgBuild(&t, MssgLengthBytesOption(i % 4 == 3 ? 3 : 0), buf.data());
        if (n < 0) continue;
        if (MDMssgFind(&t, MD_DIR_RECV, buf.data(), n, sf, rname, sizeof rname) >= 0) {
            char line[256];
            while (MDGetRecvLine(&t, MssgStyleOption(2), nullptr, nullptr, line, sizeof line) >= 0) {
            }
            MDMssgFindEnd(&t, 0);
        }
        MessageHeader hd;
        hd.stream = uint8_t(0x80 | (sf >> 8));
        hd.function = uint8_t((sf & 0xFF) | 1);
        std::memcpy(reply.data(), buf.data(), size_t(n));
        int ssf = 0;
        MDMssgAutoRes(&t, (i & 1) ? MD_OPT_NODIR : 0, &hd, reply.data(), n, int(reply.size()), rname,
                      sizeof rname, sname, sizeof sname, &ssf);
    }
    // Arbitrary received bytes against the definitions.
    size_t tail = size < 64 ? size : 64;
    std::vector<uint8_t> body(data + size - tail, data + size);
    if (MDMssgFind(&t, 0, body.data(), int(body.size()), 0, rname, sizeof rname) >= 0) {
        uint8_t item[16];
        MDGetRecvItem(&t, MD_OPT_LOCK | MD_OPT_FLEX, "V", 0, item, sizeof item, nullptr, nullptr);
        MDMssgFindEnd(&t, 0);
    }
    for (int i = 0; i < t.nmssg && i < 4; i++)
        (void)MDMssgExplain(&t, (i & 1) ? 0 : MD_DIR_RECV, body.data(), int(body.size()),
                            t.mssgs[size_t(i)].sf);
    std::string dump;
    MDMssgDumpText(&t, MD_DUMP_ALL, dump);
    return 0;
}
