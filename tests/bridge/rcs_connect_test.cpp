// brindlex-rcs against the simulated service and phone: pairing both ways, connecting with a stored
// or handed-in session, taking over, unpairing, the phone revoking or logging out, token refreshes
// and the states the parent sees on the way.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "rcs_fixture.h"

namespace bridgetest {
namespace {

using quolink::testing::SimProcess;

const Json kCookies = {{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}};
constexpr const char* kClearedLocalSession = "Cleared local RCS session (unpair on Pixel if it still appears linked)";

// Reads the bytes unchanged: istreambuf_iterator skips no whitespace, so checks on indentation and
// on the last byte see the real content. A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces whatever the file held. The stream is flushed and closed when the function returns, so
// a bridge that is started or sent a command afterwards reads the complete text. The directory
// must already exist.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// gtest builds a new fixture object for each test, so simulator state never carries over from one
// test to the next. The Rcs bridges are locals of the test bodies and are gone before TearDown
// asks for the findings.
class RcsConnectTest : public ::testing::Test {
 protected:
  // The list must be empty even if the assertions in the body held, so a bridge that emits the
  // right events but sends something the simulator objects to still fails. A test that provokes
  // findings on purpose has to post /reset last, as the failure table does.
  void TearDown() override {
    const auto findings = sim_.Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }

  // A paired session the simulated phone knows, as the document a parent would have stored.
  Json Provision(const Json& request = {{"kind", "qr"}}) { return sim_.Post("/sessions", request); }

  // Hands a session in over IPC and waits until it is connected and listed.
  void LoadAndConnect(Rcs& rcs, const std::string& document) {
    // The document travels as one JSON string inside the command, not as a nested object.
    rcs.Send({{"cmd", "load_session"}, {"session", document}});
    // The listing follows the connection, so waiting for it collects the whole sequence. The
    // connected state is then searched for at any position, because the stream and the connection
    // may both report it.
    auto seen = rcs.Until(Event("conversations"));
    // IndexOf gives -1 when nothing matches. A fatal assertion here leaves this helper but not the
    // calling test, which runs on and fails at its own next check.
    ASSERT_GE(IndexOf(seen, State("connected", kConnected)), 0) << Json(seen).dump();
  }

  // Belongs to the fixture so that it outlives the bridges the test bodies connect to it.
  SimProcess sim_;
};

// The document of the last "session_updated" among events.
Json LastSession(const std::vector<Json>& events) {
  // Walks backwards so that the newest save wins, for example when a token refresh caused an
  // earlier one. The field holds JSON as text. An empty text, which means "forget the session",
  // would make the parse throw, so callers pass sequences whose last save is a real document.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (IsEvent(*it, "session_updated")) return Json::parse(it->value("session", ""));
  }
  // Null stands for "no save seen": contains() on it is false, while value() throws, so either way
  // the caller's test fails.
  return nullptr;
}

// Order and number of events are exact here. The document is handed over before "paired" is
// announced, so a parent that acts on "paired" already holds the session.
TEST_F(RcsConnectTest, QRPairingReachesConnectedAndListsConversationsLater) {
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "start_qr_pairing"}});
  auto seen = rcs.Until(Event("qr"));
  // Until returns everything up to and including the match. Two events therefore mean that nothing
  // came before the pairing state, unlike in file mode, where the bridge first reports "unpaired"
  // by itself.
  ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
  EXPECT_TRUE(IsState(seen[0], "pairing", "Open Google Messages → Device pairing → QR code scanner"));
  const std::string qr = seen[1].value("url", "");
  ASSERT_FALSE(qr.empty());

  // Plays the phone's part: the simulator gets back exactly the text the bridge published as its
  // QR code.
  sim_.Post("/pair/scan", {{"qr", qr}});
  seen = rcs.Until(State("connected"));
  ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
  EXPECT_TRUE(IsEvent(seen[0], "session_updated"));
  EXPECT_TRUE(IsEvent(seen[1], "paired"));
  EXPECT_TRUE(IsState(seen[2], "connected", kConnected));
  const Json doc = LastSession(seen);
  EXPECT_TRUE(doc.contains("browser") && doc.contains("mobile")) << "a complete session is saved";

  // The listing is queued 4 s after pairing, once the client has reconnected logged in.
  auto listing = rcs.Next(Event("conversations"));
  ASSERT_TRUE(listing["threads"].is_array());
  EXPECT_FALSE(listing["threads"].empty());
  for (const auto& thread : listing["threads"]) {
    // Presence is checked, not values: an empty snippet or a false flag passes, but a key left out
    // because its value is empty does not.
    for (const char* key :
         {"threadId", "name", "address", "addresses", "isRcs", "isGroup", "unreadCount", "lastDateMs", "snippet"}) {
      EXPECT_TRUE(thread.contains(key)) << key << " in " << thread.dump();
    }
  }

  // Closing stdin while connected ends the bridge at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The inner block ends the first bridge before the second one starts, so the session file is what
