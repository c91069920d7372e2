// LongPollReader over a scripted body: frames handed on whatever the reads, the opening check, the
// read time-out on the test clock, and how the end of a stream is logged.
#include "quolink/longpoll/longpoll_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_clock.h"
#include "pblite/serialize.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

// Serves the given reads one per Read call; then ends the body, or, when `hang` is set (a stream the
// server keeps open without writing), blocks until Close() or until Feed() brings another read.
class ScriptedBody : public BodyStream {
 public:
  ScriptedBody(std::vector<std::string> reads, bool hang) : reads_(reads.begin(), reads.end()), hang_(hang) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    std::unique_lock lock(mu_);
    if (reads_.empty() && hang_) {
      ++hangs_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || !reads_.empty(); });
    }
    if (closed_) return base::Fail(base::Error::New("body closed"));
    if (reads_.empty()) return std::size_t{0};
    std::string next = std::move(reads_.front());
    reads_.pop_front();
    if (next.size() > dst.size()) {
      reads_.push_front(next.substr(dst.size()));
      next.resize(dst.size());
    }
    std::copy(next.begin(), next.end(), dst.begin());
    return next.size();
  }
  base::Result<std::string> ReadAll() override { return std::string(); }
  void Close() override {
    std::lock_guard guard(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
  }
  void Feed(std::string read) {
    std::lock_guard guard(mu_);
    reads_.push_back(std::move(read));
    cv_.notify_all();
  }
  // Waits until a reader has parked in Read with nothing left to serve for the n-th time.
  bool WaitHanging(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return hangs_ >= n; });
  }
  int closes() {
    std::lock_guard guard(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> reads_;
  bool hang_;
  bool closed_ = false;
  int hangs_ = 0;
  int closes_ = 0;
};

std::string Frame(const rpc::LongPollingPayload& payload) {
  auto text = pblite::Marshal(payload);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

std::string DataFrame(const std::string& responseID) {
  rpc::LongPollingPayload p;
  p.mutable_data()->set_responseid(responseID);
  p.mutable_data()->set_bugleroute(rpc::DataEvent);
  p.mutable_data()->set_messagedata(std::string("\x0a\x02[]", 4));  // bytes that look like JSON once decoded
  return Frame(p);
}

std::string AckFrame(int count) {
  rpc::LongPollingPayload p;
  p.mutable_ack()->set_count(count);
  return Frame(p);
}

std::string HeartbeatFrame() {
  rpc::LongPollingPayload p;
  p.mutable_heartbeat();
  return Frame(p);
}

struct StreamRun {
  std::vector<std::string> ids;
  std::int32_t skipCount = -1;
  std::vector<std::string> logs;
  int closes = 0;

  bool Logged(std::string_view level, std::string_view message) const {
    for (const auto& l : logs) {
      if (l.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos &&
          l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// Records what a stream tells its runner; a time-out runs `onTimeout`.
class RecordingListener final : public StreamListener, public FrameSink {
 public:
  std::vector<std::string> ids;
  std::atomic<std::int32_t> skipCount{-1};
  std::atomic<int> timeouts{0};
  std::atomic<bool> closing{false};
  std::function<void()> onTimeout;

  void HandleRPCMsg(rpc::IncomingRPCMessage msg) override { ids.push_back(msg.responseid()); }
  void onStartupAck(std::int32_t count) override { skipCount.store(count); }
  void onReadTimeout() override {
    ++timeouts;
    if (onTimeout) onTimeout();
  }
  bool closingOnPurpose() const override { return closing.load(); }
};

StreamRun Read(std::vector<std::string> reads, std::size_t maxFrameSize = kLongPollMaxFrameSize,
               bool closingOnPurpose = false) {
  base::TestClock clock;
  auto writer = std::make_shared<base::MemoryLogWriter>();
  base::Logger log(writer, base::Level::Trace, clock);
  ScriptedBody body(std::move(reads), false);
  RecordingListener listener;
  listener.closing = closingOnPurpose;
  LongPollReader(log, clock, listener, listener, maxFrameSize).readLongPoll(body);
  StreamRun run;
  run.ids = listener.ids;
  run.skipCount = listener.skipCount.load();
  run.logs = writer->Lines();
  run.closes = body.closes();
  EXPECT_EQ(clock.PendingTimers(), 0U) << "the watcher outlived the stream";
  return run;
}

// The whole body as the server writes it.
std::string Body() {
  return "[[" + AckFrame(5) + "," + DataFrame("r1") + "," + HeartbeatFrame() + "," + DataFrame("r2") + "]]";
}

TEST(LongPollReaderTest, FramesAreHandedOnWhateverTheReads) {
  const std::string body = Body();
  std::vector<std::vector<std::string>> chunkings = {
      {body},
      {"[[", body.substr(2)},
      {"[", body.substr(1, 40), body.substr(41)},
  };
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  chunkings.push_back(bytes);
  for (const auto& reads : chunkings) {
    StreamRun run = Read(reads);
    EXPECT_EQ(run.ids, (std::vector<std::string>{"r1", "r2"})) << reads.size() << " reads";
    EXPECT_EQ(run.skipCount, 5);
    EXPECT_TRUE(run.Logged("debug", "Got startup ack count message"));
    EXPECT_TRUE(run.Logged("trace", "Got heartbeat message"));
    EXPECT_TRUE(run.Logged("trace", "Got stream end marker"));
    EXPECT_TRUE(run.Logged("trace", "Stopped reading data from server"));
    EXPECT_FALSE(run.Logged("warn", "Stopped reading data from server"));
    EXPECT_EQ(run.closes, 1);
  }
}

TEST(LongPollReaderTest, BadFramesAreLoggedAndSkipped) {
  StreamRun run = Read({"[[" + DataFrame("a") + ",[\"not a payload\"],[],xyz," + DataFrame("b") + "]]"});
  EXPECT_EQ(run.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(run.Logged("error", "Error deserializing pblite message"));
  EXPECT_TRUE(run.Logged("warn", "Got unknown message"));
}

// A frame (or a run of garbage) still unfinished past the limit ends the stream there, whatever
// follows; one that stays under it is read as usual. The oversized bytes stay out of the log.
TEST(LongPollReaderTest, AnUnfinishedFrameOverTheLimitEndsTheStream) {
  constexpr std::size_t kLimit = 4096;
  const std::string huge = "[null,[\"" + std::string(2 * kLimit, 'q') + "\"]]";
  const std::string rest = "," + DataFrame("b") + "]]";
  const std::string start = "[[" + DataFrame("a") + ",";
  for (const auto& reads : std::vector<std::vector<std::string>>{
           {start, huge.substr(0, kLimit + 1), huge.substr(kLimit + 1) + rest},
           {start + huge.substr(0, 100), huge.substr(100, kLimit), huge.substr(kLimit + 100) + rest},
           {start + std::string(kLimit + 1, 'g'), rest}}) {
    StreamRun run = Read(reads, kLimit);
    EXPECT_EQ(run.ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(run.Logged("error", "Giving up on the stream"));
    EXPECT_TRUE(run.Logged("warn", "Stopped reading data from server"));
    EXPECT_EQ(run.closes, 1);
    for (const auto& line : run.logs) EXPECT_LT(line.size(), 1000u) << "the oversized bytes were logged";
  }
  const std::string big = DataFrame(std::string(kLimit - 400, 'r'));
  StreamRun fits = Read({start, big.substr(0, kLimit - 300), big.substr(kLimit - 300) + rest}, kLimit);
  EXPECT_EQ(fits.ids.size(), 3u);
  EXPECT_FALSE(fits.Logged("error", "Giving up on the stream"));
}

TEST(LongPollReaderTest, OpeningAndEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> ids;
    const char* level;
    const char* message;
  };
  const Case cases[] = {
      {"wrong opening", {"[x" + DataFrame("a")}, {}, "info", "Opening is not [["},
      {"too short", {"["}, {}, "info", "Opening is not [["},
      {"empty", {}, {}, "info", "Opening is not [["},
      {"no end marker", {"[[" + DataFrame("a")}, {"a"}, "warn", "Stopped reading data from server"},
      {"ends inside a payload",
       {"[[" + DataFrame("a") + ",[null,[\"b"},
       {"a"},
       "warn",
       "Stream ended inside a message, dropping it"},
      {"bytes after the end marker",
       {"[[" + DataFrame("a") + "]]", "," + DataFrame("b")},
       {"a", "b"},
       "warn",
       "Didn't get EOF after stream end marker"},
      {"ack without a count",
       {"[[" + Frame([] {
          rpc::LongPollingPayload p;
          p.mutable_ack();
          return p;
        }()) +
        "]]"},
       {},
       "trace",
       "Got startup ack count message"},
  };
  for (const auto& c : cases) {
    StreamRun run = Read(c.reads);
    EXPECT_EQ(run.ids, c.ids) << c.name;
    EXPECT_TRUE(run.Logged(c.level, c.message)) << c.name;
    EXPECT_EQ(run.closes, 1) << c.name;
  }
}

// A stream cut without its end marker is worth a warning, unless its runner closed it on purpose.
TEST(LongPollReaderTest, AStreamClosedOnPurposeEndsQuietly) {
  const std::string cut = "[[" + DataFrame("a");
  StreamRun unexpected = Read({cut});
  EXPECT_TRUE(unexpected.Logged("warn", "Stopped reading data from server"));
  StreamRun closed = Read({cut}, kLongPollMaxFrameSize, /*closingOnPurpose=*/true);
  EXPECT_EQ(closed.ids, std::vector<std::string>{"a"});
  EXPECT_TRUE(closed.Logged("trace", "Stopped reading data from server"));
  EXPECT_FALSE(closed.Logged("warn", "Stopped reading data from server"));
}

TEST(LongPollReaderTest, SilentStreamTimesOutAfterSixtySeconds) {
  base::TestClock clock;
  auto writer = std::make_shared<base::MemoryLogWriter>();
  base::Logger log(writer, base::Level::Trace, clock);
  ScriptedBody body({"[[" + DataFrame("a")}, /*hang=*/true);
  RecordingListener listener;
  listener.onTimeout = [&] { body.Close(); };  // what cancelling the request does to the pending read
  auto done =
      std::async(std::launch::async, [&] { LongPollReader(log, clock, listener, listener).readLongPoll(body); });
  ASSERT_TRUE(body.WaitHanging());  // the watcher was restarted for the last time before this read
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59s);
  EXPECT_EQ(listener.timeouts, 0);
  clock.Advance(1s);
  done.get();
  EXPECT_EQ(listener.timeouts, 1);
  StreamRun run;
  run.logs = writer->Lines();
  EXPECT_TRUE(run.Logged("warn", "Long polling read timed out"));
  EXPECT_TRUE(run.Logged("warn", "Stopped reading data from server"));
}

// Data after a while moves the time-out on: it comes a minute after the last frame, not the first.
TEST(LongPollReaderTest, ADataFrameMovesTheTimeOutOn) {
  base::TestClock clock;
  base::Logger log(std::make_shared<base::MemoryLogWriter>(), base::Level::Trace, clock);
  ScriptedBody body({"[[" + DataFrame("a")}, /*hang=*/true);
  RecordingListener listener;
  listener.onTimeout = [&] { body.Close(); };
  auto done =
      std::async(std::launch::async, [&] { LongPollReader(log, clock, listener, listener).readLongPoll(body); });
  ASSERT_TRUE(body.WaitHanging(1));
  clock.Advance(30s);
  body.Feed("," + DataFrame("b"));
  ASSERT_TRUE(body.WaitHanging(2));  // "b" was handled before the reader parked again
  clock.Advance(59s);                // a minute after "a", 59 s after "b"
  EXPECT_EQ(listener.timeouts, 0);
  clock.Advance(1s);
  done.get();
  EXPECT_EQ(listener.timeouts, 1);
  EXPECT_EQ(listener.ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quolink
