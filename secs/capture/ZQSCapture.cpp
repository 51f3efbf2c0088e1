// ZQSCapture: packet capture of the line (see ZQSCapture.h for the records, threads and files).
//
// The line's threads only copy: CaptureHsms takes the addresses of the socket and queues the message
// as it goes on the wire (length, header, body). The writer thread gives each connection (its pair of
// addresses) two sequence counters, one per direction, builds IP and TCP headers with correct
// checksums and writes the packets through libpcap's dump file (pcap_open_dead, pcap_dump).
#include "ZQSCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ZQWResult.h"
#include "ZQWString.h"

namespace {

// Turns the line's HSMS messages and SECS-I blocks into pcap records on a writer thread.
// CaptureHsms, CaptureHsmsAt and CaptureSecs1 build an Item (a 4-byte length, header and body, or
// a direction byte and a block) and Put it on a byte-bounded queue under m. Run swaps the whole
// queue out, WriteItem looks up the connection's Flow, Segment wraps each piece in IP and TCP
// headers, and Dump writes it, rotating files by size. The queue, queued, stop, busy and the
// counters are shared under m, while flows, fileBytes and dumper belong to the writer once it
// runs. CaptureOpen starts the writer and CaptureClose sets stop and joins it, after which the
// state is freed.
constexpr std::size_t kIp4Header = 20;
constexpr std::size_t kIp6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kTtl = 64;
constexpr std::uint8_t kTcpPshAck = 0x18;
constexpr std::uint16_t kTcpWindow = 65535;
constexpr std::uint32_t kInitialSequence = 1;
// When the map is full, a new connection evicts the first key in map order, not the oldest; an
// evicted connection seen again restarts at kInitialSequence.
constexpr std::size_t kMaxConnections = 1024;  // sequence state kept for at most this many connections
constexpr std::size_t kHsmsLength = 4;
// The two header sizes let fileBytes track the file's length without asking libpcap; they are
// compared against sizeLimit in Dump.
constexpr std::int64_t kFileHeader = 24;  // pcap file header
constexpr std::int64_t kRecordHeader = 16;

void PutBE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

void PutBE32(std::uint8_t* p, std::uint32_t v) {
    PutBE16(p, std::uint16_t(v >> 16));
    PutBE16(p + 2, std::uint16_t(v));
}

// One end of a connection: a 4- or 16-byte address and a port.
struct Endpoint {
    bool v6 = false;
    std::uint8_t addr[16] = {};
    std::uint16_t port = 0;
    // The key is the address bytes followed by the port's two big-endian bytes; local and peer
    // keys are joined to name a connection, e.g. port 5000 adds bytes 0x13 0x88.
    auto Key() const {
        return std::string(reinterpret_cast<const char*>(addr), v6 ? 16 : 4) + char(port >> 8) + char(port);
    }
};

// The endpoint of a socket address; false for other families. IPv4-mapped IPv6 becomes IPv4.
bool EndpointOf(const sockaddr_storage& sa, Endpoint& e) {
    // The first 12 bytes of an IPv4-mapped IPv6 address; on a match only the last 4 bytes are kept
    // as the IPv4 address.
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        e.v6 = false;
        std::memcpy(e.addr, &in.sin_addr, 4);
        e.port = ntohs(in.sin_port);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        const auto* a = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        e.port = ntohs(in6.sin6_port);
        e.v6 = std::memcmp(a, kMapped, sizeof kMapped) != 0;
        std::memcpy(e.addr, e.v6 ? a : a + 12, e.v6 ? 16 : 4);
        return true;
    }
    return false;
}

// Ones'-complement sum of 16-bit big-endian words (an odd last byte padded with zero).
std::uint32_t SumWords(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
    // The sum is not folded here, so calls can be chained (pseudo-header, then header and data);
    // 32 bits hold the sum of any packet written here without overflow.
    for (; n > 1; p += 2, n -= 2) sum += std::uint32_t(p[0]) << 8 | p[1];
    if (n) sum += std::uint32_t(p[0]) << 8;
    return sum;
}

