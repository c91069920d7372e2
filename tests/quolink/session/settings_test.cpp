// The API origins' and the API key's environment settings: which values are taken, and what happens to
// the others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "quolink/session/settings.h"

namespace quolink {
namespace {

TEST(APIOrigin, AcceptsHTTPSAnywhereAndHTTPOnlyOnLoopback) {
  struct Case {
    const char* origin;
    bool accepted;
  };
  const Case cases[] = {
      {"https://instantmessaging.example.com", true},
      {"https://example.com:8443/", true},
      {"HTTPS://Example.COM", true},
      {"https://[2001:db8::1]:443", true},
      {"http://127.0.0.1:8443", true},
      {"http://127.255.0.9", true},
      {"http://localhost:1/", true},
      {"http://LocalHost", true},
      {"http://[::1]:9000", true},
      // Clear text to anything not on this machine.
      {"http://example.com", false},
      {"http://10.0.0.1:8443", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.1", false},
      {"http://0177.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      // A host hidden behind user info, a path, a query or a fragment.
      {"http://127.0.0.1@example.com", false},
      {"https://user:pw@example.com", false},
      {"http://127.0.0.1:80/../x", false},
      {"https://example.com/path", false},
      {"https://example.com?x=1", false},
      {"https://example.com#x", false},
      {"http://127.0.0.1\\@example.com", false},
      // Other schemes and broken forms.
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8443", false},
      {"https://", false},
      {"https://:443", false},
      {"https://example.com:", false},
      {"https://example.com:0", false},
      {"https://example.com:65536", false},
      {"https://exa mple.com", false},
      {"https://example.com\r\nX-Injected: 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableAPIOrigin(c.origin), c.accepted) << c.origin;
}

class OriginOverrideTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(std::string(kAccountAPIBaseEnv).c_str());
    unsetenv(std::string(kRelayAPIBaseEnv).c_str());
  }
};

TEST_F(OriginOverrideTest, ARefusedValueLeavesTheDefaultAndIsLoggedByName) {
  setenv(std::string(kAccountAPIBaseEnv).c_str(), "http://attacker.example:80", 1);
  setenv(std::string(kRelayAPIBaseEnv).c_str(), "http://127.0.0.1:8443/", 1);
  EXPECT_EQ(AccountAPIBase(), kDefaultAccountAPIBase);
  EXPECT_EQ(RelayAPIBase(), "http://127.0.0.1:8443");

  auto writer = std::make_shared<base::MemoryLogWriter>();
  LogRefusedOriginOverrides(base::Logger(writer, base::Level::Trace));
  const auto lines = writer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kAccountAPIBaseEnv), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("attacker"), std::string::npos) << "the value itself stays out of the log";
}

TEST_F(OriginOverrideTest, UnsetOrEmptyMeansTheDefaultWithoutComplaint) {
  setenv(std::string(kRelayAPIBaseEnv).c_str(), "", 1);
  EXPECT_EQ(AccountAPIBase(), kDefaultAccountAPIBase);
  EXPECT_EQ(RelayAPIBase(), kDefaultRelayAPIBase);
  auto writer = std::make_shared<base::MemoryLogWriter>();
  LogRefusedOriginOverrides(base::Logger(writer, base::Level::Trace));
  EXPECT_TRUE(writer->Lines().empty());
}

class APIKeyTest : public OriginOverrideTest {
 protected:
  void TearDown() override {
    unsetenv(std::string(kWebClientAPIKeyEnv).c_str());
    OriginOverrideTest::TearDown();
  }
  // What a client built now would log when it connects or pairs.
  static std::vector<std::string> Logged() {
    auto writer = std::make_shared<base::MemoryLogWriter>();
    LogPlaceholderAPIKeyUse(base::Logger(writer, base::Level::Trace), ResolveWebClientAPIKey(), ResolveAPIOrigins());
    return writer->Lines();
  }
};

TEST_F(APIKeyTest, TheUsersKeyReplacesThePlaceholderAndSilencesTheWarning) {
  const std::string key = "AbC-123_x.y";
  setenv(std::string(kWebClientAPIKeyEnv).c_str(), key.c_str(), 1);
  const auto resolved = ResolveWebClientAPIKey();
  EXPECT_EQ(resolved.Value, key);
  EXPECT_EQ(resolved.From, WebClientAPIKey::Source::kUser);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(APIKeyTest, ThePlaceholderIsReportedOnlyAgainstTheRealService) {
  EXPECT_EQ(ResolveWebClientAPIKey().Value, kWebClientAPIKey);
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kWebClientAPIKeyEnv), std::string::npos) << lines[0];

  // One origin still real is enough to send the placeholder there.
  setenv(std::string(kRelayAPIBaseEnv).c_str(), "http://127.0.0.1:8443", 1);
  EXPECT_EQ(Logged().size(), 1u);
  setenv(std::string(kAccountAPIBaseEnv).c_str(), "http://127.0.0.1:8444", 1);
  EXPECT_TRUE(Logged().empty()) << "a simulator needs no real key";
}

TEST_F(APIKeyTest, AKeyThatCouldReshapeTheHeaderIsRefusedByName) {
  for (const std::string& bad :
       std::vector<std::string>{"zq9\r\nX-Injected: 1", "zq9 words", "zq9" + std::string(126, 'a'), "zq9\x01"}) {
    setenv(std::string(kWebClientAPIKeyEnv).c_str(), bad.c_str(), 1);
    EXPECT_EQ(ResolveWebClientAPIKey().Value, kWebClientAPIKey) << bad;
    auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_NE(lines[0].find("Refusing the API key"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("zq9"), std::string::npos) << "the value stays out of the log";
  }
}

}  // namespace
}  // namespace quolink
