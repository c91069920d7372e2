// brindlex-phone-sim: the simulated service on loopback, for tests and for developing against Brindlex.
//
// Prints one JSON line with its three base URLs, serves until its standard input closes, then exits 0.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pairing.h"
#include "phone.h"
#include "service.h"
#include "stream.h"
#include "sim_state.h"

int main(int argc, char** argv) {
  std::string fixture;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << "usage: brindlex-phone-sim [--fixture FILE]\n"
                   "Serves the account and relay origins and a control listener on 127.0.0.1, prints\n"
                   "{\"account\":URL,\"relay\":URL,\"control\":URL} on one line, and runs until stdin closes.\n"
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
  std::thread a([&] { account.listen_after_bind(); });
  std::thread r([&] { relay.listen_after_bind(); });
  std::thread c([&] { control.listen_after_bind(); });

  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  nlohmann::json ready = {{"account", url(accountPort)}, {"relay", url(relayPort)}, {"control", url(controlPort)}};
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
