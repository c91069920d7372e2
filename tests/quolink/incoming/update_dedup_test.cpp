// The bounded memory of recent updates: what counts as a duplicate and what falls out of it.
#include "quolink/incoming/update_dedup.h"

#include <gtest/gtest.h>

#include "quolink/incoming/incoming_decode.h"

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quolink {
namespace {

UpdateHash HashOf(char content) {
  UpdateHash h{};
  h.fill(static_cast<std::uint8_t>(content));
  return h;
}

struct Step {
  std::string id;
  char content;  // stands for the decrypted event the hash was taken of
  bool duplicate;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RecentUpdatesTest, Sequences) {
  const Case cases[] = {
      {"the same event twice", {{"m1", 'a', false}, {"m1", 'a', true}, {"m1", 'a', true}}},
      {"same id with other content is new",
       {{"A", 'x', false}, {"B", 'x', false}, {"A", 'y', false}, {"C", 'y', false}}},
      {"only the newest entry of an id counts",
       // A:a, then A:b; A:a again is new because the newest A holds b.
       {{"A", 'a', false}, {"A", 'b', false}, {"A", 'a', false}, {"A", 'a', true}}},
      {"eight later updates push the first out of eight entries",
       {{"u0", '0', false},
        {"u1", '1', false},
        {"u2", '2', false},
        {"u3", '3', false},
        {"u4", '4', false},
        {"u5", '5', false},
        {"u6", '6', false},
        {"u7", '7', false},
        {"u8", '8', false},
        {"u0", '0', false},
        {"u8", '8', true}}},
      {"seven later updates keep it",
       {{"u0", '0', false},
        {"u1", '1', false},
        {"u2", '2', false},
        {"u3", '3', false},
        {"u4", '4', false},
        {"u5", '5', false},
        {"u6", '6', false},
        {"u7", '7', false},
        {"u0", '0', true}}},
      {"an empty id is an id like any other", {{"", 'a', false}, {"", 'a', true}, {"", 'b', false}}},
  };
  for (const auto& c : cases) {
    RecentUpdates ring(8);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(ring.seenBefore(s.id, HashOf(s.content)), s.duplicate) << c.name << ", step " << i;
    }
  }
}

// A duplicate leaves the memory alone: otherwise repeated replays would push real updates out.
TEST(RecentUpdatesTest, DuplicatesDoNotAdvanceTheRing) {
  RecentUpdates ring(8);
  ASSERT_FALSE(ring.seenBefore("first", HashOf('f')));
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(ring.seenBefore("id" + std::to_string(i), HashOf('a' + i)));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ring.seenBefore("id6", HashOf('g')));
  EXPECT_TRUE(ring.seenBefore("first", HashOf('f')));
}

// A new hash for a known id makes it the newest entry again, so it outlives ids that changed before it.
TEST(RecentUpdatesTest, AChangedIdBecomesTheNewest) {
  RecentUpdates ring(3);
  ASSERT_FALSE(ring.seenBefore("a", HashOf('1')));
  ASSERT_FALSE(ring.seenBefore("b", HashOf('1')));
  ASSERT_FALSE(ring.seenBefore("c", HashOf('1')));
  ASSERT_FALSE(ring.seenBefore("a", HashOf('2')));  // a is now newer than b and c
  ASSERT_FALSE(ring.seenBefore("d", HashOf('1')));  // b goes
  EXPECT_TRUE(ring.seenBefore("a", HashOf('2')));
  EXPECT_TRUE(ring.seenBefore("c", HashOf('1')));
  EXPECT_FALSE(ring.seenBefore("b", HashOf('1')));
}

// A service replays every unacknowledged update when a stream opens, after however many newer ones:
// the default memory still knows an update replayed behind a long run of others, and forgets the
// oldest once it is full, so it stays bounded.
TEST(RecentUpdatesTest, DefaultMemoryOutlastsALongReplayAndStaysBounded) {
  RecentUpdates ring;
  ASSERT_FALSE(ring.seenBefore("late", HashOf('l')));
  for (std::size_t i = 1; i < RecentUpdates::kDefaultCapacity; ++i) {
    ASSERT_FALSE(ring.seenBefore(std::to_string(i), HashOf('n')));
  }
  EXPECT_TRUE(ring.seenBefore("late", HashOf('l')));
  ASSERT_FALSE(ring.seenBefore("one more", HashOf('n')));
  EXPECT_FALSE(ring.seenBefore("late", HashOf('l')));
}

// A host takes back an update it never showed; an id whose content changed since keeps the newer entry.
TEST(RecentUpdatesTest, ForgetTakesBackOnlyTheUpdateThatWasDropped) {
  RecentUpdates ring(2);
  ASSERT_FALSE(ring.seenBefore("m", updateHash("sent")));
  ASSERT_FALSE(ring.seenBefore("m", updateHash("read")));
  ring.forget("m", "sent");  // an older content of the id: the entry is the newer one's
  EXPECT_TRUE(ring.seenBefore("m", updateHash("read")));
  ring.forget("m", "read");
  EXPECT_FALSE(ring.seenBefore("m", updateHash("read")));  // passes again, and is recorded again

  // The order of the rest holds after a forget: the oldest remaining id is the one evicted.
  ASSERT_FALSE(ring.seenBefore("a", updateHash("1")));
  ring.forget("a", "1");
  ASSERT_FALSE(ring.seenBefore("b", updateHash("1")));
  ASSERT_FALSE(ring.seenBefore("c", updateHash("1")));  // "m" goes
  EXPECT_TRUE(ring.seenBefore("b", updateHash("1")));
  EXPECT_TRUE(ring.seenBefore("c", updateHash("1")));
  EXPECT_FALSE(ring.seenBefore("m", updateHash("read")));
}

// The memory keeps its own index, so its answers are checked against a plain model of the rule (ids
// in order of change, the oldest dropped beyond the bound) over long mixed runs: many ids through a
// small memory, so that entries are evicted, forgotten and reused and probe runs collide and shift.
TEST(RecentUpdatesTest, AgreesWithAPlainModelOverLongMixedRuns) {
  for (const std::size_t capacity : {1u, 7u, 64u}) {
    RecentUpdates ring(capacity);
    std::list<std::pair<std::string, std::string>> order;  // id and content, the oldest first
    std::mt19937 rng(static_cast<unsigned>(capacity));
    std::uniform_int_distribution<int> idOf(0, static_cast<int>(capacity * 3));
    std::uniform_int_distribution<int> contentOf(0, 2);
    std::uniform_int_distribution<int> action(0, 9);
    for (int step = 0; step < 20000; ++step) {
      const std::string id = "id" + std::to_string(idOf(rng));
      const std::string content(1, static_cast<char>('a' + contentOf(rng)));
      auto it = std::find_if(order.begin(), order.end(), [&](const auto& e) { return e.first == id; });
      if (action(rng) == 0) {
        ring.forget(id, content);
        if (it != order.end() && it->second == content) order.erase(it);
        continue;
      }
      const bool duplicate = it != order.end() && it->second == content;
      ASSERT_EQ(ring.seenBefore(id, updateHash(content)), duplicate) << "capacity " << capacity << ", step " << step;
      if (duplicate) continue;
      if (it != order.end()) order.erase(it);
      order.emplace_back(id, content);
      if (order.size() > capacity) order.pop_front();
    }
  }
}

}  // namespace
}  // namespace quolink
