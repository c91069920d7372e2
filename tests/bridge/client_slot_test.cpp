// The client slot: only the current client's reports run, a retired client's entry is cancelled,
// and a pairing client is not ready.
#include "bridge/client_slot.h"

#include <gtest/gtest.h>

#include "base/test_clock.h"
#include "quolink/session/auth_data.h"

namespace bridge {
namespace {

struct SlotTest : ::testing::Test {
  std::shared_ptr<quolink::Client> NewClient() {
    return std::make_shared<quolink::Client>(quolink::NewAuthData(), std::nullopt, base::Logger::Nop(),
                                             quolink::HTTPSettings{}, clock);
  }
  // An entry whose lifetime and pairing tokens the test can watch.
  SlotEntry Entry(std::shared_ptr<quolink::Client> c, bool pairing) {
    auto [lifetime, cancel] = base::WithCancel(root);
    auto [pairCtx, pairCancel] = base::WithCancel(lifetime);
    lifetimes.push_back(lifetime);
    pairings.push_back(pairCtx);
    SlotEntry entry{std::move(c), cancel, std::nullopt, pairing};
    if (pairing) entry.pairCancel = pairCancel;
    return entry;
  }

  base::TestClock clock;
  base::Context root = base::Context::Background(clock);
  std::vector<base::Context> lifetimes;
  std::vector<base::Context> pairings;
  ClientSlot slot;
};

TEST_F(SlotTest, OnlyTheCurrentClientReports) {
  auto a = NewClient();
  auto b = NewClient();
  slot.swap(Entry(a, false));
  int reports = 0;
  EXPECT_TRUE(slot.reportIfCurrent(a.get(), [&] { ++reports; }));
  EXPECT_FALSE(slot.reportIfCurrent(b.get(), [&] { ++reports; }));
  EXPECT_TRUE(slot.reportIfCurrent(nullptr, [&] { ++reports; }));  // a report of no client always runs
  EXPECT_EQ(reports, 2);

  // Replaced: a's reports and its attempt to clear the slot change nothing.
  auto old = slot.swap(Entry(b, false));
  EXPECT_EQ(old.client, a);
  EXPECT_FALSE(slot.reportIfCurrent(a.get(), [&] { ++reports; }));
  EXPECT_FALSE(slot.clearIfCurrent(a.get(), [&] { ++reports; }));
  EXPECT_EQ(slot.current(), b);
  EXPECT_EQ(reports, 2);
}

TEST_F(SlotTest, ClearingCancelsTheEntryAndKeepsTheClientUntilReaped) {
  auto a = NewClient();
  slot.swap(Entry(a, true));
  std::weak_ptr<quolink::Client> watch = a;
  int reports = 0;
  ASSERT_TRUE(slot.clearIfCurrent(a.get(), [&] { ++reports; }));
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(lifetimes[0].Done());
  EXPECT_TRUE(pairings[0].Done());
  EXPECT_EQ(slot.current(), nullptr);
  a.reset();
  EXPECT_FALSE(watch.expired());  // retired, not yet destroyed
  slot.reapRetired();
  EXPECT_TRUE(watch.expired());
}

TEST_F(SlotTest, APairingClientIsNotPairedUntilItsPairingFinishes) {
  auto a = NewClient();
  auto other = NewClient();
  slot.swap(Entry(a, true));
  EXPECT_EQ(slot.current(), a);
  EXPECT_EQ(slot.paired(), nullptr);
  EXPECT_EQ(slot.ready(), nullptr);
  slot.pairingFinished(other.get());  // not current: changes nothing
  EXPECT_EQ(slot.paired(), nullptr);
  slot.pairingFinished(a.get());
  EXPECT_EQ(slot.paired(), a);
}

TEST_F(SlotTest, EveryChangeStartsANewGeneration) {
  auto a = NewClient();
  auto b = NewClient();
  slot.swap(Entry(a, false));
  auto first = slot.generationOf(a.get());
  ASSERT_TRUE(first);
  EXPECT_FALSE(slot.generationOf(b.get()));
  EXPECT_TRUE(slot.isGeneration(*first));
  slot.swap(Entry(a, false));  // even the same client put back is a new generation
  EXPECT_FALSE(slot.isGeneration(*first));
  auto second = slot.generationOf(nullptr);
  ASSERT_TRUE(second);
  slot.clearIfCurrent(nullptr);
  EXPECT_FALSE(slot.isGeneration(*second));
}

}  // namespace
}  // namespace bridge