// carries the pairing over.
TEST_F(RcsConnectTest, QRPairingInFileModeThenARestartConnectsWithTheStoredSession) {
  // The two lower directories are left for the bridge to create, so the mode checked below is one
  // the bridge chose.
  const std::string dir = ScratchDir("store") + "/nested/dir";
  const std::string path = dir + "/rcs_session.json";
  {
    Rcs rcs(sim_, {"-session", path});
    rcs.Next(State("unpaired", "Scan QR code to enable Google Messages RCS"));
    rcs.Send({{"cmd", "start_qr_pairing"}});
    auto qr = rcs.Next(Event("qr"));
    sim_.Post("/pair/scan", {{"qr", qr.value("url", "")}});
    rcs.Next(Event("paired"));
    rcs.Next(State("connected", kConnected));
    EXPECT_EQ(rcs.CloseAndWait(), 0);
    for (const auto& ev : rcs.All()) EXPECT_FALSE(IsEvent(ev, "session_updated")) << "IPC only";
  }
  // Checked once the bridge has exited and can write no more: directory and file are open to their
  // owner alone, and no ".tmp" file is left beside the session.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::string stored = ReadFile(path);
  // A line break and two spaces before the key mean a top-level member indented by two. Compact
  // output has no such sequence.
  EXPECT_NE(stored.find("\n  \"browser\""), std::string::npos) << "written indented";
  EXPECT_NE(stored.back(), '\n');

  Rcs again(sim_, {"-session", path});
  auto seen = again.Until(Event("conversations"));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(IsState(seen[0], "connecting", "Connecting to Google Messages RCS…")) << seen[0].dump();
  // At least 1, not 0, because index 0 is the connecting state checked above.
  EXPECT_GE(IndexOf(seen, State("connected", kConnected)), 1) << Json(seen).dump();
  EXPECT_EQ(again.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, GoogleAccountPairingShowsThePhonesEmojiAndConnects) {
  sim_.Post("/gaia/account", {{"cookies", kCookies}, {"devices", {{{"name", "phone"}}}}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "start_gaia_pairing"}, {"cookies", kCookies}});
  auto seen = rcs.Until(State("connected"));
  ASSERT_EQ(seen.size(), 6u) << Json(seen).dump();
  EXPECT_TRUE(IsState(seen[0], "pairing", "Connecting to your Pixel for emoji verification…"));
  ASSERT_TRUE(IsEvent(seen[1], "gaia_emoji"));
  // The two defaults differ so that a field missing on both sides can't compare equal: "" against
  // "?" fails.
  EXPECT_EQ(seen[1].value("emoji", ""), sim_.Get("/gaia/emoji").value("emoji", "?"));
  EXPECT_TRUE(IsState(seen[2], "pairing", "Tap the matching emoji on your Pixel to finish pairing"));
  EXPECT_TRUE(IsEvent(seen[3], "session_updated"));
  EXPECT_TRUE(IsEvent(seen[4], "paired"));
  EXPECT_TRUE(IsState(seen[5], "connected", kConnected));
  const Json doc = LastSession(seen);
  EXPECT_EQ(doc.value("cookies", Json::object()), kCookies) << "the cookies are kept with the session";
  auto listing = rcs.Next(Event("conversations"));
  EXPECT_FALSE(listing["threads"].empty());
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, TheWorkerAnswersWhileTheUserComparesEmojiAndAReplacedPairingStaysSilent) {
  sim_.Post("/gaia/account", {{"cookies", kCookies}, {"devices", {{{"name", "phone"}}}}});
  // The phone never confirms the emoji, so this pairing stays open for as long as the test needs
  // it.
  sim_.Post("/gaia/behaviour", {{"finish", "never"}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "start_gaia_pairing"}, {"cookies", kCookies}});
  rcs.Next(Event("gaia_emoji"));
  rcs.Next(State("pairing", "Tap the matching emoji on your Pixel to finish pairing"));

  // The pairing waits for the phone on its own task; commands still run.
  rcs.Send({{"cmd", "_auto_connect"}});
  // No session is stored or loaded, so the command answers "unpaired". That it answers at all
  // shows that the open pairing does not hold up the worker.
  rcs.Next(State("unpaired", "Scan QR code to enable Google Messages RCS"));

  // A new pairing retires the waiting one; its cancellation is never reported.
  rcs.Send({{"cmd", "start_qr_pairing"}});
  rcs.Next(Event("qr"));
  // The QR pairing is still open at this point, as nobody scans the code, so the time measured
  // includes abandoning it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcs.CloseAndWait(), 0) << "closing stdin while pairing";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Looked at after the exit, when no late event can follow. A retired pairing would show up as an
  // error state if its cancellation leaked out, or as "paired" if it had gone on to finish.
  for (const auto& ev : rcs.All()) {
    EXPECT_FALSE(IsEvent(ev, "state") && ev.value("state", "") == "error") << ev.dump();
    EXPECT_FALSE(IsEvent(ev, "paired")) << ev.dump();
  }
}

