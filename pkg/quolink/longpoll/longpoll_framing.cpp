// Byte scanner that cuts the receive stream's body into frames, the end marker and garbage.
#include "quolink/longpoll/longpoll_framing.h"

#include <cstring>

namespace quolink {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a garbage run: the ones that can begin or separate real pieces.
bool EndsGarbage(char c) { return c == ',' || c == '[' || c == '{' || c == ']'; }

}  // namespace

void LongPollFraming::Feed(std::string_view chunk) {
  // Pieces handed out earlier point into the buffer, so old bytes go only now.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

LongPollFraming::Piece LongPollFraming::Cut(Piece::Kind kind, std::size_t end) {
  Piece piece{kind, std::string_view(buffer_).substr(start_, end - start_)};
  start_ = end;
  scan_ = end;
  state_ = State::kBetween;
  return piece;
}

std::optional<LongPollFraming::Piece> LongPollFraming::Next() {
  while (scan_ < buffer_.size()) {
    const char c = buffer_[scan_];
    switch (state_) {
      case State::kBetween:
        start_ = scan_;
        if (IsSpace(c) || c == ',') {
          ++scan_;
          start_ = scan_;
        } else if (c == '[' || c == '{') {
          state_ = State::kFrame;
          depth_ = 1;
          ++scan_;
        } else if (c == ']') {
          state_ = State::kOneBracket;
          ++scan_;
        } else {
          state_ = State::kGarbage;
          ++scan_;
        }
        break;
      case State::kFrame: {
        // The bytes between strings, in a loop of their own with the position and depth in locals:
        // going round the state switch for each of them cost more than the rest of the cutting.
        const char* base = buffer_.data();
        const std::size_t size = buffer_.size();
        std::size_t at = scan_;
        std::size_t depth = depth_;
        for (; at < size; ++at) {
          const char b = base[at];
          if (b == '"') {
            state_ = State::kString;
            ++at;
            break;
          }
          if (b == '[' || b == '{') {
            ++depth;
          } else if (b == ']' || b == '}') {
            // Mismatched kinds still count: the pblite decoder rejects such a frame later.
            if (--depth == 0) {
              depth_ = 0;
              return Cut(Piece::Kind::kFrame, at + 1);
            }
          }
        }
        scan_ = at;
        depth_ = depth;
        break;
      }
      case State::kString: {
        // Most of a frame is one long base64 string: step over it with memchr rather than byte by
        // byte. Only its closing quote and any backslash before it matter.
        const char* base = buffer_.data();
        const std::size_t size = buffer_.size();
        const void* quote = std::memchr(base + scan_, '"', size - scan_);
        const std::size_t until =
            quote == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(quote) - base);
        const void* backslash = std::memchr(base + scan_, '\\', until - scan_);
        if (backslash != nullptr) {
          scan_ = static_cast<std::size_t>(static_cast<const char*>(backslash) - base) + 1;
          state_ = State::kEscape;
        } else if (quote != nullptr) {
          scan_ = until + 1;
          state_ = State::kFrame;
        } else {
          scan_ = size;
        }
        break;
      }
      case State::kEscape:
        ++scan_;
        state_ = State::kString;
        break;
      case State::kOneBracket:
        if (c == ']') {
          end_marker_seen_ = true;
          return Cut(Piece::Kind::kEndMarker, scan_ + 1);
        }
        return Cut(Piece::Kind::kGarbage, scan_);
      case State::kGarbage:
        if (EndsGarbage(c)) return Cut(Piece::Kind::kGarbage, scan_);
        ++scan_;
        break;
    }
  }
  return std::nullopt;
}

std::optional<LongPollFraming::Piece> LongPollFraming::Finish() {
  std::optional<Piece> rest;
  switch (state_) {
    case State::kBetween: break;
    case State::kOneBracket:
    case State::kGarbage:
      rest = Piece{Piece::Kind::kGarbage, std::string_view(buffer_).substr(start_, scan_ - start_)};
      break;
    case State::kFrame:
    case State::kString:
    case State::kEscape:
      rest = Piece{Piece::Kind::kIncomplete, std::string_view(buffer_).substr(start_, scan_ - start_)};
      break;
  }
  // The piece's bytes stay in the buffer until the next Feed(); only the scan state starts over.
  start_ = scan_ = buffer_.size();
  state_ = State::kBetween;
  depth_ = 0;
  return rest;
}

}  // namespace quolink
