// Runs the real brindlex-phone-sim for a test and talks to its control listener.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "quolink/http/http_transport.h"

namespace quolink::testing {

class SimProcess {
 public:
  // Starts the simulator (with these command-line arguments) and reads its base URLs; aborts the test
  // binary if it cannot.
  SimProcess() : SimProcess(std::vector<std::string>{}) {}
  explicit SimProcess(const std::vector<std::string>& args);
  // Closes the simulator's standard input (its signal to stop) and waits for it.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& Account() const { return account_; }
  const std::string& Relay() const { return relay_; }
  const std::string& Control() const { return control_; }
  pid_t Pid() const { return pid_; }

  // Control endpoints (see README): POST with a JSON body, GET; the answer's JSON. Every request
  // carries the simulator's control token. The simulator takes no file paths, so the two requests
  // that used to name files are carried out here: "path" of POST /sessions gets the session
  // document written to it, and "path" of POST /phone/fixture is read and sent inline.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json Get(const std::string& path);

  // A control request sent exactly as given (no token unless `headers` has one), for tests of the
  // listener's own checks: the status and the answer's body.
  std::pair<int, std::string> RawControl(const std::string& method, const std::string& path, const HTTPHeaders& headers,
                                         const std::string& body = std::string());
  const std::string& ControlToken() const { return token_; }

  nlohmann::json Requests() { return Get("/requests"); }
  nlohmann::json Findings() { return Get("/findings"); }
  void Fault(const nlohmann::json& rule) { Post("/faults", rule); }

  // Points the client library's origins at this simulator (process environment).
  void UseForClient() const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string account_, relay_, control_, token_;
  HTTPClient http_{HTTPSettings{}};
};

}  // namespace quolink::testing
