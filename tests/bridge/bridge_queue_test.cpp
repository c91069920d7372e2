// The Bridge in-process: a full queue drops with the busy error and loses nothing else, events from
// many tasks stay whole lines, the error line, batches in the queue, a command's token, and the
// default session path.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/test_clock.h"
#include "bridge/bridge.h"
#include "bridge/command_queue.h"
#include "bridge/flags.h"
#include "bridge/media_line.h"

namespace {

using namespace std::chrono_literals;

// The newline ends a line and does not start another: "a\nb\n" gives two lines, while "a\n\nb"
// gives three with an empty one between. Text after the last newline counts as a line, so
// unfinished output is not overlooked.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Without a connection the bridge answers this command with a single error line that carries the
// id, which lets the tests count and order the answers.
bridge::InCmd React(std::string clientMsgId) {
  bridge::InCmd c;
  c.Cmd = "react";
  c.ClientMsgID = std::move(clientMsgId);
  return c;
}

bridge::InCmd Text(std::string clientMsgId, std::size_t bodyBytes) {
  bridge::InCmd c;
  c.ClientMsgID = std::move(clientMsgId);
  c.Body.assign(bodyBytes, 'x');
  return c;
}

// Holds the worker inside the first command until released, so that the queue behind it fills.
struct FirstCommandHeld {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;

  bridge::BridgeOptions Options() {
    bridge::BridgeOptions options;
    options.sessionIPC = true;
    options.beforeCommand = [this](const bridge::InCmd&) {
      if (!first) return;
      first = false;
      entered.set_value();
      released.wait();
    };
    return options;
  }
};

TEST(BridgeQueue, FullQueueDropsWithBusyErrorAndLosesNothingElse) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  base::TestClock clock;
  auto logs = std::make_shared<base::MemoryLogWriter>();
  auto output = std::make_unique<bridge::MemoryOutput>();
  bridge::MemoryOutput* out = output.get();

  FirstCommandHeld held;
  bridge::Bridge b(held.Options(), base::Logger(logs, base::Level::Warn, clock), std::move(output), clock);
  b.start();

  b.enqueue(React("held"));
  ASSERT_EQ(held.entered.get_future().wait_for(20s), std::future_status::ready);
  for (int i = 0; i < 128; ++i) b.enqueue(React(std::to_string(i)));
  bridge::InCmd extra;
  extra.Cmd = "send_text";
  extra.ThreadID = "t";
  b.enqueue(extra);  // the 129th waiting command

  // enqueue writes the busy error itself, before it returns.
  EXPECT_EQ(
      out->Contents(),
      R"({"clientMsgId":"","cmd":"send_text","event":"error","message":"RCS bridge is busy — please retry","partId":"","threadId":"t"})"
      "\n");
  EXPECT_EQ(
      logs->Lines(),
      std::vector<std::string>{
          R"({"level":"warn","cmd":"send_text","time":"2024-01-02T03:04:05Z","message":"RCS command queue full; dropping command"})"});

  held.release.set_value();
  b.shutdown();
  auto lines = SplitLines(out->Contents());
  ASSERT_EQ(lines.size(), 1u + 129u);
  EXPECT_EQ(lines[1], R"({"clientMsgId":"held","cmd":"react","event":"error","message":"RCS is not connected"})");
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(lines[2 + i], R"({"clientMsgId":")" + std::to_string(i) +
                                R"(","cmd":"react","event":"error","message":"RCS is not connected"})");
  }
  EXPECT_EQ(clock.PendingTimers(), 0u) << "every command's deadline is released when it returns";
}

