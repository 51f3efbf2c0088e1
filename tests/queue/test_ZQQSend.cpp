// QSend on every kind of store: order and capacity, the full answer, overwrite, records cut to the
// slot body, long records, bad arguments; QSendWait: a producer blocked on a full queue is woken by a
// take, by QWake or by its time-out, and loses nothing.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QueueTestKit.h"
#include "ZQQueue.h"

using namespace qkit;

class QueuePut : public testing::TestWithParam<Kind> {
  protected:
    void Open(int recsize, int reccount, int extraMode = 0) {
        ASSERT_EQ(
            QOpen(&q, GetParam().mode | extraMode, QueueName(GetParam(), dir, "put"), recsize, reccount), 0);
    }
    ScratchDir dir;
    QueueContext q;
};

INSTANTIATE_TEST_SUITE_P(Kinds, QueuePut, testing::ValuesIn(kAllKinds), KindName);

TEST_P(QueuePut, FreshRingHoldsAllSlotsThenOneLess) {
    Open(64, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PutText(q, "r" + std::to_string(i)), 2);
    EXPECT_EQ(PutText(q, "r4"), E_NOSPC);
    EXPECT_EQ(TakeText(q), "r0");
    EXPECT_EQ(PutText(q, "r4"), E_NOSPC);  // from now on at most 3 unread
    EXPECT_EQ(TakeText(q), "r1");
    EXPECT_EQ(PutText(q, "r4"), 2);
    EXPECT_EQ(PutText(q, "r5"), E_NOSPC);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"r2", "r3", "r4"}));
    // Steady state: puts and takes go round the ring many times in order.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(PutText(q, "a" + std::to_string(i)), i < 10 ? 2 : 3);
        ASSERT_EQ(PutText(q, "b" + std::to_string(i)), i < 10 ? 2 : 3);
        ASSERT_EQ(TakeText(q), "a" + std::to_string(i));
        ASSERT_EQ(TakeText(q), "b" + std::to_string(i));
    }
}

TEST_P(QueuePut, OverwriteDropsOldestAndKeepsOrder) {
    Open(64, 4);
    // Around the first wrap (nothing taken yet) and in the steady state alike, the newest records
    // survive in order and the queue never looks empty while it holds records.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(PutText(q, "r" + std::to_string(i), QM_OVERWRITE), 2);
    EXPECT_EQ(TakeText(q), "r7");
    for (int i = 10; i < 13; ++i) ASSERT_EQ(PutText(q, "r" + std::to_string(i), QM_OVERWRITE), 3);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"r10", "r11", "r12"}));
    // Without the overwrite mode the same full queue refuses and keeps its records.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PutText(q, "s" + std::to_string(i)), 2);
    EXPECT_EQ(PutText(q, "s3"), E_NOSPC);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"s0", "s1", "s2"}));
}

TEST_P(QueuePut, OneSlotRingKeepsWorking) {
    Open(64, 1);
    for (int round = 0; round < 3; ++round) {
        std::string r = "x" + std::to_string(round);
        ASSERT_EQ(PutText(q, r), 2);
        ASSERT_EQ(PutText(q, "y"), E_NOSPC);
        ASSERT_EQ(TakeText(q), r);
        int rc = 0;
        TakeText(q, &rc);
        ASSERT_EQ(rc, EZ_NODATA);
    }
    ASSERT_EQ(PutText(q, "a", QM_OVERWRITE), 1);
    ASSERT_EQ(PutText(q, "b", QM_OVERWRITE), 1);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"b"}));
}

TEST_P(QueuePut, RecordLongerThanBodyIsCutWithoutLongrec) {
    Open(1024, 4);
    auto rec = Pattern(1000, 3);
    EXPECT_EQ(QSend(&q, 0, rec.data(), 1000), 992);
    std::vector<std::uint8_t> buf(2000, 0xEE);
    QueueRecordHeader h;
    ASSERT_EQ(QRecv(&q, 0, buf.data(), 2000, &h), 992);
    EXPECT_EQ(h.length, 1000);
    EXPECT_EQ(h.state, 1);
    EXPECT_TRUE(std::equal(rec.begin(), rec.begin() + 992, buf.begin()));
    EXPECT_EQ(buf[992], 0);  // the buffer was cleared first
}

TEST_P(QueuePut, EmptyRecordAndBadArguments) {
    Open(64, 4);
    EXPECT_EQ(QSend(&q, 0, nullptr, 0), 0);
    QueueRecordHeader h;
    char buf[8];
    EXPECT_EQ(QRecv(&q, 0, buf, sizeof buf, &h), 0);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(QSend(&q, 0, "x", -1), E_INVAL);
    EXPECT_EQ(QSend(&q, 0, nullptr, 5), E_INVAL);
    EXPECT_EQ(QClose(&q), 0);
    EXPECT_EQ(QSend(&q, 0, "x", 1), E_BADF);
    EXPECT_EQ(QSend(nullptr, 0, "x", 1), E_BADF);
}