// Adds the carries back until 16 bits remain, then complements, e.g. 0x1FFFE folds to 0xFFFF and
// yields 0x0000.
std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

// One queued record: a TCP payload with its connection, or a SECS-I record.
struct Item {
    timeval ts{};
    bool sent = false;
    Endpoint local, peer;
    std::vector<std::uint8_t> bytes;
};

// Sequence counters of one connection: the next sequence number of each direction.
struct Flow {
    std::uint32_t fromLocal = kInitialSequence;
    std::uint32_t fromPeer = kInitialSequence;
};

}  // namespace

struct CaptureState {
    CaptureSettings cfg;
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;
    std::int64_t fileBytes = 0;         // bytes in the current file (writer thread)
    std::map<std::string, Flow> flows;  // writer thread

    std::mutex m;
    std::condition_variable work, room, drained;
    std::deque<Item> queue;
    std::size_t queued = 0;
    bool stop = false;
    // Needed because the queue is empty while a swapped-out batch is still being written;
    // CaptureFlush waits on both.
    bool busy = false;  // the writer holds items taken off the queue
    CaptureCounters count;
    std::thread writer;

    // Generation i of the file: the path itself, or "<stem>.<i>.<ext>" beside it.
    std::string Generation(int i) const {
        if (i == 0) return cfg.path;
        const std::string ext = StrExtension(cfg.path);
        return StrJoinPath(StrDirName(cfg.path),
                           StrStem(cfg.path) + "." + std::to_string(i) + (ext.empty() ? "" : "." + ext));
    }

    // Moves the files up one generation; the oldest kept one is replaced. Failures are counted.
    int ShiftFiles() {
        int failures = 0;
        const int keep = std::max(1, cfg.files);
        // With one file kept there are no older generations: the current file is just removed, and
        // a missing file is no failure.
        if (keep == 1) return std::remove(cfg.path.c_str()) == 0 || errno == ENOENT ? 0 : 1;
        std::remove(Generation(keep - 1).c_str());
        // Renames run from the highest generation down so every target has already moved; with
        // keep 3: .2 removed, .1 to .2, path to .1. A missing generation (ENOENT) is not counted.
        for (int i = keep - 2; i >= 0; --i) {
            const std::string from = Generation(i);
            if (std::rename(from.c_str(), Generation(i + 1).c_str()) != 0 && errno != ENOENT) ++failures;
        }
        return failures;
    }

    int OpenFile() {
        dumper = pcap_dump_open(dead, cfg.path.c_str());
        // libpcap may fail without setting errno, so EIO stands in; the result is negative, which
        // callers test with rc < 0.
        if (dumper == nullptr) return ZQWErrnoCode(errno != 0 ? errno : EIO);
        fileBytes = kFileHeader;
        return 0;
    }

    void Rotate() {
        pcap_dump_close(dumper);
        dumper = nullptr;
        // If reopening fails, dumper stays null and every later record is counted as a failure in
        // Dump, without a new rotation.
        std::uint64_t failures = static_cast<std::uint64_t>(ShiftFiles());
        if (OpenFile() < 0) ++failures;
        std::lock_guard<std::mutex> lk(m);
        count.failures += failures;
    }

