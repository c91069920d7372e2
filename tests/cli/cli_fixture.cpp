// Running brindlex for the tests: over pipes, in tmux, and reading QR codes back with zbarimg.
#include "cli_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace clitest {

namespace {

testsupport::Subprocess MustStart(const std::string& program, testsupport::SubprocessOptions options) {
  auto p = testsupport::Subprocess::Start(program, std::move(options));
  if (!p) throw std::runtime_error("cannot start " + program + ": " + p.error().message());
  return std::move(*p);
}

// Output and status of a helper tool run to its end.
std::pair<int, std::string> Tool(const std::string& program, std::vector<std::string> args) {
  testsupport::SubprocessOptions options;
  options.args = std::move(args);
  auto p = MustStart(program, std::move(options));
  p.CloseStdin();
  auto out = p.ReadAll(20s);
  auto status = p.Wait(20s);
  return {status.value_or(-1), out.value_or("")};
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> CliRun::OutLines() const {
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> CliEnv(const quolink::testing::SimProcess& sim, const std::string& home) {
  return {{"BRINDLEX_RCS", BRINDLEX_RCS_PATH},
          {"BRINDLEX_ACCOUNT_API_BASE", sim.Account()},
          {"BRINDLEX_RELAY_API_BASE", sim.Relay()},
          {"HOME", home},
          {"XDG_DATA_HOME", home + "/data"}};
}

testsupport::Subprocess StartCli(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  testsupport::SubprocessOptions options;
  options.args = args;
  for (const auto& [name, value] : env) options.env[name] = value;
  return MustStart(BRINDLEX_PATH, std::move(options));
}

CliRun RunCli(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
              const std::string& input, std::chrono::milliseconds deadline) {
  auto p = StartCli(env, args);
  if (!input.empty()) (void)p.Write(input);
  p.CloseStdin();
  CliRun r;
  r.out = p.ReadAll(deadline).value_or("<stdout unreadable>");
  r.err = p.ReadAllErr(deadline).value_or("<stderr unreadable>");
  r.status = p.Wait(deadline).value_or(-1);
  return r;
}

bool HaveZbar() { return std::string(BRINDLEX_ZBARIMG).size() > 0; }

std::optional<std::string> DecodeQrImage(const std::string& path) {
  auto [status, out] = Tool(BRINDLEX_ZBARIMG, {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", path});
  if (status != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> DecodeHalfBlocks(const std::vector<std::string>& lines, const std::string& scratch) {
  // The code is the run of lines made only of the four glyphs.
  auto glyphs = [](const std::string& line, std::vector<int>* cells) {
    std::vector<int> out;  // per column: bit 1 top light, bit 2 bottom light
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "█") == 0) {
        out.push_back(3), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        out.push_back(1), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        out.push_back(2), i += 3;
      } else if (line[i] == ' ') {
        out.push_back(0), i += 1;
      } else {
        return false;
      }
    }
    if (cells != nullptr) *cells = std::move(out);
    return line.find("█") != std::string::npos || line.find("▀") != std::string::npos;
  };
  std::vector<std::vector<int>> rows;
  for (const auto& line : lines) {
    std::vector<int> cells;
    if (glyphs(line, &cells)) {
      rows.push_back(std::move(cells));
    } else if (!rows.empty()) {
      break;
    }
  }
  if (rows.empty()) return std::nullopt;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  constexpr int kScale = 4, kBorder = 16;
  const std::size_t w = width * kScale + 2 * kBorder, h = rows.size() * 2 * kScale + 2 * kBorder;
  std::string pixels(w * h, static_cast<char>(255));
  for (std::size_t y = 0; y < rows.size() * 2; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto& r = rows[y / 2];
      const int cell = x < r.size() ? r[x] : 0;
      const bool light = (cell & (y % 2 == 0 ? 1 : 2)) != 0;
      if (light) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        for (int dx = 0; dx < kScale; ++dx) {
          pixels[(kBorder + y * kScale + static_cast<std::size_t>(dy)) * w + kBorder + x * kScale +
                 static_cast<std::size_t>(dx)] = 0;
        }
      }
    }
  }
  const std::string path = scratch + "/screen.pgm";
  WriteFile(path, "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + pixels, 0644);
  return DecodeQrImage(path);
}

Provisioned ProvisionSession(quolink::testing::SimProcess& sim, const std::string& dir) {
  auto answer = sim.Post("/sessions", {{"kind", "qr"}});
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Provisioned p{dir + "/rcs_session.json", answer.value("browser_source_id", "")};
  WriteFile(p.sessionFile, answer.at("document").get<std::string>());
  return p;
}

std::vector<std::string> StoredTexts(quolink::testing::SimProcess& sim, const std::string& conversation) {
  std::vector<std::string> texts;
  for (const auto& c : sim.Get("/phone/store").value("conversations", Json::array())) {
    if (c.value("conversationID", "") != conversation) continue;
    for (const auto& m : c.value("messages", Json::array())) {
      for (const auto& info : m.value("messageInfo", Json::array())) {
        if (info.contains("messageContent")) texts.push_back(info["messageContent"].value("content", ""));
      }
    }
  }
  return texts;
}

bool Terminal::Available() { return std::string(BRINDLEX_TMUX).size() > 0; }

Terminal::Terminal(const std::string& command, const std::map<std::string, std::string>& env) {
  // Under /tmp: a socket's path must stay within about a hundred bytes.
  char dir[] = "/tmp/brindlex-tmux-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  socket_ = dir_ + "/socket";
  std::string line = "env";
  for (const auto& [name, value] : env) line += " " + name + "=" + ShellQuote(value);
  // The pane stays after the program ends, so its last words and status can be read.
  line += " " + command + "; echo \"brindlex-exit=$?\"; exec cat";
  auto [status, out] =
      Tool(BRINDLEX_TMUX, {"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "60", line});
  if (status != 0) throw std::runtime_error("tmux did not start: " + out);
}

Terminal::~Terminal() {
  (void)Tool(BRINDLEX_TMUX, {"-S", socket_, "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Terminal::Screen() { return Tool(BRINDLEX_TMUX, {"-S", socket_, "capture-pane", "-p", "-J"}).second; }

bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
  return testsupport::Eventually([&] { return Screen().find(text) != std::string::npos; }, deadline);
}

void Terminal::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"-S", socket_, "send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  (void)Tool(BRINDLEX_TMUX, args);
}

}  // namespace clitest
