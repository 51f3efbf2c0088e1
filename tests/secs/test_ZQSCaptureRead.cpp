// Tests of the capture reader: what ZQSCapture writes reads back as the same messages in the same
// order (a 1 MiB message over many segments, both directions, two connections); a lost segment drops
// only the message it belonged to; SECS-I blocks are joined into messages, a repeated block is taken
// once and a block with a bad checksum not at all; files that are no capture are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "CaptureTestKit.h"
#include "ZQSCapture.h"
#include "ZQSCaptureRead.h"
#include "ZQWResult.h"

namespace fs = std::filesystem;

using namespace capture_test;

namespace {

struct Sent {
    bool sent;
    int port;
    MessageHeader h;
    std::vector<std::uint8_t> body;
};

// Rewrites a pcap file without the records whose index is in `drop`.
void DropRecords(const std::string& from, const std::string& to, const std::vector<int>& drop) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(from.c_str(), err);
    ASSERT_NE(in, nullptr) << err;
    // The copy keeps the input's link type, so the reader decodes what is left the same way; 65535
    // is the snapshot length in the new file's header.
    pcap_t* dead = pcap_open_dead(pcap_datalink(in), 65535);
    pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
    pcap_pkthdr* h;
    const u_char* data;
    // i counts records from 0 in file order, so dropping index 3 removes the fourth record.
    for (int i = 0; pcap_next_ex(in, &h, &data) == 1; ++i)
        if (std::find(drop.begin(), drop.end(), i) == drop.end())
            pcap_dump(reinterpret_cast<u_char*>(out), h, data);
    pcap_dump_close(out);
    pcap_close(dead);
    pcap_close(in);
}

}  // namespace

TEST(ZQSCaptureRead, ReadsBackWhatWasWritten) {
    TempDir dir;
    const std::string file = dir.File("c.pcap");
    std::vector<std::uint8_t> big(1 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13);
    // Ports 5000 and 6000 are two connections whose messages interleave, so the reader must keep
    // capture order across connections, not group them.
    const std::vector<Sent> conv = {
        {true, 5000, Data(1, 1, false, 1), {}},
        {false, 5000, Data(1, 2, false, 1), {0x01, 0x00}},
        {false, 6000, Data(6, 11, false, 7), big},  // another connection
        {true, 5000, Data(2, 41, false, 2), {0x41, 0x01, 'X'}},
        {true, 6000, Data(6, 12, false, 7), {0x21, 0x01, 0x00}},
    };
    {
        CaptureSet cs;
        CaptureSettings st;
        st.path = file;
        st.sizeLimit = 64 << 20;
        ASSERT_EQ(CaptureOpen(cs, st), 0);
        // The 1 MiB body goes out as several records, one per segment, while each small message
        // takes one.
        for (const Sent& s : conv)
            CaptureHsmsAt(cs, Ip4("10.0.0.1", 40000 + s.port), Ip4("10.0.0.2", s.port), s.sent, s.h,
                          s.body.data(), int(s.body.size()));
        ASSERT_EQ(CaptureClose(cs), 0);
    }
    std::vector<CapturedMessage> got;
    CaptureReadStats stats;
    std::string error;
    ASSERT_EQ(CaptureRead(file, got, stats, error), 0) << error;
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), conv.size());
    for (std::size_t i = 0; i < conv.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string local = "10.0.0.1:" + std::to_string(40000 + conv[i].port);
        const std::string peer = "10.0.0.2:" + std::to_string(conv[i].port);
        EXPECT_EQ(got[i].from, conv[i].sent ? local : peer);
        EXPECT_EQ(got[i].to, conv[i].sent ? peer : local);
        EXPECT_EQ(MssgSFCode(got[i].header), MssgSFCode(conv[i].h));
        EXPECT_EQ(got[i].header.xid, conv[i].h.xid);
        EXPECT_EQ(got[i].body, conv[i].body);
    }
    // With no record lost, none of the three counters may move.
    EXPECT_EQ(stats.gaps + stats.dropped + stats.skipped, 0u);

    // Without the second segment of the big message: that message is lost, the others stay.
    DropRecords(file, dir.File("gap.pcap"), {3});
    // The vector and counters are reset so the second read starts from nothing.
    got.clear();
    stats = {};
    ASSERT_EQ(CaptureRead(dir.File("gap.pcap"), got, stats, error), 0);
    // Records 0 and 1 are the two small messages on port 5000 and record 2 the first segment of
    // the big one, so dropping index 3 loses only conv[2]; got[2] and got[3] are then conv[3] and
    // conv[4].
    ASSERT_EQ(got.size(), conv.size() - 1);
    EXPECT_EQ(MssgSFCode(got[2].header), MssgSFCode(conv[3].h));
    EXPECT_EQ(MssgSFCode(got[3].header), MssgSFCode(conv[4].h));
    EXPECT_EQ(stats.gaps, 1u);
}

