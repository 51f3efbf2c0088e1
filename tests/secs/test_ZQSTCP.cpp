// Tests of the HSMS framing against a scripted peer on a real loopback connection: the bytes the
// peer sends (a table of cases) and the result, header, body, xerr1 and trace the reader gives;
// T8 expiry in the length and in the body; the bytes and the number of writes of TCPWrite.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../net/NetTestPair.h"
#include "ZQSTCP.h"
#include "ZQSTrace.h"
#include "ZQWResult.h"

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

namespace {

// One call of the framing's trace hook as the tests keep it: the kind, whether a header came with
// it, a copy of that header (an empty header when none came) and the length or result code the
// hook was given.
struct TraceEntry {
    int kind;
    bool header;
    MessageHeader hd;
    int lengthOrCode;
};

// Collects every trace call made through a TcpFraming whose traceArgument points here, so a test
// can count the calls and check each kind and code.
struct Recorder {
    std::vector<TraceEntry> entries;
    static void Hook(void* arg, int kind, const MessageHeader* hd, const uint8_t*, int lengthOrCode,
                     const char*, int) {
        // The header is copied by value only when the pointer is not null. The entry then never
        // refers to the caller's header, which the next read overwrites.
        static_cast<Recorder*>(arg)->entries.push_back(
            {kind, hd != nullptr, hd ? *hd : MessageHeader{}, lengthOrCode});
    }
};

// Wire bytes of one message: length field, header (session id, stream, function, P-type, S-type,
// system bytes), body.
Bytes Frame(uint32_t length, const Bytes& body = {}, uint16_t session = 0x0001, uint8_t stream = 0x81,
            uint8_t function = 1, uint8_t ptype = 0, uint8_t stype = 0, uint32_t system = 0x00010002) {
    // The length is written big-endian and need not match the body. That lets a case forge a short
    // or an oversized length, e.g. Frame(9) with no body, or a length of 20 with four body bytes.
    // With the defaults the reader is expected to give devid 1, stream 0x81, function 1, srcid 1
    // and xid 2: the system bytes split into two 16-bit halves.
    Bytes b = {uint8_t(length >> 24),
               uint8_t(length >> 16),
               uint8_t(length >> 8),
               uint8_t(length),
               uint8_t(session >> 8),
               uint8_t(session),
               stream,
               function,
               ptype,
               stype,
               uint8_t(system >> 24),
               uint8_t(system >> 16),
               uint8_t(system >> 8),
               uint8_t(system)};
    // The body follows the 4 length bytes and the 10 header bytes, so it starts at offset 14 of
    // the wire bytes.
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A frame whose length is right: header plus body. For example a 5-byte body gives length 15 and
// 19 bytes on the wire.
Bytes Message(const Bytes& body) {
    return Frame(uint32_t(body.size() + 10), body);
}

// Each byte is seed + 31·i modulo 256. Because 31 is odd, any 256 bytes in a row are all
// different, so a shifted or repeated byte shows up in a memcmp. With seed 1 the bytes are 1, 32,
// 63, 94.
Bytes Pattern(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
    return b;
}

// The first n bytes of b.
Bytes Head(const Bytes& b, std::size_t n) {
    // n must not be larger than b.size().
    return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n));
}

// a is taken by value, so the sum is a new vector. It lets two frames go out back to back in one
// send.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An empty wire sends nothing; that is how the cases "closed before anything" and "nothing within
// the time-out" start. The ASSERT can only leave this helper, not the calling test.
void SendRaw(const NetConn& c, const Bytes& b) {
    if (!b.empty()) ASSERT_EQ(NetSendAll(c, b.data(), int(b.size())), int(b.size()));
}

// Each test reads from pair.server and writes on pair.client. Every framing trace call lands in
// rec.
struct FramingTest : ::testing::Test {
    LoopbackPair pair;
    Recorder rec;
    TcpFraming fr;
    Bytes body = Bytes(64);
    MessageHeader hd;
    // 99 is a value the reader never leaves in place, so each check of xerr1 shows that the reader
    // wrote it.
    int xerr1 = 99;

    void SetUp() override {
        // By the test's own comments, a negative time-out is in milliseconds (here 200 ms), a
        // positive one is in seconds, and 0 means no limit.
        fr.t8 = -200;
        // Bodies longer than 16 bytes are cut. The cases take bodies of 16 and 17 bytes to test
        // both sides of this limit.
        fr.xmsgsize = 16;
        fr.trace = &Recorder::Hook;
        fr.traceArgument = &rec;
    }
    int Read(int headerTimeout = -500) {
        return TCPRead(pair.server, fr, hd, body, headerTimeout, &xerr1, "test", __LINE__);
    }
};

}  // namespace

