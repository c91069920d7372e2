// brindlex-phone-sim: the simulated service on loopback, for tests and for developing against Brindlex.
//
// Prints one JSON line with its three base URLs, serves until its standard input closes, then exits 0.
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/core_dumps.h"
#include "media.h"
#include "pairing.h"
#include "phone.h"
#include "service.h"
#include "stream.h"
#include "sim_state.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string fixture;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << "usage: brindlex-phone-sim [--fixture FILE]\n"
                   "Serves the account and relay origins and a control listener on 127.0.0.1, prints\n"
                   "{\"account\":URL,\"relay\":URL,\"control\":URL,\"token\":T} on one line, and runs until\n"
                   "stdin closes. Control requests carry T in the X-Sim-Token header.\n"
                   "The phone starts with the conversations of FILE (JSON), or with a built-in demo set.\n";
      return 0;
    }
    if (arg == "--fixture" && i + 1 < argc) {
      fixture = argv[++i];
      continue;
    }
    std::cerr << "unknown argument " << arg << "\n";
    return 2;
  }

  // The simulator holds session keys and tokens too; a crash must not write them to a core file.
  if (auto st = base::DisableCoreDumps(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }

  sim::State state;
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

  int accountPort = account.bind_to_any_port("127.0.0.1");
  int relayPort = relay.bind_to_any_port("127.0.0.1");
  int controlPort = control.bind_to_any_port("127.0.0.1");
  if (accountPort <= 0 || relayPort <= 0 || controlPort <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  const std::string token = NewControlToken();
  GuardControl(control, token, controlPort);
  std::thread a([&] { account.listen_after_bind(); });
  std::thread r([&] { relay.listen_after_bind(); });
  std::thread c([&] { control.listen_after_bind(); });

  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  nlohmann::json ready = {{"account", url(accountPort)},
                          {"relay", url(relayPort)},
                          {"control", url(controlPort)},
                          {"token", token}};
  std::cout << ready.dump() << std::endl;

  // Standard input is the lifeline: when whoever started us goes away, we go too.
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }

  // The listeners' workers sit in keep-alive waits that end only by time-out, so a graceful stop
  // could take minutes; nothing is left to save, so leave at once. Held answers are released first.
  state.Shutdown();
  sim::Streams().Shutdown();
  phone.Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}