// While the user compares the emoji the phone does not have the client's keys yet: commands that
// need the phone are refused at once, and "unpair" ends the pairing with "unpaired" as the last
// state, however late the cancelled pairing's task gives up. Three rounds, because the pairing's
// failure races the unpair.
TEST_F(RcsConnectTest, AnUnfinishedGoogleAccountPairingIsNotReadyAndUnpairIsTheLastWord) {
  sim_.Post("/gaia/account", {{"cookies", kCookies}, {"devices", {{{"name", "phone"}}}}});
  sim_.Post("/gaia/behaviour", {{"finish", "never"}});
  Rcs rcs(sim_, {"-session-ipc"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rcs.Send({{"cmd", "start_gaia_pairing"}, {"cookies", kCookies}});
    rcs.Next(State("pairing", "Tap the matching emoji on your Pixel to finish pairing"));

    const auto start = std::chrono::steady_clock::now();
    rcs.Send({{"cmd", "list_conversations"}});
    auto refused = rcs.Next(Event("error"), 10s);
    EXPECT_EQ(refused.value("message", ""), "RCS is not connected") << refused.dump();
    EXPECT_EQ(refused.value("cmd", ""), "list_conversations");
    rcs.Send({{"cmd", "fetch_messages"}, {"threadId", "1"}});
    refused = rcs.Next(Event("error"), 10s);
    EXPECT_EQ(refused.value("message", ""), "RCS is not connected") << refused.dump();
    rcs.Send({{"cmd", "send_text"}, {"threadId", "1"}, {"body", "hi"}, {"clientMsgId", "c1"}});
    refused = rcs.Next(Event("send_failed"), 10s);
    EXPECT_EQ(refused.value("message", ""), "RCS is not connected") << refused.dump();
    rcs.Send({{"cmd", "take_over"}});
    rcs.Next(State("unpaired", "No saved RCS session — pair with Google or QR code"), 10s);

    rcs.Send({{"cmd", "unpair"}});
    rcs.Next(State("unpaired", kClearedLocalSession), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "nothing waited on the phone";
  }
  EXPECT_EQ(rcs.CloseAndWait(), 0);

  // None of the cancelled pairings' failures was reported.
  for (const auto& ev : rcs.All()) {
    EXPECT_FALSE(IsEvent(ev, "state") && ev.value("state", "") == "error") << ev.dump();
    EXPECT_FALSE(IsEvent(ev, "paired")) << ev.dump();
  }
  Json last;
  for (const auto& ev : rcs.All()) {
    if (IsEvent(ev, "state")) last = ev;
  }
  EXPECT_TRUE(IsState(last, "unpaired", kClearedLocalSession)) << last.dump();
}

// A phone that chooses a key derivation whose labels are not known for certain: the app learns why,
// and no session is handed out that would look paired and fail every request.
TEST_F(RcsConnectTest, AGoogleAccountPairingWithUnusableKeysFailsAndStoresNothing) {
  sim_.Post("/gaia/account", {{"cookies", kCookies}, {"devices", {{{"name", "phone"}}}}});
  sim_.Post("/gaia/behaviour", {{"key_derivation_version", 1}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "start_gaia_pairing"}, {"cookies", kCookies}});
  auto failed = rcs.Next(State("error"));
  EXPECT_EQ(failed.value("message", "").rfind("Google Account pairing failed: ", 0), 0u) << failed.dump();
  EXPECT_NE(failed.value("message", "").find("key derivation version 1"), std::string::npos) << failed.dump();
  rcs.Send({{"cmd", "list_conversations"}});
  EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  for (const auto& ev : rcs.All()) {
    for (const char* kind : {"paired", "session_updated", "gaia_emoji"}) EXPECT_FALSE(IsEvent(ev, kind)) << ev.dump();
    EXPECT_FALSE(IsState(ev, "connected")) << ev.dump();
  }
}

// Three steps on one running bridge, each relying on the one before: a full connection, a
// reactivation of the working client, and a reconnect after the phone refuses the activation.
TEST_F(RcsConnectTest, LoadSessionConnectsInOrderAndTakeOverReactivates) {
  const auto provisioned = Provision();
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "load_session"}, {"session", provisioned["document"]}});
  auto seen = rcs.Until(Event("conversations"));
  // The stream's first open may report "connected" at any point; the connection's own report
  // follows its save.
  const int connecting = IndexOf(seen, State("connecting", "Connecting to Google Messages RCS…"));
  const int saved = IndexOf(seen, Event("session_updated"));
  EXPECT_EQ(connecting, 0) << Json(seen).dump();
  EXPECT_GT(saved, connecting) << Json(seen).dump();
  // size() is unsigned, so with fewer than two events the subtraction below would wrap around to a
  // huge index.
  ASSERT_GE(seen.size(), 2u);
  // The listing is the last event, so this is the one right before it: with four events, index 2.
  // Looking there and not at the first connected state leaves out an early report from the stream.
  EXPECT_TRUE(IsState(seen[seen.size() - 2], "connected", kConnected)) << Json(seen).dump();
  EXPECT_EQ(LastSession(seen).value("browser", Json()),
            Json::parse(provisioned["document"].get<std::string>())["browser"]);

  // With a working client, take_over makes the session active again.
  rcs.Send({{"cmd", "take_over"}});
  seen = rcs.Until(Event("conversations"));
  // "connected" comes first, with no connecting state ahead of it, so the existing client was
  // activated again and not replaced.
  EXPECT_TRUE(IsState(seen.front(), "connected", kConnected)) << Json(seen).dump();

  // When the phone refuses, it reconnects in full with the same session.
  sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
  // The fault covers a single request, so it hits the activation and lets the requests of the
  // following reconnect through.
  rcs.Send({{"cmd", "take_over"}});
  seen = rcs.Until(Event("conversations"));
  // The new save is the sign of a full connection, as opposed to a second try at the activation.
  EXPECT_GE(IndexOf(seen, Event("session_updated")), 0) << Json(seen).dump();
  EXPECT_GE(IndexOf(seen, State("connected", kConnected)), 0) << Json(seen).dump();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  EXPECT_NE(rcs.Stderr().find("take_over SetActiveSession failed; attempting full reconnect"), std::string::npos);
}

