// A process killed with SIGKILL at any moment of repeated saves leaves a whole session file behind:
// the old document or the new one, never a mix or a cut.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bridge/bridge.h"
#include "subprocess.h"

namespace {

TEST(SessionCrash, AKilledSaverAlwaysLeavesAWholeDocument) {
  const std::filesystem::path dir = std::filesystem::path(BRINDLEX_TEST_OUTPUT_DIR) / "crash";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rcs_session.json").string();
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::SubprocessOptions options;
    options.args = {path};
    auto p = testsupport::Subprocess::Start(SESSION_SAVE_LOOP_PATH, std::move(options));
    ASSERT_TRUE(p) << p.error().message();
    // Let it finish a varying number of saves, then kill it a varying moment into the next ones.
    const int saves = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < saves; ++i) ASSERT_TRUE(p->ReadLine()) << "saver stopped early";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
    EXPECT_EQ(p->Wait().value_or(-1), 128 + SIGKILL);

    std::ifstream in(path, std::ios::binary);
    const std::string doc((std::istreambuf_iterator<char>(in)), {});
    auto parsed = bridge::parseSessionAuthJSON(doc);
    ASSERT_TRUE(parsed) << parsed.error().message() << " (" << doc.size() << " bytes)";
    const std::string token((*parsed)->Token().TachyonAuthToken.View());
    EXPECT_TRUE(token == "small" || token == "large") << token;
    EXPECT_EQ((*parsed)->Cookies()->size(), token == "small" ? 1u : 200u) << "the document is one version, whole";
  }
}

}  // namespace
