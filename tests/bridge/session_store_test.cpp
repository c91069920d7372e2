// The session document read and written in-process: validity, the file's modes and atomic
// replacement, and what a missing or bad store reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/logger.h"
#include "bridge/bridge.h"
#include "bridge/durable_file.h"
#include "session_doc.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

std::string Dir(const std::string& name) {
  fs::path dir = fs::path(BRINDLEX_TEST_OUTPUT_DIR) / "persistence" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BridgeOptions FileMode(std::string path) {
  BridgeOptions o;
  o.sessionPath = std::move(path);
  return o;
}
BridgeOptions IPCMode() {
  BridgeOptions o;
  o.sessionIPC = true;
  return o;
}

struct Harness {
  explicit Harness(BridgeOptions options) {
    auto output = std::make_unique<MemoryOutput>();
    out = output.get();
    bridge = std::make_unique<Bridge>(std::move(options), base::Logger(logs, base::Level::Warn), std::move(output));
  }
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  MemoryOutput* out = nullptr;
  std::unique_ptr<Bridge> bridge;
};

TEST(ParseSessionAuthJSON, WhatCountsAsASession) {
  const std::string good = *bridgetest::CompleteSession()->MarshalJSON();
  auto noMobile = nlohmann::json::parse(good);
  noMobile.erase("mobile");
  auto shortKey = nlohmann::json::parse(good);
  shortKey["request_crypto"]["aes_key"] = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 bytes
  auto noKeys = nlohmann::json::parse(good);
  noKeys.erase("request_crypto");
  auto otherCase = nlohmann::json::parse(good);
  otherCase["MOBILE"] = otherCase["mobile"];
  otherCase.erase("mobile");
  struct Case {
    const char* name;
    std::string doc;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"compact", good, nullptr},
      {"indented", *bridgetest::CompleteSession()->MarshalJSON(true), nullptr},
      {"ten bytes", "0123456789", "session data empty"},
      {"ten bytes of an object", "{        }", "session data empty"},
      {"no mobile", noMobile.dump(), "incomplete session auth"},
      {"AES key of 16 bytes", shortKey.dump(), "incomplete session auth"},
      {"no payload keys", noKeys.dump(), "incomplete session auth"},
      {"keys in other case", otherCase.dump(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseSessionAuthJSON(c.doc);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // Eleven bytes of bad JSON fail with the decoder's description, which never quotes the input.
  auto bad = parseSessionAuthJSON(R"({"k":"SECRE)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("SECR"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("not valid JSON"), std::string::npos) << bad.error().message();
}

TEST(SaveAuth, FileModeWritesAPrivateIndentedFileInAPrivateDirectory) {
  const std::string dir = Dir("save") + "/a/b";
  const std::string path = dir + "/rcs_session.json";
  Harness h(FileMode(path));
  auto auth = bridgetest::CompleteSession(2, "first");
  ASSERT_TRUE(h.bridge->saveAuth(nullptr, auth));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Read(path), *auth->MarshalJSON(true));

  // An older file and a leftover temporary file with other bits are both replaced by private ones.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  { std::ofstream(path + ".tmp") << "left over"; }
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  auto newer = bridgetest::CompleteSession(1, "second");
  ASSERT_TRUE(h.bridge->saveAuth(nullptr, newer));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto loaded = h.bridge->loadSessionAuth();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->Token().TachyonAuthToken.View(), "second");
  EXPECT_EQ(h.out->Contents(), "") << "file mode announces nothing";
  EXPECT_TRUE(h.logs->Lines().empty());
}

TEST(SaveAuth, FileModeFailuresAreLoggedAndKeepTheOldFile) {
  const std::string root = Dir("fail");
  // The session path's directory is a file.
  {
    std::ofstream(root + "/plain") << "x";
    Harness h(FileMode(root + "/plain/rcs_session.json"));
    EXPECT_FALSE(h.bridge->saveAuth(nullptr, bridgetest::CompleteSession()));
    auto lines = h.logs->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed to create RCS session dir"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"dir\""), std::string::npos) << lines[0];
  }
  // The session path is a directory: the rename fails, the temporary file goes.
  {
    const std::string path = root + "/taken";
    fs::create_directories(path + "/inside");
    Harness h(FileMode(path));
    EXPECT_FALSE(h.bridge->saveAuth(nullptr, bridgetest::CompleteSession()));
    auto lines = h.logs->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed to finalize RCS session file"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_TRUE(fs::exists(path + "/inside"));
    for (const auto& line : lines) EXPECT_EQ(line.find("cookie0"), std::string::npos) << "no secrets in logs";
  }
}