TEST_F(RcsConnectTest, TakeOverWithoutAClientReadsTheSessionFile) {
  const std::string dir = ScratchDir("store");
  const std::string path = dir + "/rcs_session.json";
  Rcs rcs(sim_, {"-session", path});
  rcs.Next(State("unpaired", "Scan QR code to enable Google Messages RCS"));

  rcs.Send({{"cmd", "take_over"}});
  rcs.Next(State("unpaired", "No saved RCS session — pair with Google or QR code"));

  // Stands where a user ID would be. If an event or the log quoted the unreadable document, this
  // text would turn up there.
  const std::string marker = "MARKER-7f3a";
  // The text ends right after the userID value with both objects still open, so parsing fails only
  // after the marker has been read.
  WriteFile(path, R"({"browser": {"userID": ")" + marker + "\"");  // cut short
  rcs.Send({{"cmd", "take_over"}});
  auto bad = rcs.Next(Event("state"));
  EXPECT_EQ(bad.value("state", ""), "error");
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The cause that follows the prefix is left open.
  EXPECT_EQ(bad.value("message", "").rfind("Saved RCS session unreadable: ", 0), 0u) << bad.dump();
  EXPECT_EQ(bad.dump().find(marker), std::string::npos) << "the document is never quoted";

  std::filesystem::remove(path);
  // A directory in place of the file exists but can't be read as one. This must count as
  // unreadable, not as the "No saved RCS session" case above.
  std::filesystem::create_directory(path);
  rcs.Send({{"cmd", "take_over"}});
  bad = rcs.Next(Event("state"));
  EXPECT_EQ(bad.value("message", "").rfind("Saved RCS session unreadable: ", 0), 0u) << bad.dump();
  std::filesystem::remove(path);

  WriteFile(path, Provision()["document"].get<std::string>());
  // The earlier failures leave nothing behind that blocks a later attempt: the same process
  // connects as soon as the file is good.
  rcs.Send({{"cmd", "take_over"}});
  auto seen = rcs.Until(Event("conversations"));
  EXPECT_GE(IndexOf(seen, State("connected", kConnected)), 0) << Json(seen).dump();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  EXPECT_EQ(rcs.Stderr().find(marker), std::string::npos);
}

