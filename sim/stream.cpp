// The receive stream: chunked responses fed by control pushes, with heartbeats, cuts and ends.
#include "stream.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

// Feeds numbered frames to long-lived chunked responses. Serve registers a cursor for the
// connection, and httplib then calls its provider repeatedly; a call writes one piece, waits
// briefly for news, or ends the response. Push, Cut, End and Shutdown change the hub under its
// mutex and wake the waiting providers, which compare the hub's counters with those in their
// cursor. Frames stay in the hub until TrimLocked finds that no open stream needs them and the
// backlog has no room or use for them. The control endpoints act on the single hub that Streams
// returns.
constexpr std::string_view kHeartbeatFrame = "[null,null,[]]";
// Longest wait in one provider call, so an idle stream still checks its heartbeat and its
// connection about 20 times a second.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Pause between the pieces of a split frame, so that they reach the client in separate reads.
constexpr auto kPiecePause = std::chrono::milliseconds(15);

}  // namespace

// Position of one open stream. Serve fills it under the hub's mutex; later the provider alone
// changes it, while TrimLocked reads next from other threads, so next may change only under that
// mutex.
struct StreamHub::Cursor {
  std::string session;
  // A frame number, not an index into frames_, so trimming does not shift it.
  std::size_t next = 0;
  // The three counters are snapshots from the opening; a difference from the hub's value means a
  // cut or end came since.
  std::uint64_t cuts = 0;
  std::uint64_t sessionCuts = 0;
  std::uint64_t ends = 0;
  std::deque<std::string> opening;
  std::deque<std::string> pieces;  // the rest of a frame being split
  bool opened = false;
  bool first = true;
  std::chrono::steady_clock::time_point lastWrite;
};

StreamHub& Streams() {
  // Built on the first call; the language makes that initialization thread-safe.
  static StreamHub hub;
  return hub;
}

std::uint64_t StreamHub::CutsLocked(const std::string& session) {
  // Looks up without operator[], so asking about a session that was never cut adds no entry.
  auto it = sessionCuts_.find(session);
  return it == sessionCuts_.end() ? 0 : it->second;
}