    void Dump(const timeval& ts, const std::uint8_t* data, std::size_t size) {
        const std::int64_t record = kRecordHeader + static_cast<std::int64_t>(size);
        // A file holding only its header never rotates, so one record larger than the room left
        // goes into a fresh file; CaptureOpen makes sizeLimit at least one maximal record plus the
        // file header.
        if (dumper != nullptr && fileBytes > kFileHeader && fileBytes + record > cfg.sizeLimit) Rotate();
        if (dumper == nullptr) {
            std::lock_guard<std::mutex> lk(m);
            ++count.failures;
            return;
        }
        pcap_pkthdr h{};
        h.ts = ts;
        h.caplen = h.len = static_cast<bpf_u_int32>(size);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, data);
        fileBytes += record;
        std::lock_guard<std::mutex> lk(m);
        ++count.packets;
    }

    // One TCP segment from `from` to `to` with the given numbers, in an IPv4 or IPv6 packet.
    void Segment(const timeval& ts, const Endpoint& from, const Endpoint& to, std::uint32_t seq,
                 std::uint32_t ack, const std::uint8_t* data, std::size_t size,
                 std::vector<std::uint8_t>& pkt) {
        // Both endpoints share one family, as CaptureHsmsAt drops mixed pairs, so from.v6 picks
        // the header for both.
        const std::size_t ip = from.v6 ? kIp6Header : kIp4Header;
        pkt.assign(ip + kTcpHeader + size, 0);
        std::uint8_t* p = pkt.data();
        std::uint8_t* tcp = p + ip;
        const std::size_t tcpLength = kTcpHeader + size;
        const std::size_t alen = from.v6 ? 16 : 4;
        if (from.v6) {
            // Version 6 with zero traffic class and flow label; the payload length covers TCP
            // only, not the 40-byte IPv6 header.
            p[0] = 0x60;
            PutBE16(p + 4, static_cast<std::uint16_t>(tcpLength));
            p[6] = kProtoTcp;
            p[7] = kTtl;
            std::memcpy(p + 8, from.addr, 16);
            std::memcpy(p + 24, to.addr, 16);
        } else {
            // Version 4 with a 5-word header; total length includes the IP header; identification
            // stays zero from the assign above.
            p[0] = 0x45;
            PutBE16(p + 2, static_cast<std::uint16_t>(ip + tcpLength));
            PutBE16(p + 6, 0x4000);  // don't fragment
            p[8] = kTtl;
            p[9] = kProtoTcp;
            std::memcpy(p + 12, from.addr, 4);
            std::memcpy(p + 16, to.addr, 4);
            // Computed last, while the checksum field is still zero from pkt.assign.
            PutBE16(p + 10, Fold(SumWords(p, kIp4Header, 0)));
        }
        PutBE16(tcp, from.port);
        PutBE16(tcp + 2, to.port);
        PutBE32(tcp + 4, seq);
        PutBE32(tcp + 8, ack);
        // Data offset of 5 words in the high nibble (0x50): no TCP options.
        tcp[12] = std::uint8_t((kTcpHeader / 4) << 4);
        tcp[13] = kTcpPshAck;
        PutBE16(tcp + 14, kTcpWindow);
        if (size) std::memcpy(tcp + kTcpHeader, data, size);
        // Pseudo-header: addresses, protocol, TCP length.
        std::uint32_t sum = SumWords(from.addr, alen, 0);
        sum = SumWords(to.addr, alen, sum);
        // Protocol and TCP length enter the pseudo-header as 16-bit words; the upper half is zero
        // for any segment of at most CAPTURE_MAX_SEGMENT bytes.
        sum += kProtoTcp + static_cast<std::uint32_t>(tcpLength >> 16) +
               static_cast<std::uint32_t>(tcpLength & 0xFFFF);
        PutBE16(tcp + 16, Fold(SumWords(tcp, tcpLength, sum)));
        Dump(ts, pkt.data(), pkt.size());
    }

    void WriteItem(const Item& it, std::vector<std::uint8_t>& pkt) {
        if (cfg.secs1) {
            Dump(it.ts, it.bytes.data(), it.bytes.size());
            return;
        }
        if (flows.size() >= kMaxConnections && flows.find(it.local.Key() + it.peer.Key()) == flows.end())
            flows.erase(flows.begin());
        Flow& f = flows[it.local.Key() + it.peer.Key()];
        const Endpoint& from = it.sent ? it.local : it.peer;
        const Endpoint& to = it.sent ? it.peer : it.local;
        // seq is a reference, so the flow's counter advances with each segment, while ack stays
        // the other direction's counter for the whole item. A sent item of 100000 bytes gives
        // segments at seq 1 and 65496 and leaves fromLocal at 100001.
        std::uint32_t& seq = it.sent ? f.fromLocal : f.fromPeer;
        const std::uint32_t ack = it.sent ? f.fromPeer : f.fromLocal;
        for (std::size_t off = 0; off < it.bytes.size(); off += CAPTURE_MAX_SEGMENT) {
            const std::size_t n = std::min(CAPTURE_MAX_SEGMENT, it.bytes.size() - off);
            Segment(it.ts, from, to, seq, ack, it.bytes.data() + off, n, pkt);
            seq += static_cast<std::uint32_t>(n);
        }
    }

    void Run() {
        std::vector<std::uint8_t> pkt;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            // The loop ends only on stop with an empty queue, so everything queued before
            // CaptureClose is written.
            work.wait(lk, [&] { return stop || !queue.empty(); });
            if (queue.empty()) break;  // stop with nothing left
            std::deque<Item> batch;
            // Swapping out the whole queue lets Put callers go on while the writer works outside
            // the lock.
            batch.swap(queue);
            busy = true;
            lk.unlock();
            std::size_t bytes = 0;
            for (const Item& it : batch) {
                WriteItem(it, pkt);
                bytes += it.bytes.size();
            }
            // Flushing after every batch is what lets CaptureFlush promise the bytes are in the
            // file.
            if (dumper != nullptr) pcap_dump_flush(dumper);
            lk.lock();
            // queued drops only after the batch is written, so back-pressure counts bytes in
            // flight as well as queued ones.
            queued -= bytes;
            busy = false;
            room.notify_all();
            if (queue.empty()) drained.notify_all();
        }
    }

    void Put(Item&& it) {
        std::unique_lock<std::mutex> lk(m);
        // After stop, new items are dropped without notice.
        if (stop) return;
        const std::size_t n = it.bytes.size();
        // Back-pressure: wait for room, but let one item larger than the limit through alone.
        room.wait(lk, [&] { return queued == 0 || queued + n <= cfg.queueBytes; });
        queued += n;
        queue.push_back(std::move(it));
        work.notify_one();
    }
};

