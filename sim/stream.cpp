// The receive stream: chunked responses fed by control pushes, with heartbeats, cuts and ends.
#include "stream.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

constexpr std::string_view kHeartbeatFrame = "[null,null,[]]";
constexpr auto kPoll = std::chrono::milliseconds(50);

struct StreamCursor {
  std::size_t next = 0;
  std::uint64_t cuts = 0;
  std::uint64_t ends = 0;
  bool opened = false;
  bool first = true;
  std::chrono::steady_clock::time_point lastWrite;
};

}  // namespace

StreamHub& Streams() {
  static StreamHub hub;
  return hub;
}

void StreamHub::Serve(httplib::Response& res) {
  auto cursor = std::make_shared<StreamCursor>();
  {
    std::lock_guard lock(mu_);
    cursor->next = frames_.size();
    cursor->cuts = cuts_;
    cursor->ends = ends_;
    ++open_;
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json+protobuf; charset=utf-8",
      [this, cursor](std::size_t, httplib::DataSink& sink) {
        auto write = [&](std::string_view bytes) {
          cursor->lastWrite = std::chrono::steady_clock::now();
          return sink.write(bytes.data(), bytes.size());
        };
        if (!cursor->opened) {
          cursor->opened = true;
          return write("[[");
        }
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kPoll, [&] {
          return shutdown_ || frames_.size() > cursor->next || cuts_ != cursor->cuts || ends_ != cursor->ends;
        });
        if (shutdown_ || cuts_ != cursor->cuts) return false;
        if (frames_.size() > cursor->next) {
          std::string out = cursor->first ? "" : ",";
          cursor->first = false;
          out += frames_[cursor->next++];
          lock.unlock();
          return write(out);
        }
        if (ends_ != cursor->ends) {
          lock.unlock();
          write("]]");
          sink.done();
          return true;
        }
        if (heartbeatMs_ > 0 &&
            std::chrono::steady_clock::now() - cursor->lastWrite > std::chrono::milliseconds(heartbeatMs_)) {
          std::string out = cursor->first ? "" : ",";
          cursor->first = false;
          out += kHeartbeatFrame;
          lock.unlock();
          return write(out);
        }
        return sink.is_writable();
      },
      [this](bool) {
        std::lock_guard lock(mu_);
        --open_;
      });
}

void StreamHub::Push(std::string frame) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void StreamHub::Cut() {
  {
    std::lock_guard lock(mu_);
    ++cuts_;
  }
  cv_.notify_all();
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

void StreamHub::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

std::size_t StreamHub::Open() {
  std::lock_guard lock(mu_);
  return open_;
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
    Streams().Push(body["frame"].get<std::string>());
    reply(res, nlohmann::json::object());
  });
  server.Post("/stream/cut", [reply](const httplib::Request&, httplib::Response& res) {
    Streams().Cut();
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
  server.Get("/stream/open", [reply](const httplib::Request&, httplib::Response& res) {
    reply(res, {{"open", Streams().Open()}});
  });
}

}  // namespace sim
