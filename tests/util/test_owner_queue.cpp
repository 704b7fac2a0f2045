#include <gtest/gtest.h>

#include <string>

#include "util/owner_queue.h"

using namespace quorvel;

namespace {

// The item `q.pop_next` takes, and its owner ("-" when none may be taken).
std::string next(util::OwnerQueue<std::string>& q) {
    std::string owner;
    auto item = q.pop_next(&owner);
    return item ? owner + ":" + *item : "-";
}

std::string shown(const std::string* item) {
    return item ? *item : "-";
}

}  // namespace

// An owner holds at most its share of turns, alone or not: its further items wait until one of
// its turns ends, while another owner's item is taken at once; the item that has waited longest
// is still there to be taken out of turn (to be told to come back later).
TEST(OwnerQueue, AnOwnerHoldsAtMostItsShareAloneOrNot) {
    util::OwnerQueue<std::string> q;
    q.set_share(2);
    for (const char* item : {"1", "2", "3", "4"}) q.push("a", item);
    EXPECT_EQ(next(q), "a:1");
    EXPECT_EQ(next(q), "a:2");
    // Alone at its share: nothing may be taken, though its items wait.
    EXPECT_EQ(next(q), "-");
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(shown(q.oldest_servable()), "-");
    EXPECT_EQ(shown(q.oldest()), "3");

    q.push("b", "5");
    EXPECT_EQ(shown(q.oldest_servable()), "5");
    EXPECT_EQ(shown(q.oldest()), "3");
    EXPECT_EQ(next(q), "b:5");
    EXPECT_EQ(next(q), "-");

    // Taken out of turn, the oldest counts against its owner like any turn.
    std::string owner;
    EXPECT_EQ(q.pop_oldest(&owner), "3");
    EXPECT_EQ(owner, "a");
    EXPECT_EQ(q.held("a"), 3u);
    q.release("a");
    EXPECT_EQ(next(q), "-");
    q.release("a");
    EXPECT_EQ(shown(q.oldest_servable()), "4");
    EXPECT_EQ(next(q), "a:4");
    EXPECT_TRUE(q.empty());
}

// With a share of one, the turn of one writer at a time: once its holder ends it, the next goes
// by the order (the owner served longest ago first), and the holder's own next item is taken as
// soon as it is the only one, never held back by the turn it has just ended.
TEST(OwnerQueue, OneTurnAtATimeGoesToTheNextOnceItsHolderEndsIt) {
    util::OwnerQueue<std::string> q;
    q.hold("a");
    q.push("a", "a2");
    q.push("b", "b1");
    q.release("a");
    EXPECT_EQ(next(q), "b:b1");
    q.release("b");
    EXPECT_EQ(next(q), "a:a2");
    q.push("a", "a3");
    EXPECT_EQ(next(q), "-");
    q.release("a");
    EXPECT_EQ(next(q), "a:a3");
}

// Among many owners the order holds through every change: fewest turns held first, then the
// owner served longest ago, then the earliest item; an item that gives up its wait leaves the
// order, and an owner whose turn ends comes back into it by the turns it still holds.
TEST(OwnerQueue, TheOrderHoldsAmongManyOwnersThroughRemovalsAndEndedTurns) {
    util::OwnerQueue<std::string> q;
    q.set_share(2);
    for (int i = 0; i < 100; ++i) q.push("o" + std::to_string(i), std::to_string(i));
    // Each owner once, in arrival order; then the first two again, served longest ago.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(next(q), "o" + std::to_string(i) + ":" + std::to_string(i));
    q.push("o0", "0b");
    q.push("o1", "1b");
    EXPECT_TRUE(q.remove("o50", [](const std::string& item) { return item == "50"; }));
    EXPECT_FALSE(q.remove("o50", [](const std::string& item) { return item == "50"; }));
    // Owners holding nothing go before those holding a turn, whatever waited longer.
    EXPECT_EQ(next(q), "o51:51");
    for (int i = 52; i < 100; ++i) next(q);
    EXPECT_EQ(shown(q.oldest()), "0b");
    q.release("o1");
    // o1 holds nothing now: it goes before o0, which holds a turn though it was served first.
    EXPECT_EQ(next(q), "o1:1b");
    EXPECT_EQ(next(q), "o0:0b");
    EXPECT_TRUE(q.empty());
    // At its share an owner leaves the order until a turn ends.
    q.push("o0", "0c");
    EXPECT_EQ(next(q), "-");
    EXPECT_EQ(shown(q.oldest_servable()), "-");
    q.release("o0");
    EXPECT_EQ(shown(q.oldest_servable()), "0c");
    EXPECT_EQ(next(q), "o0:0c");
}