CaptureSet::CaptureSet() = default;
CaptureSet::~CaptureSet() {
    CaptureClose(*this);
}

int CaptureOpen(CaptureSet& set, const CaptureSettings& settings) {
    if (set.state) return E_BUSY;
    if (settings.path.empty()) return 0;
    auto s = std::make_unique<CaptureState>();
    s->cfg = settings;
    if (s->cfg.sizeLimit <= 0) s->cfg.sizeLimit = CAPTURE_DEFAULT_SIZE;
    if (s->cfg.files <= 0) s->cfg.files = CAPTURE_DEFAULT_FILES;
    if (s->cfg.queueBytes == 0) s->cfg.queueBytes = CAPTURE_DEFAULT_QUEUE;
    // Checked after the defaults are applied: one file header, one record header and a full
    // snaplen packet must fit in a file.
    if (s->cfg.sizeLimit < kFileHeader + kRecordHeader + CAPTURE_SNAPLEN) return E_INVAL;
    s->dead = pcap_open_dead(settings.secs1 ? DLT_USER0 : DLT_RAW, CAPTURE_SNAPLEN);
    if (s->dead == nullptr) return E_NOMEM;
    // An earlier run's file is kept as the first older generation.
    if (FILE* old = std::fopen(s->cfg.path.c_str(), "rb")) {
        std::fclose(old);
        s->ShiftFiles();
    }
    const int rc = s->OpenFile();
    // On failure set.state stays null, so the capture remains off.
    if (rc < 0) {
        pcap_close(s->dead);
        return rc;
    }
    // The thread keeps a raw pointer: moving the unique_ptr into set does not move the object,
    // which lives until CaptureClose resets it after the join.
    CaptureState* raw = s.get();
    s->writer = std::thread([raw] { raw->Run(); });
    set.state = std::move(s);
    return 0;
}