void StreamHub::Serve(httplib::Response& res, const std::string& session, std::vector<std::string> opening) {
  auto cursor = std::make_shared<Cursor>();
  cursor->session = session;
  cursor->opening.assign(opening.begin(), opening.end());
  {
    std::lock_guard lock(mu_);
    auto pending = session.empty() ? undelivered_.end() : undelivered_.find(session);
    cursor->next = pending == undelivered_.end() ? nextNumber_ : std::min(pending->second, nextNumber_);
    cursor->cuts = cuts_;
    cursor->sessionCuts = CutsLocked(session);
    cursor->ends = ends_;
    ++open_[session];
    cursors_.insert(cursor.get());
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json+protobuf; charset=utf-8",
      [this, cursor](std::size_t, httplib::DataSink& sink) {
        auto write = [&](std::string_view bytes) {
          cursor->lastWrite = std::chrono::steady_clock::now();
          {
            std::lock_guard cutLock(cutMu_);
            if (cutBudget_ && (cutSession_.empty() || cutSession_ == cursor->session)) {
              if (bytes.size() >= *cutBudget_) {
                std::size_t keep = *cutBudget_;
                cutBudget_.reset();
                if (keep > 0) sink.write(bytes.data(), keep);
                return false;
              }
              *cutBudget_ -= bytes.size();
            }
          }
          return sink.write(bytes.data(), bytes.size());
        };
        // Frames after the first are preceded by a comma; the chunking mode decides the writes.
        auto emit = [&](const std::vector<std::string>& texts, Chunking mode) {
          std::string out;
          for (const auto& text : texts) {
            out += cursor->first ? "" : ",";
            cursor->first = false;
            out += text;
          }
          if (mode == Chunking::Split && out.size() >= 6) {
            std::size_t piece = out.size() / 3;
            cursor->pieces.push_back(out.substr(piece, piece));
            cursor->pieces.push_back(out.substr(2 * piece));
            out.resize(piece);
          }
          return write(out);
        };
        if (!cursor->opened) {
          cursor->opened = true;
          return write("[[");
        }
        if (!cursor->pieces.empty()) {
          std::this_thread::sleep_for(kPiecePause);
          std::string piece = std::move(cursor->pieces.front());
          cursor->pieces.pop_front();
          return write(piece);
        }
        Chunking mode;
        {
          std::lock_guard lock(mu_);
          mode = chunking_;
        }
        if (!cursor->opening.empty()) {
          std::string text = std::move(cursor->opening.front());
          cursor->opening.pop_front();
          return emit({std::move(text)}, mode);
        }
        std::unique_lock lock(mu_);
        // Moves the cursor to its next frame; false when it has none yet.
        auto skipOthers = [&] {
          for (std::size_t pos = PositionLocked(cursor->next); pos < frames_.size(); ++pos) {
            if (frames_[pos].session.empty() || frames_[pos].session == cursor->session) {
              cursor->next = frames_[pos].number;
              return true;
            }
          }
          cursor->next = nextNumber_;
          return false;
        };
        auto take = [&] {
          const Frame& frame = frames_[PositionLocked(cursor->next)];
          cursor->next = frame.number + 1;
          return frame.text;
        };
        auto cut = [&] { return cuts_ != cursor->cuts || CutsLocked(cursor->session) != cursor->sessionCuts; };
        cv_.wait_for(lock, kPoll, [&] { return shutdown_ || skipOthers() || cut() || ends_ != cursor->ends; });
        mode = chunking_;  // the wait may have outlasted a change of mode
        if (shutdown_ || cut()) return false;
        if (skipOthers()) {
          std::vector<std::string> texts{take()};
          if (mode == Chunking::Coalesce && skipOthers()) texts.push_back(take());
          if (!cursor->session.empty()) {
            auto& first = undelivered_[cursor->session];
            first = std::max(first, cursor->next);
          }
          TrimLocked();
          lock.unlock();
          return emit(texts, mode == Chunking::Coalesce ? Chunking::Whole : mode);
        }
        if (ends_ != cursor->ends) {
          lock.unlock();
          write("]]");
          sink.done();
          return true;
        }
        if (heartbeatMs_ > 0 &&
            std::chrono::steady_clock::now() - cursor->lastWrite > std::chrono::milliseconds(heartbeatMs_)) {
          lock.unlock();
          return emit({std::string(kHeartbeatFrame)}, Chunking::Whole);
        }
        return sink.is_writable();
      },
      [this, session, cursor](bool) {
        std::lock_guard lock(mu_);
        --open_[session];
        cursors_.erase(cursor.get());
        TrimLocked();
      });
}

std::size_t StreamHub::PositionLocked(std::size_t number) const {
  // Binary search relies on ascending numbers but allows gaps: with frames 3, 5 and 9 kept, asking
  // for 6 gives position 2, and asking for 10 gives the size.
  auto it = std::lower_bound(frames_.begin(), frames_.end(), number,
                             [](const Frame& frame, std::size_t n) { return frame.number < n; });
  return static_cast<std::size_t>(it - frames_.begin());
}

void StreamHub::TrimLocked() {
  auto neededByStream = [&](const Frame& frame) {
    for (const Cursor* c : cursors_) {
      if (c->next <= frame.number && (frame.session.empty() || frame.session == c->session)) return true;
    }
    return false;
  };
  // A frame is undelivered while no stream of its session has written it; a frame for every stream,
  // while some session that had frames has not reached it.
  std::size_t earliestMark = nextNumber_;
  // With no marks this stays at nextNumber_, so a frame for every stream then counts as delivered.
  for (const auto& [id, first] : undelivered_) earliestMark = std::min(earliestMark, first);
  auto undelivered = [&](const Frame& frame) {
    if (frame.session.empty()) return earliestMark <= frame.number;
    auto it = undelivered_.find(frame.session);
    return it != undelivered_.end() && it->second <= frame.number;
  };
  // Newest first, so that the oldest undelivered frames are the ones beyond the limit.
  std::size_t undeliveredKept = 0;
  std::deque<Frame> kept;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    bool keep = neededByStream(*it);
    if (!keep && undelivered(*it)) {
      // With a limit of 2 and frames 4, 5 and 6 undelivered, 6 and 5 are kept and 4 is dropped.
      // Frames an open stream needs do not use up the limit.
      keep = undeliveredKept < backlogLimit_;
      if (keep) {
        ++undeliveredKept;
      } else {
        ++droppedUndelivered_;
      }
    }
    // Prepending while walking backwards restores the ascending order that PositionLocked needs.
    if (keep) kept.push_front(std::move(*it));
  }
  frames_.swap(kept);
}