TEST(BridgeEmit, LinesFromManyTasksNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bridge::BridgeOptions options;
  options.sessionIPC = true;
  bridge::Bridge b(std::move(options), base::Logger::Nop(), std::make_unique<bridge::FdOutput>(fds[1]));
  std::string got;
  // Reads while the writers are running: the typing events alone are 400 lines of over 5000 bytes,
  // which would fill the pipe and block everyone.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  b.start();
  const std::string body(5000, 'b');
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // Mixes two kinds of event written directly by these threads with commands answered
        // elsewhere, so that long and short lines compete for the same output.
        switch (i % 3) {
          case 0: b.emit({{"event", "typing"}, {"threadId", body}, {"typing", true}}); break;
          case 1: b.emitSendFailed(std::to_string(w), "", "x"); break;
          default: b.enqueue(React(std::to_string(w)));  // the worker writes too
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Comes before the close because the worker may still have answers to write to this descriptor.
  b.shutdown();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  auto lines = SplitLines(got);
  for (const auto& line : lines) {
    auto ev = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(ev.is_object()) << line.substr(0, 100);
  }
  // Every emit is one line, and every enqueued command is answered once: by the worker, or by
  // the busy error when the writers outran it.
  EXPECT_EQ(lines.size(), 4u * 300u);
}

// Records each write, its pieces joined; fails the ones that start with "{" while `fail_bodies` is set.
class FlakyOutput final : public bridge::Output {
 public:
  // The list belongs to the test and has to outlive the bridge that owns this output.
  explicit FlakyOutput(std::vector<std::string>* writes) : writes_(writes) {}
  // Records the write before deciding whether it fails, so failed attempts are visible too. The
  // pieces are joined first because an event may arrive in several of them, and only the start of
  // the whole decides.
  bool WriteAll(std::span<const std::string_view> pieces) override {
    std::string joined;
    for (auto piece : pieces) joined += piece;
    writes_->push_back(joined);
    // A line end sent on its own would not start with "{", so it would succeed and show up as an
    // extra entry in the list.
    return !(fail_bodies && !joined.empty() && joined.front() == '{');
  }
  bool fail_bodies = true;

 private:
  std::vector<std::string>* writes_;
};

TEST(BridgeEmit, FailuresLoseOnlyTheirOwnEvent) {
  auto logs = std::make_shared<base::MemoryLogWriter>();
  std::vector<std::string> writes;
  auto output = std::make_unique<FlakyOutput>(&writes);
  FlakyOutput* flaky = output.get();
  bridge::BridgeOptions options;
  options.sessionIPC = true;
  // The bridge is never started: the events below are written by the calling thread, before each
  // call returns.
  bridge::Bridge b(std::move(options), base::Logger(logs, base::Level::Warn), std::move(output));

  b.emit({{"event", "state"}, {"state", "x"}});  // fails, and with it its line end: one write each
  flaky->fail_bodies = false;
  b.emit({{"event", "bad"}, {"value", std::nan("")}});  // cannot be encoded: logged, dropped
  b.emitMediaError("", "m");
  // The failed event appears once, with no retry and no separate line end. The NaN event never
  // reached the output, and the event after both is intact.
  EXPECT_EQ(writes, (std::vector<std::string>{"{\"event\":\"state\",\"state\":\"x\"}\n",
                                              "{\"event\":\"media_error\",\"message\":\"m\"}\n"}));
  auto lines = logs->Lines();
  // The one log line is about the NaN event; the failed write adds none.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and the end are compared, because the time in between comes from the real
  // clock.
  EXPECT_EQ(lines[0].rfind(R"({"level":"error","error":"json: unsupported value: )", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"failed to marshal outgoing event"})"), std::string::npos) << lines[0];
}

// A missing home directory, empty or null, gives the same path relative to the working directory.
TEST(BridgeFlags, DefaultSessionPathFollowsHome) {
  EXPECT_EQ(bridge::DefaultSessionPath("/Users/a"), "/Users/a/Library/Application Support/Brindlex/rcs_session.json");
  EXPECT_EQ(bridge::DefaultSessionPath(""), "Library/Application Support/Brindlex/rcs_session.json");
  EXPECT_EQ(bridge::DefaultSessionPath(nullptr), "Library/Application Support/Brindlex/rcs_session.json");
}

}  // namespace

