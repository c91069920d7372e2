// brindlex-phone-sim: the simulated service on loopback, for tests and for developing against Brindlex.
//
// Prints one JSON line with its three base URLs, serves until its standard input closes, then exits 0.
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/core_dumps.h"
#include "media.h"
#include "pairing.h"
#include "phone.h"
#include "scenario.h"
#include "scenario_control.h"
#include "service.h"
#include "sim_state.h"
#include "stream.h"

namespace {

// The control listener's key: 32 random bytes in hex, printed once on the first line. Another local
// user or a web page cannot read that line, so it cannot steer the simulator.
std::string NewControlToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::cerr << "cannot draw random bytes\n";
    std::_Exit(1);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Control requests must carry the token and name this listener in Host (a page in a browser that
// rebinds a name of its own to 127.0.0.1 sends that name instead). Anything else is refused before
// any handler runs.
void GuardControl(httplib::Server& control, const std::string& token, int port) {
  const std::string hosts[] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  control.set_pre_routing_handler([token, hosts](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string given = req.get_header_value(sim::kControlTokenHeader);
    std::string problem;
    if (host != hosts[0] && host != hosts[1]) {
      problem = "the Host header does not name this listener";
    } else if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
      problem = std::string("missing or wrong ") + sim::kControlTokenHeader;
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content(nlohmann::json{{"error", problem}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

// A whole number of 1 or more, or nothing.
std::optional<std::size_t> CountArg(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::size_t n = std::stoul(text);
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<nlohmann::json> ReadJSONFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto out = nlohmann::json::parse(text.str(), nullptr, false);
  if (out.is_discarded()) {
    error = path + " is not JSON";
    return std::nullopt;
  }
  return out;
}

// A step of a scenario, sent to our own control listener as any control request is.
std::pair<int, nlohmann::json> SendControl(int port, const std::string& token, const std::string& method,
                                           const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers headers{{sim::kControlTokenHeader, token}};
  auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body.dump(), "application/json");
  if (!res) return {0, {{"error", "control listener unreachable: " + httplib::to_string(res.error())}}};
  auto answer = nlohmann::json::parse(res->body, nullptr, false);
  if (answer.is_discarded()) answer = res->body;
  return {res->status, std::move(answer)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture, scenarioPath;
  sim::Limits limits;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout
          << "usage: brindlex-phone-sim [--fixture FILE] [--scenario FILE] [--record-limit N] [--replay-limit N]\n"
             "Serves the account and relay origins and a control listener on 127.0.0.1, prints\n"
             "{\"account\":URL,\"relay\":URL,\"control\":URL,\"token\":T} on one line, and runs until\n"
             "stdin closes. Control requests carry T in the X-Sim-Token header.\n"
             "The phone starts with the conversations of FILE (JSON), or with a built-in demo set.\n"
             "--scenario plays a timeline of control requests (JSON); see sim/README.md.\n"
             "--record-limit keeps the newest N requests, findings and acks (default 10000);\n"
             "--replay-limit keeps N recent events per session for replay (default 1000).\n";
      return 0;
    }
    if (arg == "--fixture" && i + 1 < argc) {
      fixture = argv[++i];
      continue;
    }
    if (arg == "--scenario" && i + 1 < argc) {
      scenarioPath = argv[++i];
      continue;
    }
    if ((arg == "--record-limit" || arg == "--replay-limit") && i + 1 < argc) {
      auto n = CountArg(argv[++i]);
      if (!n) {
        std::cerr << arg << " takes a whole number from 1 to 999999999\n";
        return 2;
      }
      (arg == "--record-limit" ? limits.record : limits.replay) = *n;
      continue;
    }
    std::cerr << "unknown argument " << arg << "\n";
    return 2;
  }
  std::optional<nlohmann::json> scenario;
  if (!scenarioPath.empty()) {
    std::string error;
    scenario = ReadJSONFile(scenarioPath, error);
    if (!scenario) {
      std::cerr << error << "\n";
      return 2;
    }
  }

  // The simulator holds session keys and tokens too; a crash must not write them to a core file.
  if (auto st = base::DisableCoreDumps(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }

  sim::State state;
  sim::ApplyLimits(state, limits);
  sim::Pairing pairing(state);
  sim::Phone phone(state, pairing);
  if (!fixture.empty()) {
    if (auto st = phone.Store().LoadFixtureFile(fixture); !st) {
      std::cerr << st.error().message() << "\n";
      return 2;
    }
  }
  httplib::Server account, relay, control;
  for (httplib::Server* server : {&account, &relay, &control}) {
    // Clients keep their connections; the service does too.
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(300);
    // The stream writes chunk framing and data separately; with Nagle's algorithm each later write
    // would wait for the client's delayed ACK, about 40 ms per frame.
    server->set_tcp_nodelay(true);
  }
  sim::MediaService media(state);
  // Before the service's catch-all, which would answer the media path as unknown.
  media.Install(account, sim::Origin::Account);
  media.Install(relay, sim::Origin::Relay);
  media.InstallControl(control);
  sim::InstallService(account, sim::Origin::Account, state, phone, pairing);
  sim::InstallService(relay, sim::Origin::Relay, state, phone, pairing);
  sim::InstallControl(control, state);
  sim::InstallPhoneControl(control, state, phone);
  sim::InstallStreamControl(control);
  sim::InstallPairingControl(control, pairing);
  sim::InstallLimitsControl(control, state, phone);

  int accountPort = account.bind_to_any_port("127.0.0.1");
  int relayPort = relay.bind_to_any_port("127.0.0.1");
  int controlPort = control.bind_to_any_port("127.0.0.1");
  if (accountPort <= 0 || relayPort <= 0 || controlPort <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  const std::string token = NewControlToken();
  GuardControl(control, token, controlPort);
  sim::ScenarioPlayer player(
      base::SystemClock(),
      [controlPort, token](const std::string& method, const std::string& path, const nlohmann::json& body) {
        return SendControl(controlPort, token, method, path, body);
      },
      [&state] {
        for (const auto& session : state.AllSessions()) {
          if (sim::Streams().Open(session.browserSourceID) > 0) return true;
        }
        return false;
      });
  sim::InstallScenarioControl(control, player);
  if (scenario) {
    if (auto st = player.Start(*scenario); !st) {
      std::cerr << "scenario " << scenarioPath << ": " << st.error().message() << "\n";
      return 2;
    }
  }
  std::thread a([&] { account.listen_after_bind(); });
  std::thread r([&] { relay.listen_after_bind(); });
  std::thread c([&] { control.listen_after_bind(); });

  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  nlohmann::json ready = {
      {"account", url(accountPort)}, {"relay", url(relayPort)}, {"control", url(controlPort)}, {"token", token}};
  std::cout << ready.dump() << std::endl;

  // Standard input is the lifeline: when whoever started us goes away, we go too.
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }

  // The listeners' workers sit in keep-alive waits that end only by time-out, so a graceful stop
  // could take minutes; nothing is left to save, so leave at once. Held answers are released first.
  player.Stop();
  state.Shutdown();
  sim::Streams().Shutdown();
  phone.Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}
