// Command batches: records are emptied for reuse, and a batch the queue takes in part keeps the rest.
#include "bridge/command_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "bridge/command_queue.h"

namespace {

auto AllFields(const bridge::InCmd& c) {
  return std::tie(c.Cmd, c.Count, c.ThreadID, c.MessageID, c.ReplyToMessageID, c.ClientMsgID, c.Number, c.Numbers,
                  c.GroupName, c.Body, c.Path, c.FileName, c.Mime, c.Caption, c.Emoji, c.Remove, c.PartID, c.MediaID,
                  c.KeyB64, c.Cookies, c.Session);
}

// How many fields two records have alike.
template <class Tuple, std::size_t... I>
int CountAlike(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
  return ((std::get<I>(a) == std::get<I>(b) ? 1 : 0) + ...);
}
int FieldsAlike(const bridge::InCmd& a, const bridge::InCmd& b) {
  using Fields = decltype(AllFields(a));
  return CountAlike(AllFields(a), AllFields(b), std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

TEST(CommandBatch, AClearedRecordIsAsNewAndGivesBackLargeStorage) {
  const std::string big(4096, 'b');
  const std::string line =
      R"({"cmd":"c","count":3,"threadId":"t","messageId":"m","replyToMessageId":"r","clientMsgId":"k",)"
      R"("number":"n","numbers":["1","2"],"groupName":"g","body":")" +
      big +
      R"(","path":"p","fileName":"f","mime":"x/y","caption":"cap","emoji":"e","remove":true,)"
      R"("partId":"pi","mediaId":"mi","keyB64":"kb","cookies":{"a":"1"},"session":"s"})";
  bridge::InCmd cmd;
  ASSERT_TRUE(bridge::DecodeInCmd(line, cmd));
  // Every field set, so that a field the clearing forgets shows below.
  const bridge::InCmd fresh;
  ASSERT_EQ(FieldsAlike(cmd, fresh), 0);
  EXPECT_EQ(cmd.Body, big);

  bridge::ClearCmd(cmd);
  EXPECT_EQ(FieldsAlike(cmd, fresh), static_cast<int>(std::tuple_size_v<decltype(AllFields(cmd))>));
  EXPECT_LT(cmd.Body.capacity(), big.size());
}

TEST(CommandBatch, TheQueueTakesWhatFitsAndTheRestStaysInOrder) {
  bridge::CommandQueue q(2);
  bridge::CommandBatch batch;
  for (const char* id : {"a", "b", "c"}) batch.Add().ClientMsgID = id;
  q.PushBatch(batch);
  ASSERT_EQ(batch.size(), 1u) << "one command did not fit";
  EXPECT_EQ(batch.Commands()[0].ClientMsgID, "c");

  bridge::CommandBatch taken;
  ASSERT_TRUE(q.PopAll(taken));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken.Commands()[0].ClientMsgID, "a");
  EXPECT_EQ(taken.Commands()[1].ClientMsgID, "b");

  // A line that did not decode gives its record back, empty, to the next command.
  batch.Clear();
  batch.Add().Cmd = "half-read";
  batch.DropLast();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.Add().Cmd.empty());
}

}  // namespace
