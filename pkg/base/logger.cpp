// The structured logger.
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_write.h"

namespace base {

// Builds one JSON object per log line and hands it to a writer. Field calls append ready-made JSON
// text to a buffer, either that of a single line or that of a context from which a derived logger
// is made. Msg ends a line: Write joins the level, the logger's own fields, the line's fields, the
// time and the message. A disabled line skips the formatting and is never written.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

// Matches the exact lower-case names that LevelName gives, so "WARN" yields nullopt.
std::optional<Level> ParseLevel(std::string_view name) {
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (LevelName(level) == name) return level;
  }
  return std::nullopt;
}

void FdLogWriter::WriteLine(std::string_view line) {
  // Held until the whole line is out, since one line may take several writes and another thread's
  // text could otherwise land in between.
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the line; logging reports no failure to its caller.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemoryLogWriter::WriteLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogWriter::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Each field brings its own leading comma, which is why buffers can be joined without separators
// but must always follow an earlier member.
template <class Self>
void FieldAppender<Self>::Key(std::string_view key) {
  fields_.push_back(',');
  AppendJSONString(fields_, key);
  fields_.push_back(':');
}

template <class Self>
Self& FieldAppender<Self>::Str(std::string_view key, std::string_view value) {
  if (enabled_) {
    Key(key);
    AppendJSONString(fields_, value);
  }
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Int(std::string_view key, std::int64_t value) {
  if (enabled_) {
    Key(key);
    fmt::format_to(std::back_inserter(fields_), "{}", value);
  }
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Uint(std::string_view key, std::uint64_t value) {
  if (enabled_) {
    Key(key);
    fmt::format_to(std::back_inserter(fields_), "{}", value);
  }
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Bool(std::string_view key, bool value) {
  if (enabled_) {
    Key(key);
    fields_.append(value ? "true" : "false");
  }
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Float(std::string_view key, double value) {
  if (enabled_) {
    Key(key);
    // A refused number has appended nothing after the key, so null can follow directly.
    if (AppendJSON(fields_, nlohmann::json(value))) return self();
    fields_.append("null");  // NaN and infinities have no JSON form
  }
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Dur(std::string_view key, Duration value) {
  return Float(key, std::chrono::duration<double, std::milli>(value).count());
}

template <class Self>
Self& FieldAppender<Self>::Bytes(std::string_view key, std::span<const std::uint8_t> value) {
  // Str checks enabled_ too; testing here first spares a disabled line the Base64 work.
  if (enabled_) Str(key, Base64Encode(value));
  return self();
}

template <class Self>
Self& FieldAppender<Self>::Err(const base::Error& err) {
  return Str("error", err.message());
}

template <class Self>
Self& FieldAppender<Self>::Json(std::string_view key, const nlohmann::json& value) {
  if (enabled_) {
    Key(key);
    // A value can fail halfway, for example [1, NaN] after "[1,", so the buffer is cut back to
    // this mark to keep the line valid JSON.
    std::size_t mark = fields_.size();
    if (!AppendJSON(fields_, value)) {
      fields_.resize(mark);
      fields_.append("null");
    }
  }
  return self();
}

// The member templates are defined in this source file, so a further Self type needs its own
// instantiation here to link.
template class FieldAppender<LogLine>;
template class FieldAppender<LoggerContext>;

LogLine::LogLine(const Logger* logger, Level level, bool enabled) : logger_(logger), level_(level) {
  enabled_ = enabled;
}

void LogLine::Msg(std::string_view message) {
  if (!enabled_) return;
  enabled_ = false;  // a line is written once
  // The line holds only a pointer to its logger, which must therefore still be alive at this call.
  logger_->Write(level_, fields_, message);
}

LoggerContext::LoggerContext(const base::Logger& parent) : parent_(parent) { fields_ = parent.fields_; }

Logger LoggerContext::Logger() const {
  base::Logger derived = parent_;
  // Replaces rather than appends, because the context's buffer already began as a copy of the
  // parent's fields.
  derived.fields_ = fields_;
  return derived;
}

Logger::Logger(std::shared_ptr<LogWriter> writer, Level threshold, Clock& clock)
    : writer_(std::move(writer)), threshold_(threshold), clock_(&clock) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { ::tzset(); });  // localtime_r need not read TZ itself
}

// There is no writer, and Write uses writer_ without a check, so lines of this logger must stay
// disabled.
Logger Logger::Nop() { return Logger(nullptr, Level::Error); }

void Logger::Write(Level level, std::string_view line_fields, std::string_view message) const {
  std::string line;
  line.reserve(64 + fields_.size() + line_fields.size() + message.size());
  line.append("{\"level\":\"").append(LevelName(level)).push_back('"');
  // Logger fields come before line fields; a key used in both appears twice, as nothing is merged.
  line.append(fields_).append(line_fields);
  line.append(",\"time\":\"").append(FormatLocalRFC3339(clock_->Now())).push_back('"');
  if (!message.empty()) {
    line.append(",\"message\":");
    AppendJSONString(line, message);
  }
  line.append("}\n");
  writer_->WriteLine(line);
}

std::string FormatLocalRFC3339(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken before off is made positive, so the division gives plain digits: -12600
    // seconds becomes "-", 3 hours and 210 % 60 = 30 minutes, written -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace base
