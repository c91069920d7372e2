// Starting and steering the simulator over a pipe and its control listener.
#include "sim_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "quolink/settings.h"

namespace quolink::testing {

SimProcess::SimProcess() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(BRINDLEX_PHONE_SIM_PATH, BRINDLEX_PHONE_SIM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  auto ready = nlohmann::json::parse(line, nullptr, false);
  if (ready.is_discarded() || !ready.contains("control")) {
    std::fprintf(stderr, "simulator did not start: %s\n", line.c_str());
    std::abort();
  }
  account_ = ready["account"];
  relay_ = ready["relay"];
  control_ = ready["control"];
}

SimProcess::~SimProcess() {
  if (stdinFd_ >= 0) close(stdinFd_);
  int status = 0;
  if (pid_ > 0) waitpid(pid_, &status, 0);
}

nlohmann::json SimProcess::Post(const std::string& path, const nlohmann::json& body) {
  HTTPRequest req;
  req.Method = "POST";
  req.URL = control_ + path;
  req.Header.Set("content-type", "application/json");
  req.Body = body.dump();
  auto resp = http_.Do(std::move(req), nullptr);
  if (!resp) throw std::runtime_error("control request failed: " + resp.error().message());
  auto text = resp->Body->ReadAll();
  if (!text) throw std::runtime_error("control answer unreadable: " + text.error().message());
  if (resp->StatusCode != 200) throw std::runtime_error("control " + path + " answered " + *text);
  return nlohmann::json::parse(*text);
}

nlohmann::json SimProcess::Get(const std::string& path) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = control_ + path;
  auto resp = http_.Do(std::move(req), nullptr);
  if (!resp) throw std::runtime_error("control request failed: " + resp.error().message());
  auto text = resp->Body->ReadAll();
  if (!text) throw std::runtime_error("control answer unreadable: " + text.error().message());
  return nlohmann::json::parse(*text);
}

void SimProcess::UseForClient() const {
  setenv(std::string(kAccountAPIBaseEnv).c_str(), account_.c_str(), 1);
  setenv(std::string(kRelayAPIBaseEnv).c_str(), relay_.c_str(), 1);
}

}  // namespace quolink::testing
