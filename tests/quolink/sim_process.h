// Runs the real brindlex-phone-sim for a test and talks to its control listener.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quolink/http/http_transport.h"

namespace quolink::testing {

class SimProcess {
 public:
  // Starts the simulator and reads its base URLs; aborts the test binary if it cannot.
  SimProcess();
  // Closes the simulator's standard input (its signal to stop) and waits for it.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& Account() const { return account_; }
  const std::string& Relay() const { return relay_; }

  // Control endpoints (see README): POST with a JSON body, GET; the answer's JSON.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json Get(const std::string& path);

  nlohmann::json Requests() { return Get("/requests"); }
  nlohmann::json Findings() { return Get("/findings"); }
  void Fault(const nlohmann::json& rule) { Post("/faults", rule); }

  // Points the client library's origins at this simulator (process environment).
  void UseForClient() const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string account_, relay_, control_;
  HTTPClient http_{HTTPSettings{}};
};

}  // namespace quolink::testing
