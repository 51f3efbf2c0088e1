// Fuzz target of the capture reader: any bytes read as a pcap file (libpcap parses the file and its
// record headers; our reader takes apart link, IP, TCP and HSMS headers, joins byte streams and SECS-I
// blocks); every message it gives out is then decoded as SML text.
//
// Input: the pcap file itself (at most 1 MiB).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZQSCaptureRead.h"
#include "ZQSSml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<CapturedMessage> msgs;
    CaptureReadStats stats;
    std::string error;
    if (CaptureReadMemory(data, size, msgs, stats, error) < 0) return 0;
    for (const CapturedMessage& m : msgs) {
        SmlItem item;
        bool any = false;
        if (SmlFromBody(m.body.data(), m.body.size(), item, &any) == 0 && any) {
            std::string text;
            SmlWriteItem(item, 0, 0, text);
        }
    }
    return 0;
}
