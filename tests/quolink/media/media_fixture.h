// A Client with a provisioned session against the simulator's media endpoint, and stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "client_fixture.h"

namespace quolink::testing {

// What reading a download stream to its end gave: the plaintext, or the error that stopped it
// together with the bytes handed out before.
struct ReadOutcome {
  std::string data;
  std::optional<base::Error> error;
};

inline ReadOutcome ReadToEnd(crypto::AESGCMDecryptStream& stream, std::size_t bufSize = 4096) {
  ReadOutcome out;
  std::vector<std::uint8_t> buf(bufSize);
  while (true) {
    auto n = stream.Read(buf);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

inline base::Bytes RandomData(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline std::string AsString(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

inline base::Bytes KeyOf(const std::string& bytes) { return base::Bytes(bytes.begin(), bytes.end()); }

class MediaTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/media/mode", nlohmann::json::object());
    Provision();
  }

  std::size_t RequestCount() { return sim_->Requests().size(); }

  base::Context bg_ = base::Context::Background(clock_);
};

}  // namespace quolink::testing