void StreamHub::Push(std::string frame, const std::string& session) {
  {
    std::lock_guard lock(mu_);
    // A session's first frame marks where its undelivered frames begin.
    if (!session.empty()) undelivered_.try_emplace(session, nextNumber_);
    // The number advances after the mark was taken, so a new mark equals this frame's own number.
    frames_.push_back(Frame{nextNumber_++, session, std::move(frame)});
    TrimLocked();
  }
  cv_.notify_all();
}

void StreamHub::Cut(const std::string& session) {
  {
    std::lock_guard lock(mu_);
    if (session.empty()) {
      ++cuts_;
    } else {
      // A counter rather than a flag lets several streams notice the same cut, with nothing to
      // reset.
      ++sessionCuts_[session];
    }
  }
  cv_.notify_all();
}

void StreamHub::CutAt(std::size_t bytes, const std::string& session) {
  std::lock_guard lock(cutMu_);
  cutBudget_ = bytes;
  cutSession_ = session;
}

void StreamHub::End() {
  {
    std::lock_guard lock(mu_);
    ++ends_;
  }
  cv_.notify_all();
}

void StreamHub::SetHeartbeat(std::int64_t ms) {
  std::lock_guard lock(mu_);
  heartbeatMs_ = ms;
}

void StreamHub::SetChunking(Chunking mode) {
  std::lock_guard lock(mu_);
  chunking_ = mode;
}

void StreamHub::SetBacklogLimit(std::size_t frames) {
  std::lock_guard lock(mu_);
  backlogLimit_ = std::max<std::size_t>(1, frames);
  TrimLocked();
}

std::size_t StreamHub::Retained() {
  std::lock_guard lock(mu_);
  return frames_.size();
}

std::size_t StreamHub::DroppedUndelivered() {
  std::lock_guard lock(mu_);
  return droppedUndelivered_;
}

void StreamHub::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

std::size_t StreamHub::Open(const std::string& session) {
  std::lock_guard lock(mu_);
  if (!session.empty()) {
    auto it = open_.find(session);
    return it == open_.end() ? 0 : it->second;
  }
  std::size_t total = 0;
  for (const auto& [id, n] : open_) total += n;
  return total;
}

void InstallStreamControl(httplib::Server& server) {
  auto reply = [](httplib::Response& res, const nlohmann::json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  server.Post("/stream/push", [reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("frame") || !body["frame"].is_string()) {
      return reply(res, {{"error", "body must be {\"frame\": text}"}}, 400);
    }
    Streams().Push(body["frame"].get<std::string>(), body.value("session", std::string()));
    reply(res, nlohmann::json::object());
  });
  server.Post("/stream/cut", [reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply(res, {{"error", "body is not a JSON object"}}, 400);
    if (body.contains("at_byte")) {
      if (!body["at_byte"].is_number_unsigned()) return reply(res, {{"error", "at_byte must be a whole number"}}, 400);
      Streams().CutAt(body["at_byte"].get<std::size_t>(), body.value("session", std::string()));
    } else {
      Streams().Cut(body.value("session", std::string()));
    }
    reply(res, nlohmann::json::object());
  });
  server.Post("/stream/end", [reply](const httplib::Request&, httplib::Response& res) {
    Streams().End();
    reply(res, nlohmann::json::object());
  });
  server.Post("/stream/heartbeat", [reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply(res, {{"error", "body is not a JSON object"}}, 400);
    Streams().SetHeartbeat(body.value("interval_ms", std::int64_t{0}));
    reply(res, nlohmann::json::object());
  });
  server.Post("/stream/chunking", [reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string mode = body.is_object() ? body.value("mode", std::string()) : std::string();
    if (mode == "whole") {
      Streams().SetChunking(Chunking::Whole);
    } else if (mode == "split") {
      Streams().SetChunking(Chunking::Split);
    } else if (mode == "coalesce") {
      Streams().SetChunking(Chunking::Coalesce);
    } else {
      return reply(res, {{"error", "mode must be whole, split or coalesce"}}, 400);
    }
    reply(res, nlohmann::json::object());
  });
  server.Get("/stream/open", [reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, {{"open", Streams().Open(req.get_param_value("session"))}});
  });
}

}  // namespace sim
