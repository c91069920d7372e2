// Scenario files: a timeline of control requests the simulator plays by itself, so that an app under
// development meets pushes, reactions, a silent phone or a revoked pairing at set moments.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace sim {

// One control request and what it answered: the status and the answer's JSON.
using ControlSender = std::function<std::pair<int, nlohmann::json>(const std::string& method, const std::string& path,
                                                                   const nlohmann::json& body)>;

class ScenarioPlayer {
 public:
  // Steps are sent through `send`; `connected` tells whether a paired session has a receive stream
  // open (for scenarios that start then). Offsets run on `clock`.
  ScenarioPlayer(base::Clock& clock, ControlSender send, std::function<bool()> connected);
  ~ScenarioPlayer();
  ScenarioPlayer(const ScenarioPlayer&) = delete;
  ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

  // Checks the scenario and plays it, stopping the one playing before; an error names the first
  // thing wrong and changes nothing.
  base::Status Start(const nlohmann::json& scenario);
  // Stops playing; steps not sent yet are not sent.
  void Stop();
  // {"state","name","steps","done","results":[{"step","at_ms","request","status","answer"}]}.
  nlohmann::json StatusJSON();

 private:
  struct Step {
    std::int64_t atMs = 0;
    std::string method;
    std::string path;
    nlohmann::json body;
  };
  void Play(const base::Context& ctx, std::vector<Step> steps, bool waitForStream, std::uint64_t run);
  void SetState(std::uint64_t run, const char* state);
  void StopPlaying();  // callers hold startMu_

  base::Clock& clock_;
  ControlSender send_;
  std::function<bool()> connected_;
  std::mutex startMu_;  // one Start or Stop at a time
  std::mutex mu_;
  std::uint64_t run_ = 0;  // which Start the fields below belong to
  std::string state_ = "idle";
  std::string name_;
  std::size_t steps_ = 0;
  nlohmann::json results_ = nlohmann::json::array();
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace sim
