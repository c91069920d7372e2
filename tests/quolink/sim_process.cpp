// Starting and steering the simulator over a pipe and its control listener.
#include "sim_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quolink/session/settings.h"

namespace quolink::testing {

// Runs the simulator as a child process and steers it over HTTP. The constructor connects two
// pipes, starts the child and reads one line of JSON from its output, which supplies the account,
// relay and control addresses and the token; the request methods build on the last two. The child
// runs until the write end of its standard input is closed, which the destructor does. Failed
// requests throw std::runtime_error; Post also throws on any status but 200, while RawControl
// returns the status to its caller.
SimProcess::SimProcess(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which outlive the execv call, and the list must end
  // in a null pointer. execv takes non-const pointers but does not write through them, hence the
  // casts.
  std::vector<char*> argv{const_cast<char*>(BRINDLEX_PHONE_SIM_PATH)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // Once 0 and 1 are in place, all four originals are closed. A copy of in[1] left in the child
    // would keep its own standard input from ever reaching end of file.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execv(BRINDLEX_PHONE_SIM_PATH, argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent then
    // reads an empty line and aborts with its message.
    _exit(127);
  }
  // Without closing out[1] here, the read loop would never see end of file if the child died
  // before printing its line.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // The false argument turns a parse failure into a discarded value instead of an exception, so an
  // empty or partial line reaches the check below.
  auto ready = nlohmann::json::parse(line, nullptr, false);
  if (ready.is_discarded() || !ready.contains("control")) {
    std::fprintf(stderr, "simulator did not start: %s\n", line.c_str());
    std::abort();
  }
  account_ = ready["account"];
  relay_ = ready["relay"];
  control_ = ready["control"];
  token_ = ready.value("token", std::string());
}

SimProcess::~SimProcess() {
  // The close has to come first: the child stops on end of input, so waiting before it would block
  // for ever.
  if (stdinFd_ >= 0) close(stdinFd_);
  int status = 0;
  if (pid_ > 0) waitpid(pid_, &status, 0);
}

namespace {

constexpr const char* kTokenHeader = "X-Sim-Token";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::pair<int, std::string> SimProcess::RawControl(const std::string& method, const std::string& path,
                                                   const HTTPHeaders& headers, const std::string& body) {
  HTTPRequest req;
  req.Method = method;
  req.URL = control_ + path;
  req.Header = headers;
  req.Body = body;
  auto resp = http_.Do(std::move(req), nullptr);
  if (!resp) throw std::runtime_error("control request failed: " + resp.error().message());
  auto text = resp->Body->ReadAll();
  if (!text) throw std::runtime_error("control answer unreadable: " + text.error().message());
  return {resp->StatusCode, *text};
}

nlohmann::json SimProcess::Post(const std::string& path, const nlohmann::json& body) {
  // Copied because "path" is taken out before sending, while the caller's body is const.
  nlohmann::json sent = body;
  std::string documentPath;
  if (path == "/sessions" && sent.is_object() && sent.contains("path")) {
    documentPath = sent["path"].get<std::string>();
    sent.erase("path");
  }
  if (path == "/phone/fixture" && sent.is_object() && sent.contains("path")) {
    sent["fixture"] = nlohmann::json::parse(ReadFile(sent["path"].get<std::string>()));
    sent.erase("path");
  }
  HTTPHeaders headers;
  headers.Set("content-type", "application/json");
  headers.Set(kTokenHeader, token_);
  HTTPRequest req;
  req.Method = "POST";
  req.URL = control_ + path;
  req.Header = std::move(headers);
  req.Body = sent.dump();
  auto resp = http_.Do(std::move(req), nullptr);
  if (!resp) throw std::runtime_error("control request failed: " + resp.error().message());
  auto text = resp->Body->ReadAll();
  if (!text) throw std::runtime_error("control answer unreadable: " + text.error().message());
  if (resp->StatusCode != 200) throw std::runtime_error("control " + path + " answered " + *text);
  auto answer = nlohmann::json::parse(*text);
  if (!documentPath.empty()) {
    std::ofstream out(documentPath, std::ios::binary | std::ios::trunc);
    out << answer["document"].get<std::string>();
    if (!out) throw std::runtime_error("cannot write " + documentPath);
  }
  return answer;
}

nlohmann::json SimProcess::Get(const std::string& path) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = control_ + path;
  req.Header.Set(kTokenHeader, token_);
  auto resp = http_.Do(std::move(req), nullptr);
  if (!resp) throw std::runtime_error("control request failed: " + resp.error().message());
  auto text = resp->Body->ReadAll();
  if (!text) throw std::runtime_error("control answer unreadable: " + text.error().message());
  return nlohmann::json::parse(*text);
}

void SimProcess::UseForClient() const {
  // The final 1 replaces an existing value, so with several simulators the last to call this wins.
  setenv(std::string(kAccountAPIBaseEnv).c_str(), account_.c_str(), 1);
  setenv(std::string(kRelayAPIBaseEnv).c_str(), relay_.c_str(), 1);
}

}  // namespace quolink::testing
