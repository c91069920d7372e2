// The structured logger's line format, threshold, derived loggers and whole-line writes.
#include "base/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/test_clock.h"

namespace {

using namespace std::chrono_literals;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset then makes the C library take up the new zone. The environment belongs to the
  // whole process, so no other thread should be using it meanwhile.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty string.
  std::optional<std::string> old_;
};

TEST(Logger, LineKeysInOrderLevelFieldsTimeMessage) {
  // With a zero offset the time ends in "Z", so the expected lines do not depend on the machine's
  // zone.
  ScopedTimeZone tz("UTC0");
  base::TestClock clock;  // 2024-01-02T03:04:05Z
  auto sink = std::make_shared<base::MemoryLogWriter>();
  base::Logger log(sink, base::Level::Warn, clock);
  // The derived logger writes to the same sink, and its own field comes directly after the level,
  // ahead of the fields added for a single line.
  base::Logger derived = log.With().Int("listen_id", 7).Logger();

  log.Warn().Str("cmd", "react").Msg("RCS command queue full; dropping command");
  // Fields keep the order of these calls. A duration is written as a number of milliseconds, and
  // bytes as base64 with the standard alphabet: FB FF becomes "+/8=".
  derived.Error()
      .Err(base::Error::New("boom <1>"))
      .Bool("ok", false)
      .Dur("retry_in", 1500ms)
      .Bytes("key", std::vector<std::uint8_t>{0xfb, 0xff})
      .Msg("failed");
  // Send ends the line without a "message" key, where Msg would add one.
  derived.Error().Uint("status_code", 503).Send();
  log.Info().Str("cmd", "x").Msg("below the threshold");
  log.Debug().Msg("below the threshold");

  auto lines = sink->Lines();
  // Three of the five calls reach the sink; info and debug are below the warn threshold.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"level":"warn","cmd":"react","time":"2024-01-02T03:04:05Z","message":"RCS command queue full; dropping command"})");
  EXPECT_EQ(
      lines[1],
      R"({"level":"error","listen_id":7,"error":"boom \u003c1\u003e","ok":false,"retry_in":1500,"key":"+/8=","time":"2024-01-02T03:04:05Z","message":"failed"})");
  EXPECT_EQ(lines[2], R"({"level":"error","listen_id":7,"status_code":503,"time":"2024-01-02T03:04:05Z"})");
}

TEST(Logger, TimeIsLocalWithZoneOffset) {
  base::WallTime t{std::chrono::seconds(1704164645)};  // 2024-01-02T03:04:05Z
  {
    // The sign in a TZ string is the reverse of the one printed: "-5:30" means east of UTC.
    // 03:04:05 plus 5:30 gives 08:34:05.
    ScopedTimeZone tz("<+0530>-5:30");
    EXPECT_EQ(base::FormatLocalRFC3339(t), "2024-01-02T08:34:05+05:30");
  }
  {
    ScopedTimeZone tz("<-03>3");
    EXPECT_EQ(base::FormatLocalRFC3339(t), "2024-01-02T00:04:05-03:00");
  }
  {
    ScopedTimeZone tz("UTC0");
    // The 999 ms are cut off, not rounded up to the next second.
    EXPECT_EQ(base::FormatLocalRFC3339(t + 999ms), "2024-01-02T03:04:05Z") << "to the second";
  }
}

TEST(Logger, ThresholdsAndNop) {
  auto sink = std::make_shared<base::MemoryLogWriter>();
  base::Logger trace(sink, base::Level::Trace);
  for (auto level :
       {base::Level::Trace, base::Level::Debug, base::Level::Info, base::Level::Warn, base::Level::Error}) {
    trace.At(level).Msg("m");
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u);
  // In the same order as the levels logged above, since lines are matched to names by index.
  const char* names[] = {"trace", "debug", "info", "warn", "error"};
  for (std::size_t i = 0; i < 5; ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[i].rfind(std::string(R"({"level":")") + names[i] + "\"", 0), 0u) << lines[i];
  }
  base::Logger::Nop().Error().Msg("nowhere");  // must not crash
  EXPECT_FALSE(base::Logger::Nop().Enabled(base::Level::Error));
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::Logger log(std::make_shared<base::FdLogWriter>(fds[1]), base::Level::Warn);
  std::string reader_out;
  // The pipe has to be drained while the writers run. They produce over 2.4 MB, far more than a
  // pipe holds, and would otherwise block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reader_out.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  writers.reserve(4);
  const std::string big(3000, 'x');
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) log.Warn().Int("w", w).Str("pad", big).Msg("line");
    });
  }
  // The order matters: once all writers are done, closing the write end lets the reader see end of
  // file, and joining it makes reader_out complete before it is read here.
  for (auto& t : writers) t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < reader_out.size()) {
    auto end = reader_out.find('\n', pos);
    // Every line needs its newline, the last one included.
    ASSERT_NE(end, std::string::npos);
    auto line = reader_out.substr(pos, end - pos);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
    ++count;
    pos = end + 1;
  }
  // Four writers with 200 lines each: none lost, none split.
  EXPECT_EQ(count, 800u);
}

TEST(Logger, LevelNamesParseBackAndNothingElseDoes) {
  for (base::Level level :
       {base::Level::Trace, base::Level::Debug, base::Level::Info, base::Level::Warn, base::Level::Error}) {
    EXPECT_EQ(base::ParseLevel(base::LevelName(level)), level);
  }
  // Matching is exact: case is not folded, spaces are not trimmed and longer spellings are not
  // accepted.
  for (const char* other : {"", "TRACE", "warning", " warn", "verbose"}) {
    EXPECT_EQ(base::ParseLevel(other), std::nullopt) << other;
  }
}

}  // namespace