// The download event is built while the chunks arrive, in pieces of any length; the line is the one
// emit would write for the same event.
TEST(BridgeEmit, MediaLineBuiltInPiecesIsTheSameLine) {
  struct Case {
    std::size_t size;
    std::size_t piece;  // the decryptor hands over chunks of this size (the last one shorter)
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {5, 2}, {49152, 32768}, {100001, 32768}, {100001, 7}, {65536, 65536}};
  for (const auto& c : cases) {
    auto output = std::make_unique<bridge::MemoryOutput>();
    auto* out = output.get();
    bridge::BridgeOptions options;
    options.sessionIPC = true;
    bridge::Bridge b(std::move(options), base::Logger::Nop(), std::move(output));
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 % 256);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    bridge::MediaLineSink sink(c.size);
    for (std::size_t at = 0; at < c.size; at += c.piece) {
      auto n = sink.Write(bytes.subspan(at, std::min(c.piece, c.size - at)));
      ASSERT_TRUE(n);
    }
    const std::string id = "p<1>&\"x\"";
    b.emitMediaLine(sink.Finish(*base::MarshalJSON(bridge::OutEvent(id))));
    b.emit({{"event", "media"}, {"partId", id}, {"imageB64", base::Base64Encode(data)}});
    const std::string all = out->Contents();
    const auto first = all.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(all.substr(0, first + 1), all.substr(first + 1)) << "size " << c.size << ", pieces of " << c.piece;
  }
}

TEST(BridgeEmit, MediaLineRefusesBytesPastItsLimit) {
  bridge::MediaLineSink sink(4);
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(sink.Write(std::span(bytes).first(3)));
  EXPECT_FALSE(sink.OverLimit());
  EXPECT_FALSE(sink.Write(std::span(bytes).subspan(3)));
  EXPECT_TRUE(sink.OverLimit());
}

// Error events are written without building a document; the line is the one emit would write for
// the document, whatever the strings hold.
TEST(BridgeEmit, ErrorLineIsTheDocumentsLine) {
  // Covers the empty string, quotes and backslashes, control characters, the HTML characters,
  // valid multi-byte text and several kinds of bad UTF-8.
  const std::vector<std::string> strings = {
      "",
      "plain",
      "q\"b\\s/",
      std::string("nul\0ctl\x01\x1f\x7f", 9),
      "\n\r\t\b\f",
      "<a>&b",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9",
      "bad \xFF\xC3 \xED\xA0\x80 \xC0\xAF end\xE2\x82",
  };
  auto output = std::make_unique<bridge::MemoryOutput>();
  auto* out = output.get();
  bridge::BridgeOptions options;
  options.sessionIPC = true;
  bridge::Bridge b(std::move(options), base::Logger::Nop(), std::move(output));
  std::string want;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    // Each string in every place, with the other places empty or filled in turn.
    const auto& s = strings[i];
    // The next string in the list, wrapping round at the end, so the last one is paired with the
    // empty string.
    const auto& other = strings[(i + 1) % strings.size()];
    // Each bit of fill picks the string for one member. With fill 5, for example, Cmd and
    // ClientMsgID get s while ThreadID and PartID get the other.
    for (int fill = 0; fill < 16; ++fill) {
      bridge::InCmd cmd;
      cmd.Cmd = fill & 1 ? s : other;
      cmd.ThreadID = fill & 2 ? s : other;
      cmd.ClientMsgID = fill & 4 ? s : other;
      cmd.PartID = fill & 8 ? s : other;
      b.emitError(s, cmd);
      nlohmann::json doc = nlohmann::json::object();
      doc["event"] = "error";
      doc["message"] = s;
      // Empty members are left out of the document, so the written line must not contain their
      // keys either. The message is there even when empty.
      if (!cmd.Cmd.empty()) doc["cmd"] = cmd.Cmd;
      if (!cmd.ThreadID.empty()) doc["threadId"] = cmd.ThreadID;
      if (!cmd.ClientMsgID.empty()) doc["clientMsgId"] = cmd.ClientMsgID;
      if (!cmd.PartID.empty()) doc["partId"] = cmd.PartID;
      auto line = base::MarshalJSON(doc);
      ASSERT_TRUE(line);
      want += *line + "\n";
    }
  }
  const std::string got = out->Contents();
  auto gotLines = SplitLines(got), wantLines = SplitLines(want);
  // There are 8 strings with 16 fillings each, so 128 lines. Newlines inside the strings are
  // escaped and cannot upset the split.
  ASSERT_EQ(gotLines.size(), wantLines.size());
  for (std::size_t i = 0; i < gotLines.size(); ++i) EXPECT_EQ(gotLines[i], wantLines[i]) << "line " << i;
}

