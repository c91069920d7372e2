// Playing a scenario: each step is sent to the control listener exactly as a person's request would be,
// so a step can do whatever a control request can, with the same checks and answers, and the controls'
// code exists once.
#include "scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/timing.h"

namespace sim {
namespace {

// How often a scenario that starts with the first receive stream looks for one.
constexpr auto kStreamPoll = std::chrono::milliseconds(20);

}  // namespace

// Only stores what the player works with; no thread exists until Start makes one. `clock` is kept
// by reference, so it must outlive the player. `send` and `connected` are called on the playing
// thread, not on the one that called Start.
ScenarioPlayer::ScenarioPlayer(base::Clock& clock, ControlSender send, std::function<bool()> connected)
    : clock_(clock), send_(std::move(send)), connected_(std::move(connected)) {}

// Destroying a joinable std::thread ends the program, and Play uses the members through `this`, so
// the thread has to be joined before they go.
ScenarioPlayer::~ScenarioPlayer() { Stop(); }

void ScenarioPlayer::Stop() {
  std::lock_guard lock(startMu_);
  StopPlaying();
}

// The thread is moved out under mu_ but joined after mu_ is released: Play takes mu_ to store a
// result or state, so joining with it held could deadlock. The join also waits for a request
// already being sent to return.
void ScenarioPlayer::StopPlaying() {
  std::thread playing;
  {
    std::lock_guard lock(mu_);
    cancel_();
    playing = std::move(thread_);
  }
  if (playing.joinable()) playing.join();
}

base::Status ScenarioPlayer::Start(const nlohmann::json& scenario) {
  auto fail = [](std::string text) { return base::Fail(base::Error::New(std::move(text))); };
  if (!scenario.is_object()) return fail("a scenario is a JSON object");
  std::vector<Step> steps;
  std::string name;
  bool waitForStream = false;
  // json's value() throws when a key is there with another type, such as "name": 5; the catch
  // below turns that into an ordinary error.
  try {
    name = scenario.value("name", std::string());
    const std::string start = scenario.value("start", std::string("now"));
    if (start != "now" && start != "stream") return fail("start must be \"now\" or \"stream\"");
    waitForStream = start == "stream";
    if (!scenario.contains("steps") || !scenario["steps"].is_array()) return fail("steps must be a list");
    for (const auto& s : scenario["steps"]) {
      // Each accepted step is pushed, so the size so far is the index, from 0, of the step being
      // read.
      const std::size_t i = steps.size();
      if (!s.is_object()) return fail(fmt::format("step {} is not an object", i));
      Step step;
      if (!s.contains("at_ms") || !s["at_ms"].is_number_integer() || s["at_ms"].get<std::int64_t>() < 0) {
        return fail(fmt::format("step {}: at_ms must be a whole number of milliseconds, 0 or more", i));
      }
      step.atMs = s["at_ms"].get<std::int64_t>();
      const std::string request = s.value("request", std::string());
      // The first space splits the request: "POST /a b" gives POST and "/a b", while a lone "GET"
      // has no space, leaves the path empty and is refused below.
      const auto space = request.find(' ');
      step.method = request.substr(0, space);
      step.path = space == std::string::npos ? std::string() : request.substr(space + 1);
      if ((step.method != "GET" && step.method != "POST") || step.path.empty() || step.path[0] != '/') {
        return fail(fmt::format("step {}: request must be \"GET /path\" or \"POST /path\"", i));
      }
      // A step that stopped or started a scenario would make its handler join the playing thread,
      // which is itself waiting for that handler's answer.
      if (step.path.rfind("/scenario", 0) == 0)
        return fail(fmt::format("step {}: a scenario cannot steer scenarios", i));
      step.body = s.value("body", nlohmann::json::object());
      if (!step.body.is_object()) return fail(fmt::format("step {}: body must be an object", i));
      steps.push_back(std::move(step));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("bad scenario: {}", e.what()));
  }
  // Offsets count from the start, whatever order the file lists them in; equal offsets keep the
  // file's order.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });

  // Held from stopping the old thread until the new one is stored, so two Starts cannot both
  // assign thread_; assigning over a joinable thread ends the program.
  std::lock_guard starting(startMu_);
  StopPlaying();
  std::lock_guard lock(mu_);
  ++run_;
  state_ = waitForStream ? "waiting" : "running";
  name_ = name;
  steps_ = steps.size();
  results_ = nlohmann::json::array();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx, steps = std::move(steps), waitForStream, run = run_]() mutable {
    Play(ctx, std::move(steps), waitForStream, run);
  });
  return {};
}

void ScenarioPlayer::SetState(std::uint64_t run, const char* state) {
  std::lock_guard lock(mu_);
  if (run == run_) state_ = state;
}

void ScenarioPlayer::Play(const base::Context& ctx, std::vector<Step> steps, bool waitForStream, std::uint64_t run) {
  if (waitForStream) {
    while (!connected_()) {
      if (!base::Sleep(ctx, kStreamPoll)) return SetState(run, "stopped");
    }
    SetState(run, "running");
  }
  // Read after any wait for the stream, so in that case at_ms counts from when the stream was
  // seen.
  const base::MonoTime start = clock_.Monotonic();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // Measured from the start, not from the previous step, so slow answers add no drift. With
    // steps at 0 and 1000 ms, a first answer taking 300 ms leaves a wait of 700; one taking 1500
    // makes the second step go out at once.
    const base::Duration wait = start + std::chrono::milliseconds(step.atMs) - clock_.Monotonic();
    if (wait > base::Duration::zero()) {
      if (!base::Sleep(ctx, wait)) return SetState(run, "stopped");
    }
    // An overdue step skips the sleep, so cancellation has to be looked for here too.
    if (ctx.Done()) return SetState(run, "stopped");
    auto [status, answer] = send_(step.method, step.path, step.body);
    std::lock_guard lock(mu_);
    if (run != run_) return;
    // `i` counts in time order, not file order: for offsets listed as 500, 0 the second listed
    // step is reported as step 0, whereas Start's error texts use the file's index.
    results_.push_back({{"step", i},
                        {"at_ms", step.atMs},
                        {"request", step.method + " " + step.path},
                        {"status", status},
                        {"answer", std::move(answer)}});
  }
  SetState(run, "finished");
}

nlohmann::json ScenarioPlayer::StatusJSON() {
  std::lock_guard lock(mu_);
  return {{"state", state_}, {"name", name_}, {"steps", steps_}, {"done", results_.size()}, {"results", results_}};
}

}  // namespace sim
