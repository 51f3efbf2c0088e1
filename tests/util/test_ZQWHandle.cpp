// The handle table: slot order, full table, a slot asked for by number, stale holders, reservations,
// and objects that outlive the close of their handle.
#include <gtest/gtest.h>

#include <memory>

#include "ZQWHandle.h"
#include "ZQWResult.h"

namespace {

struct Item {
    int owner = 0;
};

using Table = HandleTable<Item, 3>;

std::shared_ptr<Item> Make(int owner = 0) {
    auto p = std::make_shared<Item>();
    p->owner = owner;
    return p;
}

}  // namespace

TEST(HandleTable, SlotsInOrderUntilFull) {
    struct Case {
        HandleOrder order;
        int handles[3];
    } cases[] = {{HandleOrder::Lowest, {1, 2, 3}}, {HandleOrder::Highest, {3, 2, 1}}};
    for (const Case& c : cases) {
        Table t;
        for (int h : c.handles) EXPECT_EQ(t.Add(Make(), c.order), h);
        EXPECT_EQ(t.Add(Make(), c.order), E_NOSPC);
        EXPECT_NE(t.Take(c.handles[1]), nullptr);
        EXPECT_EQ(t.Add(Make(), c.order), c.handles[1]);  // the freed slot is taken again
    }
}

TEST(HandleTable, BadHandlesAndEmptySlots) {
    Table t;
    for (int h : {-1, 0, 1, 4}) {
        EXPECT_EQ(t.Get(h), nullptr) << h;
        EXPECT_EQ(t.Take(h), nullptr) << h;
    }
    for (int h : {0, 4}) EXPECT_EQ(t.Put(h, Make()), E_INVAL) << h;
    EXPECT_EQ(t.Put(2, Make()), 0);
    EXPECT_EQ(t.Put(2, Make()), E_BUSY);
    EXPECT_EQ(t.Add(Make()), 1);
    EXPECT_EQ(t.Add(Make()), 3);  // slot 2 is taken
}

TEST(HandleTable, StaleHoldersGiveUpTheirSlots) {
    Table t;
    auto stale = [](const Item& i) { return i.owner != 7; };
    for (int h = 1; h <= 3; ++h) ASSERT_EQ(t.Add(Make(h == 2 ? 7 : 1)), h);
    EXPECT_EQ(t.Add(Make(7), HandleOrder::Highest, stale), 3);  // owner 1 in slot 3 is stale
    EXPECT_EQ(t.Put(2, Make(7), stale), E_BUSY);                // owner 7 is not
    EXPECT_EQ(t.Put(1, Make(7), stale), 0);
    EXPECT_EQ(t.Get(1)->owner, 7);
}

TEST(HandleTable, ReservationsAndCloseWhileInUse) {
    Table t;
    auto reserved = Make();
    const int h = t.Add(reserved);
    ASSERT_EQ(h, 1);
    auto other = Make();
    EXPECT_FALSE(t.Replace(h, other.get(), Make()));  // only the reservation is replaced
    auto loaded = Make(5);
    EXPECT_TRUE(t.Replace(h, reserved.get(), loaded));
    EXPECT_FALSE(t.TakeIf(h, reserved.get()));
    EXPECT_EQ(t.Get(h), loaded);

    std::shared_ptr<Item> inUse = t.Get(h);
    std::weak_ptr<Item> watch = inUse;
    EXPECT_TRUE(t.TakeIf(h, loaded.get()));
    loaded.reset();
    EXPECT_EQ(t.Get(h), nullptr);
    EXPECT_FALSE(watch.expired());  // the user's copy keeps it
    inUse.reset();
    EXPECT_TRUE(watch.expired());
}
