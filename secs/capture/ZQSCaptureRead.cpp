// ZQSCaptureRead: messages from pcap files (see ZQSCaptureRead.h for the link types and the checks).
//
// Each record is taken apart from its link header down: IPv4 or IPv6 (no extension headers), TCP,
// then the payload goes to its direction's stream; a stream gives out every whole HSMS message it
// holds. SECS-I records (ZQSCapture's user link type) are blocks: a message is the data of its blocks
// up to the one with the E-bit.
#include "ZQSCaptureRead.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>

#include "ZQSCapture.h"
#include "ZQWResult.h"

namespace {

constexpr int kLinkEthernet = 1;  // DLT_EN10MB
constexpr int kLinkRaw = 101;     // LINKTYPE_RAW (libpcap reports DLT_RAW)
constexpr int kLinkSll = 113;     // LINKTYPE_LINUX_SLL
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kSllHeader = 16;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kHsmsPrefix = 4 + MSSG_HEADER_SIZE;
constexpr std::size_t kSecs1Header = 1 + 1 + MSSG_HEADER_SIZE + 2;  // direction, length, header, checksum

std::uint16_t BE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t BE32(const std::uint8_t* p) {
    return std::uint32_t(BE16(p)) << 16 | BE16(p + 2);
}

std::string EndText(bool v6, const std::uint8_t* addr, std::uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
    return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

// One direction of a connection: the bytes not yet taken and the next sequence number.
struct Stream {
    bool started = false;
    std::uint32_t next = 0;
    std::vector<std::uint8_t> bytes;
};

struct Reader {
    std::vector<CapturedMessage>& out;
    CaptureReadStats& stats;
    std::map<std::string, Stream> streams;  // "from>to"
    CapturedMessage secs1;                  // SECS-I message being put together
    bool secs1Open = false;
    int secs1Block = 0;

    void Segment(const pcap_pkthdr& h, const std::string& from, const std::string& to, std::uint32_t seq,
                 const std::uint8_t* data, std::size_t n) {
        if (n == 0) return;
        Stream& s = streams[from + ">" + to];
        if (s.started && seq != s.next) {
            ++stats.gaps;
            if (!s.bytes.empty()) ++stats.dropped;
            s.bytes.clear();
            // A stream picked up mid-way is only in step again at a message boundary we cannot see;
            // take the segment as the start of one, as a capture that begins there would.
        }
        s.started = true;
        s.next = seq + static_cast<std::uint32_t>(n);
        s.bytes.insert(s.bytes.end(), data, data + n);
        std::size_t at = 0;
        while (s.bytes.size() - at >= kHsmsPrefix) {
            const std::uint32_t length = BE32(s.bytes.data() + at);
            if (length < MSSG_HEADER_SIZE || length > CAPTURE_READ_MAX_MESSAGE) {
                ++stats.dropped;
                at = s.bytes.size();
                break;
            }
            if (s.bytes.size() - at < 4 + std::size_t(length)) break;
            CapturedMessage m;
            m.sec = h.ts.tv_sec;
            m.usec = static_cast<int>(h.ts.tv_usec);
            m.from = from;
            m.to = to;
            m.header = MssgHeaderFromWire(s.bytes.data() + at + 4);
            m.body.assign(s.bytes.begin() + static_cast<std::ptrdiff_t>(at + kHsmsPrefix),
                          s.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
            out.push_back(std::move(m));
            at += 4 + length;
        }
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // An IPv4 or IPv6 packet.
    void Ip(const pcap_pkthdr& h, const std::uint8_t* p, std::size_t n) {
        if (n < 1) return Skip();
        const int version = p[0] >> 4;
        const std::uint8_t *src, *dst, *tcp;
        std::size_t left;
        if (version == 4) {
            const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
            if (n < 20 || ihl < 20 || n < ihl || p[9] != kProtoTcp) return Skip();
            const std::size_t total = BE16(p + 2);
            if (total < ihl || total > n) return Skip();
            if ((BE16(p + 6) & 0x3FFF) != 0) return Skip();  // fragments are not put together
            src = p + 12;
            dst = p + 16;
            tcp = p + ihl;
            left = total - ihl;
        } else if (version == 6) {
            if (n < 40 || p[6] != kProtoTcp) return Skip();
            const std::size_t payload = BE16(p + 4);
            if (payload > n - 40) return Skip();
            src = p + 8;
            dst = p + 24;
            tcp = p + 40;
            left = payload;
        } else {
            return Skip();
        }
        if (left < 20) return Skip();
        const std::size_t off = std::size_t(tcp[12] >> 4) * 4;
        if (off < 20 || off > left) return Skip();
        Segment(h, EndText(version == 6, src, BE16(tcp)), EndText(version == 6, dst, BE16(tcp + 2)),
                BE32(tcp + 4), tcp + off, left - off);
    }

    void Secs1(const pcap_pkthdr& h, const std::uint8_t* p, std::size_t n) {
        if (n < kSecs1Header || p[1] < MSSG_HEADER_SIZE || n != std::size_t(p[1]) + 4) return Skip();
        const std::uint8_t* wire = p + 2;
        const std::size_t length = p[1];
        const std::uint16_t sum = BE16(wire + length);
        if (std::accumulate(wire, wire + length, 0u) % 65536u != sum) return Skip();
        const MessageHeader bh = MssgHeaderFromWire(wire, true);
        const int word = MssgHeaderBlock(bh);
        const int number = word & MSSG_BLOCK_MASK;
        const bool last = (word & ~MSSG_BLOCK_MASK) != 0;
        const bool sent = p[0] == CAPTURE_DIR_SENT;
        // A repeated block (after a NAK or a lost ACK) replaces nothing: it is the same block again.
        if (secs1Open && sent == secs1.sent && number == secs1Block &&
            MssgXidWord(bh) == MssgXidWord(secs1.header))
            return;
        if (secs1Open && (sent != secs1.sent || number != secs1Block + 1 ||
                          MssgXidWord(bh) != MssgXidWord(secs1.header))) {
            ++stats.dropped;
            secs1Open = false;
        }
        if (!secs1Open) {
            secs1 = CapturedMessage{};
            secs1.sec = h.ts.tv_sec;
            secs1.usec = static_cast<int>(h.ts.tv_usec);
            secs1.secs1 = true;
            secs1.sent = sent;
            secs1.from = sent ? "local" : "peer";
            secs1.to = sent ? "peer" : "local";
            secs1.header = bh;
            MssgHeaderSetBlock(secs1.header, 0);
            secs1Open = true;
        }
        secs1Block = number;
        secs1.body.insert(secs1.body.end(), wire + MSSG_HEADER_SIZE, wire + length);
        if (secs1.body.size() > CAPTURE_READ_MAX_MESSAGE) {
            ++stats.dropped;
            secs1Open = false;
            return;
        }
        if (last) {
            out.push_back(std::move(secs1));
            secs1Open = false;
        }
    }

    void Skip() { ++stats.skipped; }

    void Record(int link, const pcap_pkthdr& h, const std::uint8_t* p) {
        ++stats.records;
        std::size_t n = h.caplen;
        if (link == CAPTURE_LINKTYPE_SECS1) return Secs1(h, p, n);
        if (link == kLinkRaw) return Ip(h, p, n);
        std::size_t head = link == kLinkEthernet ? kEthernetHeader : kSllHeader;
        if (n < head) return Skip();
        std::uint16_t type = BE16(p + head - 2);
        if (link == kLinkEthernet && type == kEtherVlan) {
            head += 4;
            if (n < head) return Skip();
            type = BE16(p + head - 2);
        }
        if (type != kEtherIpv4 && type != kEtherIpv6) return Skip();
        Ip(h, p + head, n - head);
    }
};

int ReadAll(pcap_t* p, std::vector<CapturedMessage>& out, CaptureReadStats& stats, std::string& error) {
    int link = pcap_datalink(p);
    if (link == DLT_RAW) link = kLinkRaw;
    if (link != kLinkRaw && link != kLinkEthernet && link != kLinkSll && link != CAPTURE_LINKTYPE_SECS1) {
        error =
            "link type " + std::to_string(link) + " is not read (raw IP, Ethernet, Linux cooked or SECS-I)";
        pcap_close(p);
        return E_INVAL;
    }
    Reader r{out, stats, {}, {}, false, 0};
    pcap_pkthdr* h;
    const u_char* data;
    int rc;
    while ((rc = pcap_next_ex(p, &h, &data)) == 1) r.Record(link, *h, data);
    if (rc == PCAP_ERROR) error = std::string("a damaged record ends the file: ") + pcap_geterr(p);
    if (r.secs1Open) ++stats.dropped;
    for (const auto& s : r.streams)
        if (!s.second.bytes.empty()) ++stats.dropped;
    pcap_close(p);
    return 0;
}

}  // namespace

namespace {

// Reads the capture behind an open FILE (taken over: closed in any case).
int ReadFile(FILE* f, std::vector<CapturedMessage>& out, CaptureReadStats& stats, std::string& error) {
    if (f == nullptr) {
        error = std::strerror(errno);
        return E_NOENT;
    }
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_fopen_offline(f, err);
    if (p == nullptr) {
        std::fclose(f);
        error = err;
        return E_INVAL;
    }
    return ReadAll(p, out, stats, error);
}

}  // namespace

int CaptureRead(const std::string& path, std::vector<CapturedMessage>& out, CaptureReadStats& stats,
                std::string& error) {
    return ReadFile(std::fopen(path.c_str(), "rb"), out, stats, error);
}

int CaptureReadMemory(const std::uint8_t* data, std::size_t size, std::vector<CapturedMessage>& out,
                      CaptureReadStats& stats, std::string& error) {
    // fmemopen refuses an empty buffer: that is no capture either.
    if (size == 0) {
        error = "no bytes";
        return E_INVAL;
    }
    return ReadFile(fmemopen(const_cast<std::uint8_t*>(data), size, "rb"), out, stats, error);
}

namespace {
// HSMS session types (header byte 5) and their names, in S-type order.
constexpr std::uint8_t kSessionData = 0;
constexpr std::uint8_t kSessionSelectReq = 1;
const char* const kSessionNames[] = {"Data",         "Select.req",   "Select.rsp",   "Deselect.req",
                                     "Deselect.rsp", "Linktest.req", "Linktest.rsp", "Reject.req",
                                     "(S-type 8)",   "Separate.req"};
}  // namespace

bool CaptureIsData(const CapturedMessage& m) {
    return m.secs1 || m.header.stype == kSessionData;
}

bool CaptureIsSelectRequest(const CapturedMessage& m) {
    return !m.secs1 && m.header.stype == kSessionSelectReq;
}

const char* CaptureControlName(const CapturedMessage& m) {
    const std::size_t n = sizeof kSessionNames / sizeof kSessionNames[0];
    return m.header.stype < n ? kSessionNames[m.header.stype] : "(unknown S-type)";
}