// Long lines fill the queue by their bytes long before its count: the busy error still names the
// command's ids, and a short command still fits.
TEST(BridgeQueue, LongCommandsAreRefusedByTheirBytes) {
  base::TestClock clock;
  auto output = std::make_unique<bridge::MemoryOutput>();
  bridge::MemoryOutput* out = output.get();
  FirstCommandHeld held;
  auto logs = std::make_shared<base::MemoryLogWriter>();
  bridge::Bridge b(held.Options(), base::Logger(logs, base::Level::Warn, clock), std::move(output), clock);
  b.start();
  b.enqueue(React("held"));
  ASSERT_EQ(held.entered.get_future().wait_for(20s), std::future_status::ready);

  const std::size_t body = bridge::kCommandQueueByteLimit / 4 + 1;
  for (int i = 0; i < 4; ++i) {
    bridge::InCmd cmd = Text("m" + std::to_string(i), body);
    cmd.Cmd = "send_text";
    cmd.ThreadID = "t";
    b.enqueue(std::move(cmd));
  }
  EXPECT_EQ(
      out->Contents(),
      R"({"clientMsgId":"m3","cmd":"send_text","event":"error","message":"RCS bridge is busy — please retry","partId":"","threadId":"t"})"
      "\n");
  b.enqueue(React("short"));
  held.release.set_value();
  b.shutdown();
  auto lines = SplitLines(out->Contents());
  ASSERT_EQ(lines.size(), 1u + 1u + 3u + 1u);
  EXPECT_NE(lines.back().find(R"("clientMsgId":"short")"), std::string::npos) << lines.back();
}

// Commands taken in a batch count against the capacity until each one starts.
TEST(CommandQueue, BatchesKeepTheCapacityAndTheOrder) {
  bridge::CommandQueue q(4);
  std::vector<bridge::InCmd> in;
  in.reserve(6);
  for (int i = 0; i < 6; ++i) in.push_back(React(std::to_string(i)));
  // Returns how many commands were accepted, counted from the front of the batch.
  EXPECT_EQ(q.TryPushAll({in.data(), 3}), 3u);
  std::vector<bridge::InCmd> taken;
  ASSERT_TRUE(q.PopAll(taken));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].ClientMsgID, "0");
  EXPECT_EQ(taken[2].ClientMsgID, "2");
  // Three taken, none started: room for one.
  EXPECT_EQ(q.TryPushAll({in.data() + 3, 3}), 1u);
  EXPECT_EQ(in[4].ClientMsgID, "4") << "a refused command is left to its caller";
  // Each call frees the place of one taken command. Two calls leave one taken and one queued, so
  // two more fit and a third does not.
  q.Started();
  q.Started();
  EXPECT_EQ(q.TryPushAll({in.data() + 4, 2}), 2u);
  EXPECT_FALSE(q.TryPush(React("full")));
  q.Close();
  EXPECT_FALSE(q.TryPush(React("closed")));
  ASSERT_TRUE(q.PopAll(taken)) << "what was queued before closing is still handed out";
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].ClientMsgID, "3");
  EXPECT_EQ(taken[2].ClientMsgID, "5");
  // Once the queue is closed and empty, PopAll returns false instead of waiting, and it clears
  // what the caller's vector still held.
  EXPECT_FALSE(q.PopAll(taken));
  EXPECT_TRUE(taken.empty());
}

// A batch given up whole: the queue takes what fits, and the rest stays with the caller in order.
TEST(CommandQueue, ABatchLeavesWhatDidNotFitInOrder) {
  bridge::CommandQueue q(2);
  std::vector<bridge::InCmd> batch;
  for (const char* id : {"a", "b", "c"}) batch.push_back(React(id));
  q.PushBatch(batch);
  ASSERT_EQ(batch.size(), 1u) << "one command did not fit";
  EXPECT_EQ(batch[0].ClientMsgID, "c");

  std::vector<bridge::InCmd> taken;
  ASSERT_TRUE(q.PopAll(taken));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].ClientMsgID, "a");
  EXPECT_EQ(taken[1].ClientMsgID, "b");
}

