// Several uploads and downloads at once through one client's shared HTTP client.
#include <gtest/gtest.h>

#include <thread>

#include "media_fixture.h"

namespace quolink::testing {
namespace {

using MediaConcurrencyTest = MediaTest;

// Sizes run from 100000 to 121000 bytes and each task seeds its own data, so bytes that reach the
// wrong task show up as a difference.
TEST_F(MediaConcurrencyTest, ParallelRoundTripsKeepTheirOwnBytes) {
  constexpr int kTasks = 4;
  // Sized before any thread starts, and each task writes only its own element, so no lock is
  // needed. The main thread reads the elements after the joins.
  std::vector<std::string> problems(kTasks);
  std::vector<std::thread> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      base::Bytes data = RandomData(100000 + static_cast<std::size_t>(i) * 7000, static_cast<std::uint32_t>(i));
      for (int round = 0; round < 3; ++round) {
        auto content = client_->UploadMedia(bg_, data, "f.bin", "application/zip");
        if (!content) {
          problems[i] = content.error().message();
          // Leaves only this task's lambda; the other tasks run on, and the loop after the joins
          // reports the text.
          return;
        }
        auto stream = client_->DownloadMedia(bg_, content->mediaid(), KeyOf(content->decryptionkey()));
        if (!stream) {
          problems[i] = stream.error().message();
          return;
        }
        auto got = ReadToEnd(**stream, 3000);
        if (got.error)
          problems[i] = got.error->message();
        else if (got.data != AsString(data))
          problems[i] = "plaintext differs";
        if (!problems[i].empty()) return;
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(problems[i], "") << "task " << i;
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

}  // namespace
}  // namespace quolink::testing