int CaptureClose(CaptureSet& set) {
    if (!set.state) return 0;
    CaptureState& s = *set.state;
    {
        std::lock_guard<std::mutex> lk(s.m);
        // stop is set under m so the writer's wait cannot miss it between its check and its sleep.
        s.stop = true;
    }
    s.work.notify_all();
    s.room.notify_all();
    s.writer.join();
    if (s.dumper != nullptr) pcap_dump_close(s.dumper);
    pcap_close(s.dead);
    // The 64-bit count is clamped to the largest int so the return value stays non-negative.
    const int failures = static_cast<int>(std::min<std::uint64_t>(s.count.failures, 0x7FFFFFFF));
    set.state.reset();
    return failures;
}

int CaptureFlush(CaptureSet& set) {
    if (!set.state) return E_BADF;
    CaptureState& s = *set.state;
    std::unique_lock<std::mutex> lk(s.m);
    // drained is notified only when a batch ends with an empty queue, which is what this predicate
    // waits for.
    s.drained.wait(lk, [&] { return s.queue.empty() && !s.busy; });
    return 0;
}

CaptureCounters CaptureCount(const CaptureSet& set) {
    if (!set.state) return {};
    std::lock_guard<std::mutex> lk(set.state->m);
    return set.state->count;
}

void CaptureHsmsAt(CaptureSet& set, const sockaddr_storage& local, const sockaddr_storage& peer, bool sent,
                   const MessageHeader& header, const std::uint8_t* body, int length) {
    // A SECS-I capture takes no HSMS messages; the link type of the file allows only one kind.
    if (!set.state || set.state->cfg.secs1) return;
    Item it;
    // One IP header cannot carry an IPv4 and an IPv6 address, so a mixed pair is not captured.
    if (!EndpointOf(local, it.local) || !EndpointOf(peer, it.peer) || it.local.v6 != it.peer.v6) return;
    gettimeofday(&it.ts, nullptr);
    it.sent = sent;
    const std::size_t n = body != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    it.bytes.resize(kHsmsLength + MSSG_HEADER_SIZE + n);
    // The HSMS length field counts the header and body, not its own 4 bytes: a 10-byte body gives
    // MSSG_HEADER_SIZE + 10.
    PutBE32(it.bytes.data(), static_cast<std::uint32_t>(MSSG_HEADER_SIZE + n));
    MssgHeaderToWire(header, it.bytes.data() + kHsmsLength);
    if (n) std::memcpy(it.bytes.data() + kHsmsLength + MSSG_HEADER_SIZE, body, n);
    set.state->Put(std::move(it));
}

void CaptureHsms(CaptureSet& set, int socket, bool sent, const MessageHeader& header,
                 const std::uint8_t* body, int length) {
    if (!set.state || socket < 0) return;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // An unbound or unconnected socket fails here and nothing is captured.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return;
    CaptureHsmsAt(set, local, peer, sent, header, body, length);
}

void CaptureSecs1(CaptureSet& set, bool sent, const std::uint8_t* block, int size) {
    if (!set.state || !set.state->cfg.secs1 || block == nullptr || size < 1 || size > CAPTURE_SECS1_BLOCK_MAX)
        return;
    Item it;
    gettimeofday(&it.ts, nullptr);
    it.sent = sent;
    it.bytes.resize(1 + static_cast<std::size_t>(size));
    // The direction byte comes first, as CAPTURE_LINKTYPE_SECS1 records expect, so the record is
    // one byte longer than the block.
    it.bytes[0] = sent ? CAPTURE_DIR_SENT : CAPTURE_DIR_RECEIVED;
    std::memcpy(it.bytes.data() + 1, block, static_cast<std::size_t>(size));
    set.state->Put(std::move(it));
}
