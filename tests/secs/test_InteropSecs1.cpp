// Interoperability of our SECS-I line with an independent implementation: the SECS-I communicators of
// secs4js (tests/interop/peer_secs1.mjs), over TCP with our equipment against its host and our host
// against its equipment, and once over a serial line (two linked pseudo-terminals, its serial
// communicator on one, our port on the other).
//
// Where secs4js departs from SEMI E4 the cases show it and our side keeps to the protocol:
//  - it refuses (NAK) a single block numbered 0, so our side numbers single blocks 1 (DEVMODE 0x0004);
//  - it expects the blocks of a multi-block message one after the other after a single line bid, and
//    reads our ENQ before the second block as a (too short) length byte: a multi-block message from us,
//    with a bid before every block as the protocol has it, never reaches it, and our send ends with
//    the retry limit;
//  - it sends the blocks of a multi-block message without a bid before each one (and repeats a refused
//    block without a new bid), which our side does not take as blocks: such a message never reaches us,
//    and our side reports the broken message (T4) and goes on;
//  - it never sets the R-bit (its equipment's messages look like the host's), which our side, like the
//    protocol's device check, does not look at.
#include <gtest/gtest.h>

#include <string>

#include "../TestPty.h"
#include "test_InteropKit.h"

using namespace interop;

namespace {

// Our keys on every SECS-I line: single blocks numbered 1, short timers.
const std::string kOurKeys = "DEVMODE=0x1804\nT1=100\nT2=2\nT4=3\nXRETRY=2\n";

// <A[n]> with two length bytes: n + 3 bytes.
Bytes Long(std::size_t n) {
    Bytes b{0x42, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return b;
}

class InteropSecs1 : public PeerTest {
  protected:
    void TearDown() override {
        if (ours_ && peer_) DumpOnFailure(*peer_, *ours_, dir_.File("peer.err"));
        if (ours_) ours_->Close();
        if (peer_) peer_->Stop();
    }
    // Opens our side and waits for its line.
    void Ours(int secsmode, const std::string& keys) {
        ours_ = std::make_unique<OurSide>(dir_, secsmode, port_, kOurKeys + keys);
        ASSERT_EQ(ours_->Open(), 0);
        ASSERT_TRUE(ours_->trace.WaitFor("INITIALIZE ", 5000));
    }
    void Peer(const std::vector<std::string>& args) {
        peer_ = std::make_unique<PeerProcess>(dir_.File("peer.err"));
        ASSERT_TRUE(peer_->Start(args, "peer_secs1.mjs"));
        ASSERT_TRUE(peer_->Wait("ready", 10000)) << "the peer did not start";
    }
    // S1F1 W both ways, each answered by the other side.
    void AreYouThereBothWays() {
        const std::size_t from = ours_->Size();
        peer_->Command("send p1 1 1 1 -");
        const std::string r = peer_->Result("p1", 10000);
        EXPECT_EQ(Field(r, "reply"), "S1F2") << r;
        EXPECT_EQ(Field(r, "body"), Hex(ours_->autoReply ? OurS1F2() : Bytes{})) << r;
        EXPECT_TRUE(ours_->WaitMessage(0x8101, 5000, from));

        EXPECT_GE(ours_->Send(0x8101, {}), 0);
        const auto reply = ours_->WaitMessage(0x0102, 10000, from);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(Hex(reply->body), kPeerS1F2);
        EXPECT_TRUE(peer_->Wait("msg S1F1 W", 5000));
    }
};

}  // namespace

TEST_F(InteropSecs1, OurEquipmentAgainstItsHostOverTcp) {
    Ours(0x12, "");  // SECS-I over TCP, equipment, passive, slave
    Peer({"--role", "active", "--port", std::to_string(port_), "--equip", "0", "--master", "1", "--t2", "1"});
    AreYouThereBothWays();

    // A message of one full block (244 bytes) still reaches it.
    EXPECT_GE(ours_->Send(0x060B, Long(241)), 0);
    EXPECT_TRUE(peer_->Wait("msg S6F11 - ", 5000));

    // Its deviation: its multi-block message (no bid before the second block) does not reach us; our
    // side reports the broken message when T4 has passed, and the line goes on.
    const std::size_t from = ours_->Size(), peerFrom = peer_->Size();
    peer_->Command("send p2 6 11 0 " + Hex(Long(400)));
    EXPECT_TRUE(
        ours_->Wait([](const Rec& r) { return r.event == 0 && r.result == E_T4TIMEDOUT; }, 10000, from));
    EXPECT_TRUE(peer_->Wait("ev error Retry limit exceeded waiting for ACK", 10000, peerFrom));
    EXPECT_FALSE(ours_->WaitMessage(0x060B, 0, from).has_value());
    AreYouThereBothWays();
}

TEST_F(InteropSecs1, OurHostAgainstItsEquipmentOverTcp) {
    Peer({"--role", "passive", "--port", std::to_string(port_), "--equip", "1", "--master", "1"});
    Ours(0x42, "");  // SECS-I over TCP, host, active, slave
    AreYouThereBothWays();

    // Its deviation: a multi-block message from us (a bid before each block) does not reach it.
    const std::size_t from = peer_->Size();
    EXPECT_EQ(ours_->Send(0x060B, Long(400)), E_RETRYOVER);
    EXPECT_FALSE(peer_->Wait("msg S6F11", 1000, from).has_value());
    // The line goes on: once its receiver has given up the broken message, single blocks pass again.
    EXPECT_TRUE(peer_->Wait("ev error T1 Timeout", 10000, from));
    AreYouThereBothWays();
}

TEST_F(InteropSecs1, OurEquipmentAgainstItsHostOnASerialLine) {
    PtyLink link;
    ASSERT_TRUE(link.ok());
    Ours(0x30, "SDEVICE=" + link.a.path + "\n");  // SECS-I on a serial port, equipment, master
    Peer({"--role", "serial", "--path", link.b.path, "--equip", "0"});
    AreYouThereBothWays();
}
