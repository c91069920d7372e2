// Refreshes replacing the token while other tasks build requests and serialise the session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "client_fixture.h"

namespace quolink::testing {
namespace {

using ConcurrencyTest = ClientTest;

TEST_F(ConcurrencyTest, ReadersSeeWholeTokensWhileRefreshesReplaceThem) {
  Provision({{"kind", "google"}, {"cookies", {{"SAPISID", "s"}, {"SID", "t"}}}});
  sim_->Post("/refresh-ttl", {{"ttl", 7200000000}});
  constexpr int kRefreshes = 12;

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // What a request builder does: read the token, the identity and the cookies.
        TachyonToken token = auth_->Token();
        auto browser = auth_->Browser();
        HTTPRequest req;
        auth_->AddCookiesToRequest(req, 1704164645);
        auto doc = auth_->MarshalJSON();
        // Every token the simulator hands out comes with a 2 h lifetime; the provisioned one with 24 h.
        if (token.TachyonAuthToken.empty() || !browser || !doc ||
            (token.TachyonTTL != 7200000000 && token.TachyonTTL != 86400000000)) {
          torn.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> refreshers;
  refreshers.reserve(2);
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i) {
    refreshers.emplace_back([&] {
      for (int n = 0; n < kRefreshes / 2; ++n) {
        // Forcing with push keys makes every call refresh.
        if (!client_->tokenRefresher().refreshAuthToken(PushKeys{"https://push.example/1", "p256", "auth"}))
          failures.fetch_add(1);
      }
    });
  }
  for (auto& t : refreshers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(EventCount(), static_cast<std::size_t>(kRefreshes));
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

}  // namespace
}  // namespace quolink::testing