TEST_F(RcsConnectTest, TakeOverOfAPairingClientWithoutAStoredSessionFails) {
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "start_qr_pairing"}});
  rcs.Next(Event("qr"));
  // The phone refuses the activation; the pairing client has no complete session to reconnect with.
  sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
  rcs.Send({{"cmd", "take_over"}});
  // Waits for a state of whatever kind, not for an error, so a "connecting" reported first would
  // fail the next check.
  auto failed = rcs.Next(Event("state"));
  EXPECT_EQ(failed.value("state", ""), "error");
  EXPECT_EQ(failed.value("message", "").rfind("RCS reconnect failed: ", 0), 0u) << failed.dump();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, UnpairWithAClientAsksThePhoneAndForgetsTheSession) {
  const auto provisioned = Provision();
  Rcs rcs(sim_, {"-session-ipc"});
  LoadAndConnect(rcs, provisioned["document"]);
  rcs.Send({{"cmd", "unpair"}});
  auto seen = rcs.Until(State("unpaired"));
  // Exactly two events: the empty session tells the parent to drop its copy before the state says
  // "unpaired".
  ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
  EXPECT_EQ(seen[0], Json({{"event", "session_updated"}, {"session", ""}}));
  EXPECT_TRUE(IsState(seen[1], "unpaired", "Unpaired Google Messages RCS"));
  // The simulator's own record of the session, looked up by its browser source ID, shows that the
  // request really arrived and that the state is more than a local claim.
  const auto state = sim_.Get("/pair/state")[provisioned["browser_source_id"].get<std::string>()];
  EXPECT_EQ(state.value("state", ""), "unpaired") << state.dump();

  rcs.Send({{"cmd", "list_conversations"}});
  EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, UnpairRefusedByThePhoneStillDeletesTheSessionFile) {
  const std::string path = ScratchDir("store") + "/rcs_session.json";
  WriteFile(path, Provision()["document"].get<std::string>());
  Rcs rcs(sim_, {"-session", path});
  rcs.Until(Event("conversations"));
  // Every paired session asks the phone through the relay to unpair; the service refuses.
  sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 400}});
  rcs.Send({{"cmd", "unpair"}});
  rcs.Next(State("unpaired", "Cleared local RCS session (unpair on Pixel if it still appears linked)"));
  // The file goes although the service refused. If it stayed, the next start would find it and
  // connect with it again.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  EXPECT_NE(rcs.Stderr().find("remote RCS unpair failed; cleared local session"), std::string::npos);
}