// Each case states the wire bytes, whether the peer closes afterwards, the expected result and
// xerr1, and whether a RECEIVE trace is expected. A length below 10 is expected to give the length
// minus ten (9 gives -1, 0 gives -10). A cut body gives xmsgsize with xerr1 set to E_2BIG.
TEST_F(FramingTest, ReadCases) {
    struct Case {
        const char* name;
        Bytes wire;
        bool closeAfter;
        int rc;
        int xerr1;
        bool traced;  // a RECEIVE line with rc
    } cases[] = {
        {"header only", Frame(10), false, 0, 0, true},
        {"small body", Message(Pattern(5)), false, 5, 0, true},
        {"body of xmsgsize", Message(Pattern(16)), false, 16, 0, true},
        {"body cut to xmsgsize", Message(Pattern(17)), false, 16, E_2BIG, true},
        {"length 9", Frame(9), false, -1, 0, true},
        {"length 0", Frame(0), false, -10, 0, true},
        {"closed before anything", {}, true, EZ_CONNRESET, 0, true},
        {"closed in the length", {0, 0}, true, EZ_CONNRESET, 0, true},
        {"closed in the header", Head(Frame(20), 9), true, EZ_CONNRESET, 0, true},
        {"closed in the body", Frame(20, Pattern(4)), true, EZ_CONNRESET, 0, true},
        {"closed in the dropped rest", Frame(40, Pattern(20)), true, EZ_CONNRESET, E_2BIG, true},
        {"huge length, few bytes", Frame(0xFFFFFFFFu, Pattern(100)), true, EZ_CONNRESET, E_2BIG, true},
        {"nothing within the time-out", {}, false, E_NOMSSGTO, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case. A closed client or bytes left over from one case cannot
        // reach the next, and the fixture's own pair stays unused here.
        LoopbackPair p;
        rec.entries.clear();
        SendRaw(p.client, c.wire);
        // Closing after the send makes the reader hit end of stream at the exact point where the
        // case's bytes stop.
        if (c.closeAfter) NetClose(p.client);
        // The expected body is everything past the 14 bytes of length and header. It is empty when
        // the wire is shorter than that.
        Bytes wantBody(c.wire.size() > 14 ? c.wire.begin() + 14 : c.wire.end(), c.wire.end());
        // A 100 ms header wait keeps the "nothing within the time-out" case short. It ends with
        // E_NOMSSGTO and gives no trace.
        int rc = TCPRead(p.server, fr, hd, body, -100, &xerr1, "test", 1);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(xerr1, c.xerr1);
        // Only rc bytes are compared. For the cut case that is the first 16 of the 17 bytes sent.
        if (rc > 0) EXPECT_EQ(std::memcmp(body.data(), wantBody.data(), rc), 0);
        // The header is checked whenever the read got one, header-only messages included. The
        // stream byte keeps its W bit (0x81).
        if (rc >= 0) {
            EXPECT_EQ(hd.devid, 1);
            EXPECT_EQ(hd.stream, 0x81);
            EXPECT_EQ(hd.function, 1);
            EXPECT_EQ(hd.srcid, 1);
            EXPECT_EQ(hd.xid, 2);
        }
        // Each read that ended with a result gives exactly one RECEIVE line carrying that result,
        // error codes included. The time-out with no bytes gives none.
        ASSERT_EQ(rec.entries.size(), c.traced ? 1u : 0u);
        if (c.traced) {
            EXPECT_EQ(rec.entries[0].kind, TRACE_RECEIVE);
            EXPECT_EQ(rec.entries[0].lengthOrCode, rc);
        }
    }
}

TEST_F(FramingTest, CutMessageIsDrainedAndTheNextOneReadCorrectly) {
    // A limit of 100 makes the reader drop everything past 100 bytes. The drop must consume
    // exactly the rest of the message.
    fr.xmsgsize = 100;
    // The dropped rest spans several scratch pieces.
    Bytes big = Pattern(100 + 2 * HSMS_DRAIN_PIECE + 7, 9);
    // The following frame has 3 body bytes and a different session, stream, function and system
    // value, so any misalignment after the drain shows in every field.
    Bytes next = Frame(13, {1, 2, 3}, 0x0002, 0x05, 6, 0, 0, 0xABCD1234);
    // The whole send can exceed the socket buffer. It runs on its own thread so it can finish
    // while the reader drains.
    std::thread writer([&] { SendRaw(pair.client, Message(big) + next); });
    Bytes sized(200);
    // The buffer holds 200 bytes but xmsgsize caps the read at 100. The rest (2 × HSMS_DRAIN_PIECE
    // + 7 bytes) is read and thrown away.
    EXPECT_EQ(TCPRead(pair.server, fr, hd, sized, -500, &xerr1, "test", 1), 100);
    EXPECT_EQ(xerr1, E_2BIG);
    EXPECT_EQ(std::memcmp(sized.data(), big.data(), 100), 0);
    writer.join();
    // Getting 3 bytes and the system value split into 0xABCD and 0x1234 shows that the drain
    // stopped exactly at the next length field.
    EXPECT_EQ(TCPRead(pair.server, fr, hd, sized, -500, &xerr1, "test", 1), 3);
    EXPECT_EQ(xerr1, 0);
    EXPECT_EQ(hd.devid, 2);
    EXPECT_EQ(hd.stream, 5);
    EXPECT_EQ(hd.function, 6);
    EXPECT_EQ(hd.srcid, 0xABCD);
    EXPECT_EQ(hd.xid, 0x1234);
    EXPECT_EQ(sized[2], 3);
}

// The smaller of the buffer and xmsgsize is the limit. 8 of the 20 body bytes are kept, the other
// 12 are drained, and the header-only frame behind them then reads as 0.
TEST_F(FramingTest, BodyBufferSmallerThanXmsgsize) {
    fr.xmsgsize = 1000;
    Bytes small(8);
    SendRaw(pair.client, Message(Pattern(20)) + Frame(10));
    EXPECT_EQ(TCPRead(pair.server, fr, hd, small, -500, &xerr1, "test", 1), 8);
    EXPECT_EQ(xerr1, E_2BIG);
    EXPECT_EQ(Read(), 0);
}

// Each case leaves a message unfinished at a different place and keeps the connection open, so
// only a time-out can end the read.
TEST_F(FramingTest, T8ExpiresInTheLengthAndInTheBody) {
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"in the length", {0, 0}},
        {"in the header", Head(Frame(20), 10)},
        {"in the body", Frame(20, Pattern(3))},
        {"in the dropped rest", Frame(40, Pattern(20))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair p;
        rec.entries.clear();
        SendRaw(p.client, c.wire);
        auto start = std::chrono::steady_clock::now();
        // A long header time-out: only T8 (200 ms) may end the read once a message has begun; the
        // header time-out (5 s) would end it far later.
        EXPECT_EQ(TCPRead(p.server, fr, hd, body, 5, &xerr1, "test", 1), E_T8TIMEDOUT);
        long long ms = ElapsedMs(start);
        // 190 leaves 10 ms of timer slack below T8. 4000 stays well under the 5 s header wait.
        EXPECT_GE(ms, 190);
        EXPECT_LT(ms, 4000);
        EXPECT_TRUE(rec.entries.empty());  // reported by the receive loop, not here
    }
}