TEST(ZQSCaptureRead, Secs1BlocksMakeMessages) {
    TempDir dir;
    const std::string file = dir.File("s1.pcap");
    // A block: length, header (device 1, S1F1 W, block number, E-bit), data, checksum.
    auto block = [](int number, bool last, std::vector<std::uint8_t> data, bool badSum = false) {
        // The length byte counts the 10 header bytes plus data, not itself or the checksum; byte 5
        // holds the E-bit 0x80 and the high bits of the block number, byte 6 its low byte.
        std::vector<std::uint8_t> b{std::uint8_t(10 + data.size()),
                                    0x00,
                                    0x01,
                                    0x81,
                                    0x01,
                                    std::uint8_t((last ? 0x80 : 0) | (number >> 8)),
                                    std::uint8_t(number),
                                    0x00,
                                    0x00,
                                    0x00,
                                    0x05};
        b.insert(b.end(), data.begin(), data.end());
        // The checksum sums every byte after the length byte; for block(1, true, {}) that is 0x01
        // + 0x81 + 0x01 + 0x80 + 0x01 + 0x05 = 265, so 0x01 then 0x09; badSum adds 1 to make it
        // wrong.
        const unsigned sum = std::accumulate(b.begin() + 1, b.end(), 0u) + (badSum ? 1 : 0);
        b.push_back(std::uint8_t(sum >> 8));
        b.push_back(std::uint8_t(sum));
        return b;
    };
    {
        CaptureSet cs;
        CaptureSettings st;
        st.path = file;
        st.secs1 = true;
        ASSERT_EQ(CaptureOpen(cs, st), 0);
        // Block 1 twice (the repeat taken once), block 2 with a bad checksum (skipped), then a
        // good block 2 with the E-bit, so one message with body 01 02 21 01.
        for (const auto& b : {block(1, false, {0x01, 0x02}), block(1, false, {0x01, 0x02}),
                              block(2, true, {0x21, 0x01}, true), block(2, true, {0x21, 0x01})})
            CaptureSecs1(cs, true, b.data(), int(b.size()));
        // One received block with the E-bit and no data is a whole second message with an empty
        // body.
        const auto single = block(1, true, {});
        CaptureSecs1(cs, false, single.data(), int(single.size()));
        ASSERT_EQ(CaptureClose(cs), 0);
    }
    std::vector<CapturedMessage> got;
    CaptureReadStats stats;
    std::string error;
    ASSERT_EQ(CaptureRead(file, got, stats, error), 0) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].sent);
    EXPECT_EQ(got[0].body, (std::vector<std::uint8_t>{0x01, 0x02, 0x21, 0x01}));
    EXPECT_EQ(MssgSFCode(got[0].header), MssgSF(0x81, 1));
    EXPECT_FALSE(got[1].sent);
    EXPECT_TRUE(got[1].body.empty());
    EXPECT_EQ(stats.skipped, 1u);  // the bad checksum
}

TEST(ZQSCaptureRead, RefusesWhatIsNoCapture) {
    TempDir dir;
    std::vector<CapturedMessage> got;
    CaptureReadStats stats;
    std::string error;
    // A missing file, a text file (with a reason in error) and an empty memory buffer are each
    // refused.
    EXPECT_EQ(CaptureRead(dir.File("none.pcap"), got, stats, error), E_NOENT);
    std::ofstream(dir.File("text.pcap")) << "not a capture at all, just text\n";
    EXPECT_EQ(CaptureRead(dir.File("text.pcap"), got, stats, error), E_INVAL);
    EXPECT_NE(error, "");
    const std::uint8_t empty[1] = {0};
    // Only a negative result is required here, not a particular code.
    EXPECT_LT(CaptureReadMemory(empty, 0, got, stats, error), 0);
}
