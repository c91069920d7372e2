// Fuzzes the bridge's command line: the input goes, as the app's standard input would, through the
// reader, the queue and the handlers of a bridge that has no client. Whatever comes in, the bridge
// neither crashes nor hangs, writes whole JSON objects one per line, answers every line it cannot
// read, and never writes a message body, key, cookie or session back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "bridge/in_cmd.h"
#include "bridge/output.h"
#include "bridge/reader.h"
#include "quolink/session/settings.h"

namespace {

// Commands that start a client (pairing, a stored session) must fail at their first request rather
// than reach any network: both origins point at a loopback port that is bound, so nobody else can
// take it, but never listens, so every connection is refused at once.
void PointOriginsAtARefusingPort() {
  static int fd = -1;
  if (fd >= 0) return;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv(std::string(quolink::kAccountAPIBaseEnv).c_str(), origin.c_str(), 1);
  ::setenv(std::string(quolink::kRelayAPIBaseEnv).c_str(), origin.c_str(), 1);
}

// The lines the reader will see: split at "\n", trimmed, blank ones skipped.
std::vector<std::string_view> InputLines(std::string_view data) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    auto end = data.find('\n');
    std::string_view line = base::TrimSpace(data.substr(0, end));
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return out;
}

// A value we can look for verbatim in the output and not find there by chance: long, letters and
// digits only (so JSON escaping cannot hide it), with a digit and a letter that no number written
// in an error text carries.
bool Distinctive(std::string_view s) {
  if (s.size() < 16) return false;
  bool digit = false, letter = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c)) return false;
    digit |= std::isdigit(c) != 0;
    letter |= std::isalpha(c) != 0 && c != 'e' && c != 'E';
  }
  return digit && letter;
}

[[noreturn]] void Fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "%s\noutput:\n%.*s\n", what, static_cast<int>(output.size()), output.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PointOriginsAtARefusingPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The bridge reads a file descriptor; an in-memory file holds the whole input without a writer.
  int in = ::memfd_create("command-line", MFD_CLOEXEC);
  if (in < 0 || ::write(in, data, size) != static_cast<ssize_t>(size) || ::lseek(in, 0, SEEK_SET) != 0) std::abort();

  std::string written;
  {
    auto out = std::make_unique<bridge::MemoryOutput>();
    auto* sink = out.get();
    bridge::BridgeOptions options;
    options.sessionIPC = true;  // nothing on disk
    bridge::Bridge b(std::move(options), base::Logger::Nop(), std::move(out));
    b.start();
    bridge::runReader(in, b);
    b.shutdown();
    written = sink->Contents();
  }
  ::close(in);

  // What may come back from the input (ids the errors echo) and what must never come back.
  std::vector<std::string> echoed, secrets;
  std::size_t unreadable = 0;
  for (auto line : InputLines(input)) {
    bridge::InCmd cmd;
    if (!bridge::DecodeInCmd(line, cmd)) {
      ++unreadable;
      continue;
    }
    for (const auto* s : {&cmd.Cmd, &cmd.ThreadID, &cmd.MessageID, &cmd.ReplyToMessageID, &cmd.ClientMsgID, &cmd.Number,
                          &cmd.GroupName, &cmd.Path, &cmd.FileName, &cmd.Mime, &cmd.Emoji, &cmd.PartID, &cmd.MediaID}) {
      echoed.push_back(*s);
    }
    for (const auto& n : cmd.Numbers) echoed.push_back(n);
    for (const auto* s : {&cmd.Body, &cmd.Caption, &cmd.KeyB64, &cmd.Session}) secrets.push_back(*s);
    for (const auto& [name, value] : cmd.Cookies) {
      echoed.push_back(name);
      secrets.push_back(value);
    }
  }

  if (!written.empty() && written.back() != '\n') Fail("the output ends inside a line", written);
  std::size_t invalidJSONErrors = 0;
  std::string_view rest = written;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) {
      Fail("an output line is not a JSON object naming its event", line);
    }
    if (ev["event"] == "error" && ev.value("message", "").starts_with("invalid json: ")) ++invalidJSONErrors;
  }
  // Every line the bridge could not read is answered, once.
  if (invalidJSONErrors != unreadable) Fail("not every unreadable line got its \"invalid json\" error", written);

  for (const auto& secret : secrets) {
    if (!Distinctive(secret)) continue;
    bool alsoAnId = false;
    for (const auto& id : echoed) alsoAnId |= id.find(secret) != std::string::npos;
    if (!alsoAnId && written.find(secret) != std::string::npos) {
      Fail("a body, key, cookie or session came back", written);
    }
  }
  return 0;
}
