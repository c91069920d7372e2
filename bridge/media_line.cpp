// MediaLineSink: base64 in whole 3-byte groups as the chunks come, padding only at the end.
#include "bridge/media_line.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace bridge {

namespace {

constexpr std::string_view kHead = R"({"event":"media","imageB64":")";
constexpr std::string_view kTail = R"(","partId":)";

}  // namespace

MediaLineSink::MediaLineSink(std::size_t limit) : limit_(limit) {
  line_.reserve(kHead.size() + 4 * ((limit + 2) / 3) + kTail.size() + 64);
  line_.append(kHead);
}

base::Result<std::size_t> MediaLineSink::Write(std::span<const std::uint8_t> data) {
  if (data.size() > limit_ - size_) {
    overLimit_ = true;
    return base::Fail(base::Error::New(fmt::format("more than {} bytes", limit_)));
  }
  size_ += data.size();
  auto rest = data;
  if (carried_ > 0) {
    while (carried_ < carry_.size() && !rest.empty()) {
      carry_[carried_++] = rest.front();
      rest = rest.subspan(1);
    }
    if (carried_ < carry_.size()) return data.size();
    base::Base64AppendTo(line_, carry_);
    carried_ = 0;
  }
  const std::size_t whole = rest.size() / 3 * 3;
  base::Base64AppendTo(line_, rest.first(whole));
  for (std::uint8_t b : rest.subspan(whole)) carry_[carried_++] = b;
  return data.size();
}

std::string MediaLineSink::Finish(std::string_view partIdJSON) {
  base::Base64AppendTo(line_, std::span(carry_).first(carried_));
  carried_ = 0;
  line_.append(kTail);
  line_.append(partIdJSON);
  line_.append("}\n");
  return std::move(line_);
}

}  // namespace bridge
