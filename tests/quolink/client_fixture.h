// A Client wired to one simulator and a test clock, with a session the simulator provisioned.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/test_clock.h"
#include "base/uuid.h"
#include "count_alternatives.h"
#include "quolink/client/client.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"
#include "sim_process.h"

namespace quolink::testing {

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new SimProcess();
    sim_->UseForClient();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->Post("/reset");
    sim_->Post("/refresh-ttl", {{"ttl", 86400000000}});
  }
  // The client goes first: its receive loop may still be delivering events into events_.
  void TearDown() override { client_.reset(); }

  // Provisions a session at the simulator and builds a client from its document.
  void Provision(const nlohmann::json& request = {{"kind", "qr"}}) {
    auto answer = sim_->Post("/sessions", request);
    document_ = answer["document"].get<std::string>();
    browserSourceID_ = answer["browser_source_id"].get<std::string>();
    auto loaded = AuthData::UnmarshalJSON(document_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    UseClient(*loaded);
  }

  // A client of `auth` in place of the current one, its events recorded.
  void UseClient(std::shared_ptr<AuthData> auth, base::Logger logger = base::Logger::Nop()) {
    client_.reset();  // the previous client's loop must stop before a new one takes its place
    auth_ = std::move(auth);
    client_ = std::make_unique<Client>(auth_, std::nullopt, std::move(logger), HTTPSettings{}, clock_);
    client_->SetEventHandler([this](const events::Event& ev) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(ev);
    });
  }

  // The simulator's current token for the provisioned session, in standard base64.
  std::string SimToken() { return sim_->Get("/sessions/" + browserSourceID_)["token_b64"]; }

  // A well-formed small binary request of the relay origin.
  authentication::RevokeRelayPairingRequest RevokeRequest() const {
    authentication::RevokeRelayPairingRequest req;
    req.mutable_authmessage()->set_requestid(base::UUID::NewRandom().String());
    req.mutable_authmessage()->set_tachyonauthtoken(std::string(auth_->Token().TachyonAuthToken.View()));
    *req.mutable_authmessage()->mutable_configversion() = quoproto::MakeConfigVersion();
    *req.mutable_browser() = *auth_->Browser();
    return req;
  }
  std::string RevokeURL() const { return RelayAPIBase() + std::string(kRevokeRelayPairingPath); }
  std::string RevokePath() const { return std::string(kRevokeRelayPairingPath); }

  std::size_t EventCount() {
    std::lock_guard lock(eventsMu_);
    return events_.size();
  }
  // How many events of type E arrived so far.
  template <class E>
  std::size_t Count() {
    std::lock_guard lock(eventsMu_);
    return testsupport::CountAlternatives<E>(events_);
  }

  static SimProcess* sim_;
  base::TestClock clock_;
  std::string document_;
  std::string browserSourceID_;
  std::shared_ptr<AuthData> auth_;
  std::unique_ptr<Client> client_;
  std::mutex eventsMu_;
  std::vector<events::Event> events_;
};

inline SimProcess* ClientTest::sim_ = nullptr;

}  // namespace quolink::testing