// T8 limits each gap between pieces, not the whole message. Five gaps of 100 ms each stay under
// the 400 ms T8, while the message as a whole takes about 500 ms.
TEST_F(FramingTest, PiecesWithinT8AreReadWholeBeyondT8InTotal) {
    fr.xmsgsize = 1000;
    fr.t8 = -400;
    Bytes wire = Message(Pattern(30));
    std::thread writer([&] {
        // Six pieces 100 ms apart (500 ms in all) under a T8 of 400 ms; the first splits the length.
        // The pauses are the pacing under test, not a wait for the reader.
        const std::size_t cuts[] = {0, 2, 9, 14, 20, 33, wire.size()};
        // The cuts fall inside the length (2), inside the header (9), at the end of the header
        // (14) and inside the body (20 and 33). Every stage of the reader therefore resumes after
        // a pause.
        for (int i = 0; i < 6; ++i) {
            if (i) std::this_thread::sleep_for(milliseconds(100));
            SendRaw(pair.client, Bytes(wire.begin() + std::ptrdiff_t(cuts[i]),
                                       wire.begin() + std::ptrdiff_t(cuts[i + 1])));
        }
    });
    auto start = std::chrono::steady_clock::now();
    Bytes out(1000);
    // One second is enough for the first piece. After that only T8 applies.
    EXPECT_EQ(TCPRead(pair.server, fr, hd, out, -1000, &xerr1, "test", 1), 30);
    // The last piece comes after five pauses of 100 ms, so a result earlier than about 450 ms
    // would mean the read ended too soon.
    EXPECT_GE(ElapsedMs(start), 450);
    EXPECT_EQ(std::memcmp(out.data(), wire.data() + 14, 30), 0);
    writer.join();
}