// The vectors of a burst travel on between the reader, the queue and the worker; once the burst is
// done, none of them keeps its room.
TEST(CommandQueue, ABurstsRoomIsLetGoOnceItIsDone) {
  bridge::CommandQueue q(128);
  std::vector<bridge::InCmd> readerBatch;
  for (int i = 0; i < 100; ++i) readerBatch.push_back(React(std::to_string(i)));
  q.PushBatch(readerBatch);
  bridge::CommandQueue::Recycle(readerBatch);
  std::vector<bridge::InCmd> workerBatch;
  ASSERT_TRUE(q.PopAll(workerBatch));
  ASSERT_EQ(workerBatch.size(), 100u);
  for (int i = 0; i < 100; ++i) q.Started();

  // Single commands from then on, the way the reader and the worker hand them over.
  std::size_t most = 0;
  for (int round = 0; round < 4; ++round) {
    readerBatch.push_back(React("one"));
    q.PushBatch(readerBatch);
    bridge::CommandQueue::Recycle(readerBatch);
    most = std::max(most, readerBatch.capacity());
    ASSERT_TRUE(q.PopAll(workerBatch));
    ASSERT_EQ(workerBatch.size(), 1u);
    q.Started();
    most = std::max(most, workerBatch.capacity());
  }
  EXPECT_LE(most, bridge::CommandQueue::kKeptRoom);
}

// The bytes held count those waiting and the whole batch the worker took, until it comes back; one
// command over the limit still goes when nothing else is held.
TEST(CommandQueue, TheBytesHeldAreCapped) {
  bridge::CommandQueue q(16, 100);
  EXPECT_EQ(bridge::CommandQueue::ByteSize(Text("ab", 60)), 62u);
  EXPECT_TRUE(q.TryPush(Text("a", 59)));  // 60
  EXPECT_FALSE(q.TryPush(Text("b", 59)));
  EXPECT_TRUE(q.TryPush(Text("c", 29)));  // 90
  std::vector<bridge::InCmd> taken;
  ASSERT_TRUE(q.PopAll(taken));
  ASSERT_EQ(taken.size(), 2u);
  q.Started();
  q.Started();
  EXPECT_FALSE(q.TryPush(Text("d", 19))) << "the batch in the worker's hands still holds its bytes";
  EXPECT_TRUE(q.TryPush(Text("e", 9)));  // 100

  // Batches pushed whole stop at the first command that does not fit, and keep the rest in order.
  ASSERT_TRUE(q.PopAll(taken));  // the first batch is done; "e" is held now
  ASSERT_EQ(taken.size(), 1u);
  q.Started();
  std::vector<bridge::InCmd> batch;
  for (const char* id : {"f", "g", "h"}) batch.push_back(Text(id, 39));  // 40 each
  q.PushBatch(batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].ClientMsgID, "h");

  bridge::CommandQueue empty(16, 100);
  EXPECT_TRUE(empty.TryPush(Text("huge", 500))) << "alone, a large command is taken";
  EXPECT_FALSE(empty.TryPush(Text("small", 1)));
}

// A command's token is made when first needed, but its deadline runs from the command's start.
TEST(CommandContext, DeadlineRunsFromTheStartNotFromFirstUse) {
  base::TestClock clock;
  const base::Context root = base::Context::Background(clock);
  {
    bridge::CommandContext ctx(root, 10s);
    clock.Advance(8s);
    // This conversion is the first use and creates the token 8 seconds in. It has 2 seconds left,
    // not another 10, so the next advance ends it.
    const base::Context& token = ctx;
    EXPECT_FALSE(token.Done());
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(2s);
    ASSERT_TRUE(token.Err().has_value());
    EXPECT_TRUE(token.Err()->Is(base::ErrDeadlineExceeded));
  }
  {
    bridge::CommandContext ctx(root, 10s);
    clock.Advance(11s);
    // The deadline passed before the token existed, so it is already done when handed out, without
    // the clock moving again.
    EXPECT_TRUE(ctx.get().Done()) << "first used after its deadline";
  }
  {
    bridge::CommandContext unused(root, 10s);
    // Also shows that the two contexts above left no timer behind.
    EXPECT_EQ(clock.PendingTimers(), 0u) << "a command that never waits arms no timer";
    // Binding the reference is enough to create the token, and with it the timer.
    const base::Context& token = unused;
    EXPECT_EQ(clock.PendingTimers(), 1u);
    (void)token;
  }
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the timer goes with the command";
}