TEST(SaveAuth, IPCModeAnnouncesTheCompactDocumentAndClearingAnnouncesNothingLeft) {
  Harness h(IPCMode());
  auto missing = h.bridge->loadSessionAuth();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << "an empty store counts as missing";

  auto auth = bridgetest::CompleteSession();
  ASSERT_TRUE(h.bridge->saveAuth(nullptr, auth));
  h.bridge->clearStoredSession();
  const std::string want = nlohmann::json({{"event", "session_updated"}, {"session", *auth->MarshalJSON()}}).dump() +
                           "\n" + R"({"event":"session_updated","session":""})" + "\n";
  EXPECT_EQ(h.out->Contents(), want);
  EXPECT_TRUE(h.bridge->loadSessionAuth().error().Is(ErrNotExist));
}

TEST(LoadSessionAuth, FileModeTellsMissingFromUnreadable) {
  const std::string root = Dir("load");
  Harness missing(FileMode(root + "/none.json"));
  auto m = missing.bridge->loadSessionAuth();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrNotExist)) << m.error().message();

  fs::create_directories(root + "/dir.json");
  Harness directory(FileMode(root + "/dir.json"));
  auto d = directory.bridge->loadSessionAuth();
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Is(ErrNotExist)) << d.error().message();

  std::ofstream(root + "/garbage.json") << "{\"browser\": SECRET-VALUE";
  Harness garbage(FileMode(root + "/garbage.json"));
  auto g = garbage.bridge->loadSessionAuth();
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().Is(ErrNotExist));
  EXPECT_EQ(g.error().message().find("SECRET"), std::string::npos) << g.error().message();
}

// Another user who may write the session directory plants things at the names the save goes
// through; nothing of the session may reach a file that is not the bridge's own.
TEST(SaveAuth, NeverWritesThroughAPlantedLinkOrIntoAPlantedFile) {
  const std::string dir = Dir("planted");
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0) << "sticky: only owners replace entries";
  const std::string path = dir + "/rcs_session.json";
  const std::string elsewhere = Dir("planted-target") + "/theirs";
  { std::ofstream(elsewhere) << "theirs"; }
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".tmp").c_str()), 0);

  Harness h(FileMode(path));
  auto auth = bridgetest::CompleteSession(2, "mine");
  ASSERT_TRUE(h.bridge->saveAuth(nullptr, auth)) << h.logs->Lines().size();
  EXPECT_EQ(Read(elsewhere), "theirs") << "the link's target is untouched";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(path), *auth->MarshalJSON(true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

TEST(SaveAuth, RefusesADirectoryOthersMayWrite) {
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0700, true}, {0755, true}, {01777, true}, {0777, false}, {0733, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    const std::string dir = Dir(fmt::format("mode{:o}", c.mode));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const std::string path = dir + "/rcs_session.json";
    Harness h(FileMode(path));
    EXPECT_EQ(bool(h.bridge->saveAuth(nullptr, bridgetest::CompleteSession())), c.accepted);
    EXPECT_EQ(fs::exists(path), c.accepted);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    if (!c.accepted) {
      auto lines = h.logs->Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("refusing to store the RCS session in this directory"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("writable by other users"), std::string::npos) << lines[0];
    }
  }
}

TEST(LoadSessionAuth, ALooserFileIsTightenedWithAWarning) {
  const std::string path = Dir("loose") + "/rcs_session.json";
  { std::ofstream(path) << *bridgetest::CompleteSession()->MarshalJSON(true); }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Harness h(FileMode(path));
  auto loaded = h.bridge->loadSessionAuth();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);
  auto lines = h.logs->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("readable by other users"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"644\""), std::string::npos) << lines[0];
}

// Only a regular file of this user, of a session's size, is read, and nothing at the path can make
// the read wait.
TEST(LoadSessionAuth, ReadsOnlyAPrivateRegularFileOfBoundedSize) {
  const std::string root = Dir("kinds");
  const std::string doc = *bridgetest::CompleteSession()->MarshalJSON(true);
  const std::string fifo = root + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = root + "/big.json";
  { std::ofstream(big) << doc; }
  fs::resize_file(big, kMaxSessionFileSize + 1);
  const std::string real = root + "/real.json";
  { std::ofstream(real) << doc; }
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const std::string link = root + "/link.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    std::string error;  // a part of the message
  } cases[] = {
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {big, "is larger than 1048576 bytes"},
      {link, "open " + link + ": "},  // a link is not followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h(FileMode(c.path));
    auto got = h.bridge->loadSessionAuth();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    EXPECT_FALSE(got.error().Is(ErrNotExist));
  }
  Harness h(FileMode(real));
  EXPECT_TRUE(h.bridge->loadSessionAuth());
}

TEST(LoadSessionAuth, RefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string path = Dir("owner") + "/rcs_session.json";
  { std::ofstream(path) << *bridgetest::CompleteSession()->MarshalJSON(true); }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  Harness h(FileMode(path));
  auto got = h.bridge->loadSessionAuth();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("is owned by another user (uid 4242)"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace bridge