TEST_F(FramingTest, FailuresWhileClosingAreNotTraced) {
    // With fshut set to 1, the failure after the peer closes still comes back as EZ_CONNRESET but
    // gives no trace line.
    std::atomic<int> fshut{1};
    fr.fshut = &fshut;
    NetClose(pair.client);
    EXPECT_EQ(Read(), EZ_CONNRESET);
    EXPECT_TRUE(rec.entries.empty());
}

TEST_F(FramingTest, StopEndsABlockedReadOnASharedConnection) {
    // The shared connection takes over pair.server. From then on reads borrow it through shared.
    NetSharedConn shared;
    ASSERT_EQ(shared.Attach(pair.server), 0);
    // A read without a limit: only the stop can end it.
    auto reader =
        std::async(std::launch::async, [&] { return TCPRead(shared, fr, hd, body, 0, &xerr1, "test", 1); });
    // Waiting until the reader holds the connection makes sure the Stop hits a read that is
    // blocked, not one that has yet to start.
    ASSERT_TRUE(shared.WaitBorrowed(10000)) << "the reader never took the connection";
    EXPECT_EQ(shared.Stop(), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop did not end the read";
    EXPECT_EQ(reader.get(), EZ_CONNRESET);
    // After the stop the connection closes. A later read fails at once with E_BADF, so its 10 ms
    // wait never matters.
    EXPECT_TRUE(shared.WaitClosed(1000));
    EXPECT_EQ(TCPRead(shared, fr, hd, body, -10, &xerr1, "test", 1), E_BADF);
}

TEST_F(FramingTest, WriteRoundTripAndWireBytes) {
    MessageHeader out;
    out.devid = 0x8123;
    out.stream = 0x81;
    out.function = 3;
    out.srcid = 0xBEEF;
    out.xid = 0x1234;
    Bytes payload = Pattern(9);
    // TCPWrite returns the body length, not the bytes put on the wire.
    EXPECT_EQ(TCPWrite(pair.client, fr, out, payload, nullptr, "test", 1), 9);
    // 23 bytes: 4 of length, 10 of header and the 9-byte body.
    Bytes raw(23);
    ASSERT_EQ(NetRecvAll(pair.server, raw.data(), 23, -1000), 23);
    // The length field is 19 (10 + 9). srcid and xid go into the system bytes as 0xBEEF1234, and
    // devid goes into the session field.
    EXPECT_EQ(raw, Frame(19, payload, 0x8123, 0x81, 3, 0, 0, 0xBEEF1234));
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].kind, TRACE_SEND);
    EXPECT_EQ(rec.entries[0].lengthOrCode, 9);

    // Back through the reader, header-only included.
    EXPECT_EQ(TCPWrite(pair.client, fr, out, payload, nullptr, "test", 1), 9);
    // A header-only control message with devid 0xFFFF and the linktest S-type. The write returns 0
    // because there is no body.
    MessageHeader ctl;
    ctl.devid = 0xFFFF;
    ctl.stype = HSMS_LINKTEST_REQ;
    ctl.srcid = 7;
    ctl.xid = 8;
    EXPECT_EQ(TCPWrite(pair.client, fr, ctl, {}, nullptr, "test", 1), 0);
    EXPECT_EQ(Read(), 9);
    // The whole header is compared byte for byte with what was written, not field by field.
    EXPECT_EQ(std::memcmp(&hd, &out, sizeof hd), 0);
    EXPECT_EQ(std::memcmp(body.data(), payload.data(), 9), 0);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(std::memcmp(&hd, &ctl, sizeof hd), 0);
}

