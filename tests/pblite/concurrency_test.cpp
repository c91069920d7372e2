// The codec keeps no state between calls: many tasks may write and read at once.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace {

TEST(PbliteConcurrency, ParallelWritesAndReadsAgree) {
  // Built before the threads start; each thread only reads it.
  client::AckMessageRequest shared;
  shared.mutable_authdata()->set_requestid("r");
  shared.mutable_emptyarr();
  for (int i = 0; i < 20; ++i) shared.add_acks()->set_requestid("ack-" + std::to_string(i));
  const std::string want = *pblite::Marshal(shared);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto text = pblite::Marshal(shared);
        client::AckMessageRequest back;
        rpc::LongPollingPayload frame;
        if (!text || *text != want || !pblite::Unmarshal(*text, back) ||
            !google::protobuf::util::MessageDifferencer::Equals(back, shared) ||
            !pblite::Unmarshal("[null,null,null,[3]]", frame) || frame.ack().count() != 3) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
