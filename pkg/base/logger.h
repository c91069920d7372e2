// The structured logger: one compact JSON object per line, keys in this order: "level", the logger's
// own fields, the line's fields (both in the order added), "time" (local RFC 3339 to the second with
// the zone offset), "message".
//
//   base::Logger log(std::make_shared<base::FdLogWriter>(2), base::Level::Warn);
//   log.Warn().Str("cmd", cmd).Msg("RCS command queue full; dropping command");
//   base::Logger lp = log.With().Int("listen_id", 3).Logger();   // adds "listen_id" to every line
//
// Lines below the threshold cost a branch: their fields are never formatted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace base {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view LevelName(Level level);
// The level LevelName calls `name` ("trace" … "error"), or nullopt.
std::optional<Level> ParseLevel(std::string_view name);

// Where finished lines go. WriteLine gets one whole line, "\n" included, and must write it as one
// piece even when called from several threads at once.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes each line with as few write(2) calls as the descriptor allows, under a lock. Errors are
// ignored: there is nowhere left to report them.
class FdLogWriter final : public LogWriter {
 public:
  explicit FdLogWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps lines in memory (without their "\n"), for tests.
class MemoryLogWriter final : public LogWriter {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Appends ',"key":value' fragments; shared by a line and by a logger's own fields.
template <class Self>
class FieldAppender {
 public:
  Self& Str(std::string_view key, std::string_view value);
  Self& Int(std::string_view key, std::int64_t value);
  Self& Uint(std::string_view key, std::uint64_t value);
  Self& Bool(std::string_view key, bool value);
  Self& Float(std::string_view key, double value);
  // In milliseconds, as a number.
  Self& Dur(std::string_view key, Duration value);
  // In standard base64 with padding.
  Self& Bytes(std::string_view key, std::span<const std::uint8_t> value);
  // "error": the error's message.
  Self& Err(const Error& err);
  Self& Json(std::string_view key, const nlohmann::json& value);

 protected:
  bool enabled_ = true;
  std::string fields_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
  void Key(std::string_view key);
};

class Logger;

// One line being built; written by Msg or Send.
class LogLine : public FieldAppender<LogLine> {
 public:
  void Msg(std::string_view message);
  void Send() { Msg({}); }

 private:
  friend class Logger;
  LogLine(const Logger* logger, Level level, bool enabled);
  const Logger* logger_;
  Level level_;
};

// Builds a derived logger: logger.With().Str(...).Logger().
class LoggerContext : public FieldAppender<LoggerContext> {
 public:
  base::Logger Logger() const;

 private:
  friend class base::Logger;
  explicit LoggerContext(const base::Logger& parent);
  const base::Logger& parent_;
};

class Logger {
 public:
  Logger(std::shared_ptr<LogWriter> writer, Level threshold, Clock& clock = SystemClock());
  // Writes nothing.
  static Logger Nop();

  bool Enabled(Level level) const { return writer_ != nullptr && level >= threshold_; }

  LogLine At(Level level) const { return LogLine(this, level, Enabled(level)); }
  LogLine Trace() const { return At(Level::Trace); }
  LogLine Debug() const { return At(Level::Debug); }
  LogLine Info() const { return At(Level::Info); }
  LogLine Warn() const { return At(Level::Warn); }
  LogLine Error() const { return At(Level::Error); }

  LoggerContext With() const { return LoggerContext(*this); }

 private:
  friend class LogLine;
  friend class LoggerContext;
  void Write(Level level, std::string_view line_fields, std::string_view message) const;

  std::shared_ptr<LogWriter> writer_;
  Level threshold_ = Level::Warn;
  Clock* clock_ = nullptr;
  std::string fields_;  // the logger's own fields, as ',"key":value' fragments
};

// "2024-01-02T04:04:05+01:00" (or "...Z" at offset zero) in the process's local time zone.
std::string FormatLocalRFC3339(WallTime t);

}  // namespace base