TEST(FramingWrite, ChunksAndTestModeOptions) {
    // A packet socket pair shows every send as one record.
    int sv[2];
    // With a sequenced-packet pair each send arrives as its own record. The record sizes show how
    // many writes TCPWrite made and how big each was.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    NetConn w, r;
    w.socket = sv[0];
    r.socket = sv[1];
    Recorder rec;
    TcpFraming fr;
    fr.trace = &Recorder::Hook;
    fr.traceArgument = &rec;
    MessageHeader hd;
    hd.devid = 1;
    hd.stream = 1;
    hd.function = 13;
    Bytes body7 = Pattern(7);

    // Takes records without waiting until none are left, and returns their sizes and their bytes
    // joined together. 256 bytes is more than the largest record here (21).
    auto Records = [&] {
        std::vector<int> sizes;
        Bytes all;
        uint8_t buf[256];
        for (;;) {
            ssize_t n = recv(r.socket, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            sizes.push_back(int(n));
            all.insert(all.end(), buf, buf + n);
        }
        return std::make_pair(sizes, all);
    };
    // xmod turns the options on and select chooses which ones apply. The case "options not in
    // force" keeps select 7 with xmod 0 and expects a plain write. xpr0 holds the P-type and
    // S-type to put on the wire, and xpr1[0] the chunk size.
    auto Opt = [](uint8_t xmod, uint8_t sel, uint8_t p, uint8_t s, uint16_t chunk) {
        TcpSendOptions o;
        o.xmod = xmod;
        o.select = sel;
        o.xpr0[0] = p;
        o.xpr0[1] = s;
        o.xpr1[0] = chunk;
        return o;
    };
    struct Case {
        const char* name;
        bool withBody;
        TcpSendOptions opt;
        std::vector<int> sizes;
        uint8_t ptype, stype;
    } cases[] = {
        {"no options: one gathered write", true, Opt(0, 0, 0, 0, 0), {21}, 0, 0},
        {"chunk 1, header only", false, Opt(1, TCP_OPT_CHUNK, 0, 0, 1), std::vector<int>(14, 1), 0, 0},
        {"chunk 5 with a body", true, Opt(1, TCP_OPT_CHUNK, 0, 0, 5), {5, 5, 4, 5, 2}, 0, 0},
        {"chunk 0 is the whole piece", true, Opt(1, TCP_OPT_CHUNK, 0, 0, 0), {21}, 0, 0},
        {"P-type", true, Opt(1, TCP_OPT_PTYPE, 1, 9, 0), {21}, 1, 0},
        {"S-type", false, Opt(1, TCP_OPT_STYPE, 1, 9, 0), {14}, 0, 9},
        {"both and chunks", false, Opt(1, 7, 2, 8, 10), {10, 4}, 2, 8},
        {"options not in force", true, Opt(0, 7, 2, 8, 1), {21}, 0, 0},
    };
    // The expected sizes show that chunks do not cross from header to body. With chunk 5 the 14
    // header bytes go as 5, 5 and 4, and the 7 body bytes as 5 and 2. Chunk 0 gives one write of
    // 21 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.entries.clear();
        Bytes body = c.withBody ? body7 : Bytes{};
        EXPECT_EQ(TCPWrite(w, fr, hd, body, &c.opt, "test", 1), int(body.size()));
        auto [sizes, all] = Records();
        EXPECT_EQ(sizes, c.sizes);
        // The wire carries the P-type and S-type from the options, and system bytes 0, because
        // srcid and xid were left at 0.
        EXPECT_EQ(all, Frame(uint32_t(10 + body.size()), body, 1, 1, 13, c.ptype, c.stype, 0));
        // The trace shows the header as requested.
        ASSERT_EQ(rec.entries.size(), 1u);
        // The trace still shows P-type 0 and S-type 0 even where the wire carries other values.
        EXPECT_EQ(rec.entries[0].hd.ptype, 0);
        EXPECT_EQ(rec.entries[0].hd.stype, 0);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(FramingTest, WriteFailures) {
    MessageHeader h;
    // Closing the reading side makes later writes from the client fail.
    NetClose(pair.server);
    Bytes payload(4096);
    int rc = 0;
    // The first writes can still land in the socket buffer before the peer's reset arrives. The
    // loop therefore writes until one fails, at most 100 times.
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = TCPWrite(pair.client, fr, h, payload, nullptr, "test", 1);
    EXPECT_EQ(rc, EZ_CONNRESET);
    ASSERT_FALSE(rec.entries.empty());
    EXPECT_EQ(rec.entries.back().kind, TRACE_SEND);
    // The failed write is traced as SEND with the error code in place of a length.
    EXPECT_EQ(rec.entries.back().lengthOrCode, EZ_CONNRESET);

    // A body too long for the length field is refused before anything is written.
    std::span<const uint8_t> huge(payload.data(), std::size_t(INT32_MAX));
    EXPECT_EQ(TCPWrite(pair.client, fr, h, huge, nullptr, "test", 1), E_INVAL);

    // A shared connection with nothing attached is refused with E_BADF.
    NetSharedConn none;
    EXPECT_EQ(TCPWrite(none, fr, h, payload, nullptr, "test", 1), E_BADF);
}