// A producer that waits for room is woken by each take: 200 records through a 3-slot ring arrive all
// and in order, however the two threads interleave.
TEST_P(QueuePut, WaitingProducerLosesNothing) {
    Open(64, 3);
    constexpr int kRecords = 200;
    std::thread producer([&] {
        for (int i = 0; i < kRecords; ++i) {
            const std::string t = "r" + std::to_string(i);
            ASSERT_EQ(QSendWait(&q, 0, t.data(), static_cast<int>(t.size()), 10000),
                      static_cast<int>(t.size()));
        }
    });
    for (int i = 0; i < kRecords; ++i) {
        char buf[16] = {};
        const int n = QRecvWait(&q, 0, buf, sizeof buf, nullptr, 10000);
        ASSERT_GT(n, 0) << "record " << i;
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)), "r" + std::to_string(i));
    }
    producer.join();
}

TEST_P(QueuePut, WaitForRoomEndsOnTimeoutOrWake) {
    Open(64, 2);
    ASSERT_EQ(PutText(q, "a"), 1);
    ASSERT_EQ(PutText(q, "b"), 1);
    const std::int64_t t0 = zqq::MonotonicNs();
    EXPECT_EQ(QSendWait(&q, 0, "c", 1, 30), E_NOSPC);
    EXPECT_GE(zqq::MonotonicNs() - t0, 29000000);
    EXPECT_EQ(QSendWait(&q, 0, "c", 1, 0), E_NOSPC);
    // Waiting without limit ends with QWake (repeated: the waker may run before the wait begins).
    std::promise<void> ready;
    auto waiting = ready.get_future();
    int rc = 0;
    std::thread producer([&] {
        ready.set_value();
        rc = QSendWait(&q, 0, "c", 1, -1);
    });
    waiting.wait();
    auto done = std::async(std::launch::async, [&] { producer.join(); });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) ASSERT_EQ(QWake(&q), 0);
    EXPECT_EQ(rc, E_NOSPC);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"a", "b"}));
}

// Long records: file queues keep them in "<name>.%06d" overflow files, private memory queues in heap
// blocks; shared sections cannot hold them.
class LongRecord : public testing::TestWithParam<Kind> {
  protected:
    ScratchDir dir;
    QueueContext q;
};

INSTANTIATE_TEST_SUITE_P(Kinds, LongRecord, testing::Values(kPrivate, kFile), KindName);

TEST_P(LongRecord, KeptWholeAndFreedOnRead) {
    std::string name = QueueName(GetParam(), dir, "long");
    ASSERT_EQ(QOpen(&q, GetParam().mode | QM_LONGREC | QM_FREEREAD, name, 64, 4), 0);
    auto big = Pattern(5000, 1);
    EXPECT_EQ(QSend(&q, 0, big.data(), 5000), 5000);
    EXPECT_EQ(PutText(q, "short"), 5);
    if (GetParam().mode == 0) EXPECT_EQ(FileSize(name + ".000000"), 5000);
    std::vector<std::uint8_t> buf(6000);
    QueueRecordHeader h;
    ASSERT_EQ(QRecv(&q, 0, buf.data(), 6000, &h), 5000);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
    EXPECT_EQ(h.length, 5000);
    EXPECT_FALSE(FileExists(name + ".000000"));
    EXPECT_EQ(TakeText(q), "short");
}

TEST_P(LongRecord, KeptUntilSlotIsReusedWithoutFreeread) {
    std::string name = QueueName(GetParam(), dir, "keep");
    ASSERT_EQ(QOpen(&q, GetParam().mode | QM_LONGREC, name, 64, 2), 0);
    auto big = Pattern(300, 2);
    ASSERT_EQ(QSend(&q, 0, big.data(), 300), 300);
    std::vector<std::uint8_t> buf(100);
    QueueRecordHeader h;
    ASSERT_EQ(QRecv(&q, 0, buf.data(), 100, &h), 100);  // a small buffer still consumes the record
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
    EXPECT_EQ(h.length, 300);
    if (GetParam().mode == 0) EXPECT_EQ(FileSize(name + ".000000"), 300);
    // Round the ring back to slot 0 with other long records; the old overflow is replaced.
    auto big2 = Pattern(200, 9);
    for (int slot : {1, 0}) {
        ASSERT_EQ(QSend(&q, 0, big2.data(), 200), 200);
        std::vector<std::uint8_t> b(400);
        ASSERT_EQ(QRecv(&q, 0, b.data(), 400, &h), 200);
        EXPECT_EQ(h.slot, slot);
        EXPECT_TRUE(std::equal(big2.begin(), big2.end(), b.begin()));
    }
    if (GetParam().mode == 0) EXPECT_EQ(FileSize(name + ".000000"), 200);
    // Closing frees what is still held (the leak checker watches the heap blocks).
    ASSERT_EQ(QSend(&q, 0, big.data(), 300), 300);
    EXPECT_EQ(QClose(&q), 0);
}

TEST(LongRecordShared, RefusedInSharedSection) {
    QueueContext q;
    EXPECT_EQ(QOpen(&q, QM_MEMORY | QM_SHARED | QM_LONGREC, "pelkara-test/longshared", 64, 4), E_INVAL);
    EXPECT_FALSE(ShmExists(QSectionName("pelkara-test/longshared")));
}