TEST_F(RcsConnectTest, ThePhoneRevokingThePairingForgetsTheSession) {
  const auto provisioned = Provision();
  Rcs rcs(sim_, {"-session-ipc"});
  LoadAndConnect(rcs, provisioned["document"]);
  sim_.Post("/pair/revoke", {{"session", provisioned["browser_source_id"]}});
  auto seen = rcs.Until(State("unpaired"));
  EXPECT_TRUE(IsState(seen.back(), "unpaired", "Unpaired from your Pixel — pair again to re-enable RCS"));
  // Everything in the list came no later than the unpaired state, so finding the empty save
  // anywhere in it proves the order. The whole object is compared, so an additional field would
  // fail.
  EXPECT_GE(IndexOf(seen,
                    [](const Json& ev) {
                      return ev == Json({{"event", "session_updated"}, {"session", ""}});
                    }),
            0)
      << Json(seen).dump();
  rcs.Send({{"cmd", "list_conversations"}});
  EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected") << "the client is retired";
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, TheAccountLoggingOutDeletesTheSessionFile) {
  const std::string path = ScratchDir("store") + "/rcs_session.json";
  // Provisioned with cookies as a Google account session, because the event under test is that
  // account logging out.
  const auto provisioned = Provision({{"kind", "google"}, {"cookies", kCookies}});
  WriteFile(path, provisioned["document"].get<std::string>());
  Rcs rcs(sim_, {"-session", path});
  rcs.Until(Event("conversations"));
  sim_.Post("/phone/logout", {{"session", provisioned["browser_source_id"]}});
  rcs.Next(State("unpaired", "Google Messages account logged out — sign in again to reconnect RCS"));
  // Checked while the bridge is still running, right after the state arrived, so the file has to
  // be deleted before the state is announced.
  EXPECT_FALSE(std::filesystem::exists(path));
  rcs.Send({{"cmd", "list_conversations"}});
  EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConnectTest, ATokenRefreshIsSavedInEitherMode) {
  const std::string expired = "2020-01-01T00:00:00Z";
  {
    const auto provisioned = Provision({{"kind", "qr"}, {"expiry", expired}});
    Rcs rcs(sim_, {"-session-ipc"});
    rcs.Send({{"cmd", "load_session"}, {"session", provisioned["document"]}});
    auto seen = rcs.Until(Event("conversations"));
    int saves = 0;
    for (const auto& ev : seen) saves += IsEvent(ev, "session_updated");
    // The first save must not be skipped on the grounds that a second one follows: the refreshed
    // token is handed over as soon as it exists.
    EXPECT_EQ(saves, 2) << "the refresh, then the connection: " << Json(seen).dump();
    const auto current = sim_.Get("/sessions/" + provisioned["browser_source_id"].get<std::string>());
    // The simulator's token no longer being the provisioned one proves that a refresh took place.
    // The next line then requires the last save to carry the new token.
    EXPECT_NE(current["token_b64"], provisioned["token_b64"]);
    EXPECT_EQ(LastSession(seen).value("tachyon_token", ""), current["token_b64"]);
    EXPECT_EQ(rcs.CloseAndWait(), 0);
  }
  {
    const std::string path = ScratchDir("store") + "/rcs_session.json";
    const auto provisioned = Provision({{"kind", "qr"}, {"expiry", expired}});
    WriteFile(path, provisioned["document"].get<std::string>());
    // Sets the mode explicitly, so the starting point does not depend on the umask of the test
    // run.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Rcs rcs(sim_, {"-session", path});
    rcs.Until(Event("conversations"));
    EXPECT_EQ(rcs.CloseAndWait(), 0);
    const auto current = sim_.Get("/sessions/" + provisioned["browser_source_id"].get<std::string>());
    EXPECT_EQ(Json::parse(ReadFile(path)).value("tachyon_token", ""), current["token_b64"]);
    EXPECT_EQ(ModeOf(path), 0600u) << "an older file with other bits is replaced by a private one";
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST_F(RcsConnectTest, EventsFromThePhoneBecomeStatesAndEvents) {
  const auto provisioned = Provision();
  const std::string session = provisioned["browser_source_id"];
  Rcs rcs(sim_, {"-session-ipc"});
  LoadAndConnect(rcs, provisioned["document"]);

  sim_.Post("/phone/push",
            {{"kind", "typing"}, {"conversation_id", "conv-alice"}, {"number", "+15550100001"}, {"typing", true}});
  auto typing = rcs.Next(Event("typing"));
  // Compared as a whole object: the phone number in the push is not passed on to the parent.
  EXPECT_EQ(typing, Json({{"event", "typing"}, {"threadId", "conv-alice"}, {"typing", true}}));

  sim_.Post("/phone/push", {{"kind", "alert"}, {"alert_type", 1}});
  rcs.Next(State("error", "Another Google Messages session became active — click Reconnect RCS to take over"));
  // Alert 3 says nothing; alert 2 is the next thing the parent hears.
  sim_.Post("/phone/push", {{"kind", "alert"}, {"alert_type", 3}});
  sim_.Post("/phone/push", {{"kind", "alert"}, {"alert_type", 2}});
  auto seen = rcs.Until(Event("state"));
  // Events are collected from where the previous wait stopped, so a single one means alert 3
  // produced nothing at all, not merely no state.
  EXPECT_EQ(seen.size(), 1u) << Json(seen).dump();
  EXPECT_TRUE(IsState(seen.back(), "connected", kConnected));

  sim_.Post("/phone/push", {{"kind", "conversation"}, {"conversation_id", "conv-alice"}, {"name", "Alice B."}});
  auto updated = rcs.Next(Event("conversation_updated"));
  EXPECT_EQ(updated["thread"].value("threadId", ""), "conv-alice");
  EXPECT_EQ(updated["thread"].value("name", ""), "Alice B.");

  // A failed receive request is temporary; the stream working again is reported.
  sim_.Fault({{"path", std::string(quolink::kReceiveMessagesPath)}, {"count", 1}, {"status", 500}});
  // The cut makes the client open its stream again, and that request meets the fault. The fault
  // has to be set first, or the new request could get through before it.
  sim_.Post("/stream/cut", {{"session", session}});
  rcs.Next(State("connecting", "Reconnecting to Google Messages RCS…"));
  rcs.Next(State("connected", kConnected));

  // Refused credentials end the stream for good and retire the client.
  sim_.Fault({{"path", std::string(quolink::kReceiveMessagesPath)}, {"count", -1}, {"status", 401}});
  // With a count of -1 the refusal lasts until the faults are cleared, so trying again would not
  // help the client.
  sim_.Post("/stream/cut", {{"session", session}});
  auto closed = rcs.Next(State("error"), 30s);
  EXPECT_EQ(closed.value("message", "").rfind("RCS stream closed: ", 0), 0u) << closed.dump();
  sim_.Post("/faults/clear");
  rcs.Send({{"cmd", "list_conversations"}});
  EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

// One row says what to rig in the simulator, what to send and how the error must begin. A null
// fault or account skips that step.
struct FailureCase {
  const char* name;
  Json fault;    // one fault rule, or null
  Json account;  // the Google account the simulator knows, or null
  bool expired;  // provision the session with an expired token
  Json command;  // null: load the provisioned session
  const char* prefix;
};

TEST_F(RcsConnectTest, ConnectingAndPairingFailuresAreStates) {
  // The first two rows fail while connecting with a loaded session, the last two while pairing.
  // Only the refresh row needs an expired token, as that is what makes the bridge send the request
  // that is refused.
  const FailureCase cases[] = {
      {"refresh refused",
       {{"path", std::string(quolink::kRegisterRefreshPath)}, {"count", -1}, {"status", 401}},
       nullptr,
       true,
       nullptr,
       "RCS connect failed: "},
      {"activation refused",
       {{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}},
       nullptr,
       false,
       nullptr,
       "RCS offline or session inactive: "},
      {"registration refused",
       {{"path", std::string(quolink::kRegisterPhoneRelayPath)}, {"count", 1}, {"status", 400}},
       nullptr,
       false,
       {{"cmd", "start_qr_pairing"}},
       "Failed to generate QR: "},
      {"unknown account",
       nullptr,
       {{"cookies", {{"SAPISID", "other"}}}, {"devices", {{{"name", "phone"}}}}},
       false,
       {{"cmd", "start_gaia_pairing"}, {"cookies", kCookies}},
       "Google Account pairing failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Post("/reset");
    if (!c.account.is_null()) sim_.Post("/gaia/account", c.account);
    Json provisioned = c.expired ? Provision({{"kind", "qr"}, {"expiry", "2020-01-01T00:00:00Z"}}) : Provision();
    // Set after provisioning and before the bridge starts, so the request it hits is one of the
    // bridge's own.
    if (!c.fault.is_null()) sim_.Fault(c.fault);
    Rcs rcs(sim_, {"-session-ipc"});
    rcs.Send(c.command.is_null() ? Json{{"cmd", "load_session"}, {"session", provisioned["document"]}} : c.command);
    // Each row has its own bridge, so this error can't be left over from the row before.
    auto failed = rcs.Next(State("error"));
    EXPECT_EQ(failed.value("message", "").rfind(c.prefix, 0), 0u) << failed.dump();
    // The failed client is retired: nothing is ready.
    rcs.Send({{"cmd", "list_conversations"}});
    EXPECT_EQ(rcs.Next(Event("error")).value("message", ""), "RCS is not connected");
    EXPECT_EQ(rcs.CloseAndWait(), 0);
    sim_.Post("/faults/clear");
    sim_.Post("/reset");  // the refused requests are findings of their own kind
  }
}

}  // namespace
}  // namespace bridgetest
