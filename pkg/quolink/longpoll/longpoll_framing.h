// Splits the receive stream's body into its top-level pblite frames, whatever the read boundaries.
//
// The body is "[[", then pblite arrays separated by commas, then "]]". The HTTP stack does not hand
// over the server's writes one to one: one read can carry the end of a frame and the start of the
// next, or several frames, or the last frame together with the end marker. Treating each read as
// "one message or part of one" would hold every frame that shares a read with its successor until
// the stream ends (up to 30 minutes), so this scanner walks the bytes instead: it follows JSON
// strings (with their escapes) and bracket depth, and cuts a frame whenever the depth falls back to
// zero. Its output depends only on the bytes, never on how they were chunked.
//
// Bytes outside any frame: whitespace and commas separate frames; "]]" is the end marker; anything
// else is reported as garbage, cut at the next structural byte (",", "[", "{" or "]"), so that a
// stray byte cannot swallow the frames after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quolink {

class LongPollFraming {
 public:
  struct Piece {
    enum class Kind {
      kFrame,       // one complete top-level JSON array or object (not yet checked as pblite)
      kEndMarker,   // the closing "]]" of the body
      kGarbage,     // bytes between frames that belong to no frame
      kIncomplete,  // only from Finish(): a frame the stream ended in the middle of
    };
    Kind kind;
    // Points into the scanner's buffer: valid until the next Feed() or Finish().
    std::string_view bytes;
  };

  // Hands over the bytes of one read (the opening "[[" already consumed by the caller).
  void Feed(std::string_view chunk);

  // The next complete piece of what was fed so far, or nothing until more bytes arrive.
  std::optional<Piece> Next();

  // At the end of the stream, once Next() has returned nothing: whatever could not be completed, as
  // garbage or an incomplete frame. The scanner starts over afterwards.
  std::optional<Piece> Finish();

  // True when bytes of an unfinished frame (or garbage run) wait for the next read.
  bool HasPending() const { return state_ != State::kBetween; }
  std::size_t PendingSize() const { return buffer_.size() - start_; }

  bool EndMarkerSeen() const { return end_marker_seen_; }

 private:
  enum class State {
    kBetween,     // outside any frame
    kFrame,       // inside a frame, outside strings
    kString,      // inside a string of a frame
    kEscape,      // right after a backslash inside a string
    kOneBracket,  // one "]" seen between frames: the first half of the end marker or garbage
    kGarbage,     // inside a run of bytes that belong to no frame
  };

  Piece Cut(Piece::Kind kind, std::size_t end);

  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the piece being scanned
  std::size_t scan_ = 0;   // next byte to look at
  State state_ = State::kBetween;
  std::size_t depth_ = 0;
  bool end_marker_seen_ = false;
};

}  // namespace quolink
