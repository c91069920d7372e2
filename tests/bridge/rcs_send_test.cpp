// brindlex-rcs sending against the simulated phone: texts, attachments, new conversations, groups
// and media downloads, with every failure text the parent can see.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "rcs_fixture.h"

namespace bridgetest {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 20 * 1024 * 1024;
// Where the second 32 KiB chunk of a sealed media body ends (after the 2-byte header).
constexpr std::size_t kSealedChunkEnd2 = 2 + 2 * 32768;
const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

class RcsSendTest : public ConnectedRcsTest {
 protected:
  void SetUp() override {
    ConnectedRcsTest::SetUp();
    dir_ = ScratchDir("files");
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // The text parts of a message record of the store.
  static std::string Text(const Json& message) {
    std::string out;
    for (const auto& info : message.value("messageInfo", Json::array())) {
      if (info.contains("messageContent")) out += info["messageContent"].value("content", "");
    }
    return out;
  }
  // The stored conversation of the simulated phone.
  Json StoredConversation(const std::string& id) {
    const Json store = sim_.Get("/phone/store");
    for (const auto& c : store["conversations"]) {
      if (c.value("conversationID", "") == id) return c;
    }
    return nullptr;
  }
  std::size_t StoredMedia() { return sim_.Get("/media/stored").size(); }
  // Actions the phone received from this session, in order.
  std::vector<std::string> PhoneActions() {
    std::vector<std::string> out;
    const Json session = sim_.Get("/phone/sessions/" + provisioned_["browser_source_id"].get<std::string>());
    for (const auto& r : session["requests"]) {
      out.push_back(r.value("action", ""));
    }
    return out;
  }

  std::string dir_;
};

TEST_F(RcsSendTest, TextIsSentWithItsTmpIdAndReachesThePhone) {
  rcs_->Send({{"cmd", "send_text"}, {"threadId", "conv-alice"}, {"body", "hello <b>"}, {"clientMsgId", "c1"}});
  EXPECT_EQ(rcs_->Next(Event("sent")),
            Json({{"event", "sent"}, {"threadId", "conv-alice"}, {"clientMsgId", "c1"}, {"tmpId", "c1"}}));
  rcs_->Send({{"cmd", "send_text"}, {"threadId", "conv-alice"}, {"body", "again"}});
  auto sent = rcs_->Next(Event("sent"));
  EXPECT_TRUE(std::regex_match(sent.value("tmpId", ""), std::regex("tmp_[0-9a-f]{12}"))) << sent.dump();
  EXPECT_EQ(sent.value("clientMsgId", "?"), "");
  const auto stored = StoredConversation("conv-alice");
  ASSERT_FALSE(stored.is_null());
  const auto& messages = stored["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(Text(messages[messages.size() - 2]), "hello <b>");
  EXPECT_EQ(messages[messages.size() - 2].value("tmpID", ""), "c1");
}

// A send the phone acted on but whose answer failed on the way back is retried with the same ids, and
// the phone keeps one message per temporary id: one stored message however many answers were lost.
TEST_F(RcsSendTest, ASendRetriedAfterLostAnswersIsStoredOnce) {
  const std::string path = "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/SendMessage";
  sim_.Post("/faults", {{"path", path}, {"status", 503}, {"count", 2}, {"pass", true}});
  rcs_->Send({{"cmd", "send_text"}, {"threadId", "conv-alice"}, {"body", "only once"}, {"clientMsgId", "once1"}});
  EXPECT_EQ(rcs_->Next(Event("sent")).value("tmpId", ""), "once1");
  std::vector<std::string> requestIDs;
  const Json session = sim_.Get("/phone/sessions/" + provisioned_["browser_source_id"].get<std::string>());
  for (const auto& r : session["requests"]) {
    if (r.value("action", "") == "SEND_MESSAGE") requestIDs.push_back(r.value("request_id", ""));
  }
  ASSERT_EQ(requestIDs.size(), 3u) << "the first try and its two retries: " << session.dump();
  EXPECT_EQ(std::count(requestIDs.begin(), requestIDs.end(), requestIDs[0]), 3) << "retries carry the same id";
  const auto stored = StoredConversation("conv-alice");
  ASSERT_FALSE(stored.is_null());
  std::size_t copies = 0;
  for (const auto& m : stored["messages"]) copies += m.value("tmpID", "") == "once1" ? 1 : 0;
  EXPECT_EQ(copies, 1u);
}

TEST_F(RcsSendTest, FailuresAreSendFailedWithTheirTexts) {
  const std::string empty = File("empty.bin", "");
  fs::create_directories(dir_ + "/folder");
  // Nobody ever writes to it: opening it for reading would wait for good.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    Json cmd;
    std::string message;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"placeholder thread",
       {{"cmd", "send_text"}, {"threadId", " local-1"}, {"body", "x"}},
       "Cannot send to unsynced placeholder conversation"},
      {"blank body", {{"cmd", "send_text"}, {"threadId", "conv-alice"}, {"body", " \t"}}, "Message body is empty"},
      {"phone rejects",
       {{"cmd", "send_text"}, {"threadId", "conv-none"}, {"body", "x"}},
       "send_text: phone rejected message (FAILURE_2)"},
      {"attachment without path",
       {{"cmd", "send_image"}, {"threadId", "conv-alice"}, {"path", " "}},
       "Invalid thread or attachment path"},
      {"empty file",
       {{"cmd", "send_attachment"}, {"threadId", "conv-alice"}, {"path", empty}},
       "attachment file is empty"},
      {"directory",
       {{"cmd", "send_attachment"}, {"threadId", "conv-alice"}, {"path", dir_ + "/folder"}},
       "attachment path is a directory"},
      {"fifo without a writer",
       {{"cmd", "send_attachment"}, {"threadId", "conv-alice"}, {"path", fifo}},
       "read file: " + fifo + " is not a regular file"},
      {"missing file",
       {{"cmd", "send_attachment"}, {"threadId", "conv-alice"}, {"path", dir_ + "/none"}},
       "read file: …"},
      {"new text without number",
       {{"cmd", "send_new_text"}, {"number", " "}, {"body", "x"}},
       "Recipient number or message body is empty"},
      {"new attachment without path",
       {{"cmd", "send_new_attachment"}, {"number", "+1555"}},
       "Recipient number or attachment path is empty"},
      {"group of one",
       {{"cmd", "create_group"}, {"numbers", {"+1 (555) 010-0001", "5550100001", " "}}, {"body", "x"}},
       "Group conversation requires at least 2 distinct recipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cmd = c.cmd;
    cmd["clientMsgId"] = "m1";
    rcs_->Send(cmd);
    auto failed = rcs_->Next(Event("send_failed"));
    EXPECT_EQ(failed.value("clientMsgId", ""), "m1");
    const std::string got = failed.value("message", "");
    if (c.message.ends_with("…")) {
      EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
  EXPECT_EQ(StoredMedia(), 0u) << "file errors never reach the service";
}

TEST_F(RcsSendTest, AttachmentsUpToTheLimitAreUploadedAndSent) {
  const std::string image = File("shot", kPNG + std::string(100, 'x'));
  rcs_->Send({{"cmd", "send_image"},
              {"threadId", "conv-bob"},
              {"path", image},
              {"fileName", " .. "},
              {"caption", "look"},
              {"clientMsgId", "a1"}});
  EXPECT_EQ(rcs_->Next(Event("sent")).value("clientMsgId", ""), "a1");
  const auto stored = StoredConversation("conv-bob");
  ASSERT_FALSE(stored.is_null());
  const auto& last = stored["messages"].back();
  EXPECT_EQ(Text(last), "look") << last.dump();
  EXPECT_TRUE(last["messageInfo"][0].contains("mediaContent")) << "the file first, then the caption";
  auto media = sim_.Get("/media/stored");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].value("content_type", ""), "image/png") << "sniffed from the bytes";

  // Exactly the limit goes; one byte more stops before anything is uploaded.
  const std::string atLimit = dir_ + "/limit.bin";
  { std::ofstream(atLimit, std::ios::binary) << 'x'; }
  fs::resize_file(atLimit, kLimit);
  rcs_->Send({{"cmd", "send_attachment"}, {"threadId", "conv-bob"}, {"path", atLimit}, {"clientMsgId", "a2"}});
  EXPECT_EQ(rcs_->Next(Event("sent"), 60s).value("clientMsgId", ""), "a2");
  EXPECT_EQ(StoredMedia(), 2u);
  fs::resize_file(atLimit, kLimit + 1);
  rcs_->Send({{"cmd", "send_attachment"}, {"threadId", "conv-bob"}, {"path", atLimit}, {"clientMsgId", "a3"}});
  EXPECT_EQ(rcs_->Next(Event("send_failed")).value("message", ""), "attachment exceeds 20 MB limit");
  EXPECT_EQ(StoredMedia(), 2u);
}

// Another program keeps appending to the file while the bridge reads it. Whether the bridge sees it
// below or past the limit depends on how the two interleave, so both answers are accepted and each is
// checked: either a file of at most the limit that is exactly what had been written at those offsets,
// or the size refusal with nothing uploaded. The writer keeps going until the answer is in (up to
// well past the limit), so a reader that follows the file to its end would not stop at the limit.
TEST_F(RcsSendTest, AFileGrowingWhileReadIsSentAsReadOrRefused) {
  constexpr std::size_t kStart = 1 << 20;
  constexpr std::size_t kCap = kLimit + (16 << 20);
  constexpr std::size_t kPiece = 64 * 1024;
  auto byteAt = [](std::size_t i) { return static_cast<char>(i % 251); };
  std::string pattern(kPiece + 251, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = byteAt(i);
  auto piece = [&](std::size_t offset) { return std::string_view(pattern).substr(offset % 251, kPiece); };

  const std::string path = dir_ + "/growing.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t at = 0; at < kStart; at += kPiece) out << piece(at);
  }
  std::atomic<bool> answered{false};
  std::atomic<std::size_t> written{kStart};
  rcs_->Send({{"cmd", "send_attachment"}, {"threadId", "conv-bob"}, {"path", path}, {"clientMsgId", "g1"}});
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (std::size_t at = kStart; at < kCap && !answered.load(); at += kPiece) {
      out << piece(at);
      out.flush();
      written.store(at + kPiece);
    }
  });
  Json answer;
  try {
    answer = rcs_->Next([](const Json& ev) { return IsEvent(ev, "sent") || IsEvent(ev, "send_failed"); }, 60s);
  } catch (...) {
    answered = true;
    writer.join();
    throw;
  }
  answered = true;
  writer.join();
  SCOPED_TRACE("the writer had appended " + std::to_string(written.load()) + " bytes");
  EXPECT_EQ(answer.value("clientMsgId", ""), "g1");

  if (IsEvent(answer, "send_failed")) {
    EXPECT_EQ(answer.value("message", ""), "attachment exceeds 20 MB limit");
    EXPECT_EQ(StoredMedia(), 0u);
    return;
  }
  const Json stored = StoredConversation("conv-bob");
  ASSERT_FALSE(stored.is_null());
  const Json media = stored["messages"].back()["messageInfo"][0].value("mediaContent", Json::object());
  ASSERT_TRUE(media.contains("mediaID")) << stored["messages"].back().dump();
  rcs_->Send(
      {{"cmd", "download_media"}, {"mediaId", media["mediaID"]}, {"keyB64", media["decryptionKey"]}, {"partId", "g1"}});
  auto back = rcs_->Next(Event("media"), 60s);
  auto bytes = base::Base64Decode(back.value("imageB64", ""));
  ASSERT_TRUE(bytes);
  EXPECT_GE(bytes->size(), kStart);
  EXPECT_LE(bytes->size(), kLimit);
  std::size_t mismatch = bytes->size();
  for (std::size_t i = 0; i < bytes->size() && mismatch == bytes->size(); ++i) {
    if (static_cast<char>((*bytes)[i]) != byteAt(i)) mismatch = i;
  }
  EXPECT_EQ(mismatch, bytes->size()) << "the bytes sent differ from the file's at that offset";
}

TEST_F(RcsSendTest, NewConversationsAreSelectedThenSentToThenListed) {
  rcs_->Send({{"cmd", "send_new_text"},
              {"number", " +15550199999 "},
              {"body", "hi"},
              {"clientMsgId", "n1"},
              {"threadId", "local-7"}});
  // The phone also reports the sent message back ("message" events): left out here.
  auto Sends = [](std::vector<Json> events) {
    std::erase_if(events, [](const Json& ev) { return IsEvent(ev, "message"); });
    return events;
  };
  auto seen = Sends(rcs_->Until(Event("conversations")));
  ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
  ASSERT_TRUE(IsEvent(seen[0], "conversation_updated"));
  EXPECT_EQ(seen[0].value("select", false), true);
  EXPECT_EQ(seen[0].value("fromThreadId", ""), "local-7");
  const std::string created = seen[0]["thread"].value("threadId", "");
  EXPECT_EQ(seen[0]["thread"].value("address", ""), "+15550199999");
  EXPECT_EQ(seen[1], Json({{"event", "sent"}, {"threadId", created}, {"clientMsgId", "n1"}, {"tmpId", "n1"}}));

  // A group the phone wants confirmed as RCS is asked for twice; the body goes with it.
  rcs_->Send({{"cmd", "create_group"},
              {"numbers", {"+15550100001", "+15550100002"}},
              {"body", "plans?"},
              {"clientMsgId", "g1"}});
  seen = Sends(rcs_->Until(Event("conversations")));
  ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
  EXPECT_TRUE(seen[0]["thread"].value("isGroup", false));
  EXPECT_EQ(seen[1].value("clientMsgId", ""), "g1");
  int asks = 0;
  for (const auto& action : PhoneActions()) asks += action == "GET_OR_CREATE_CONVERSATION";
  EXPECT_EQ(asks, 3) << "one for the new chat, two for the group: " << Json(PhoneActions()).dump();

  // A new attachment: the file is read before the conversation is made.
  rcs_->Send({{"cmd", "send_new_image"}, {"number", "+15550100001"}, {"path", dir_ + "/none"}, {"clientMsgId", "n2"}});
  EXPECT_EQ(rcs_->Next(Event("send_failed")).value("message", "").rfind("read file: ", 0), 0u);
  const std::string pic = File("pic.png", kPNG);
  rcs_->Send({{"cmd", "send_new_image"}, {"number", "+15550100001"}, {"path", pic}, {"clientMsgId", "n3"}});
  seen = rcs_->Until(Event("conversations"));
  EXPECT_GE(IndexOf(seen, [](const Json& ev) { return IsEvent(ev, "sent") && ev.value("clientMsgId", "") == "n3"; }), 1)
      << Json(seen).dump();
}

TEST_F(RcsSendTest, DownloadsAnswerOnlyVerifiedFiles) {
  auto generated = sim_.Post("/media/generate", {{"size", 70000}});
  rcs_->Send({{"cmd", "download_media"},
              {"mediaId", generated["media_id"]},
              {"keyB64", generated["key_b64"]},
              {"partId", "p1"}});
  auto media = rcs_->Next(Event("media"));
  EXPECT_EQ(media.value("partId", ""), "p1");
  auto bytes = base::Base64Decode(media.value("imageB64", ""));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 70000u);
  for (std::size_t i = 0; i < bytes->size(); i += 997) ASSERT_EQ((*bytes)[i], i % 251) << i;

  struct Case {
    const char* name;
    Json mode;  // media endpoint behaviour, or null
    Json cmd;
    std::vector<std::string> prefixes;  // the message starts with one of these
  } cases[] = {
      {"missing id", nullptr, {{"cmd", "download_media"}, {"partId", "p2"}}, {"missing mediaId"}},
      {"url-safe key",
       nullptr,
       {{"cmd", "download_media"}, {"partId", "p2"}, {"mediaId", "m"}, {"keyB64", "ab-_"}},
       {"bad media key: "}},
      {"unknown media",
       nullptr,
       {{"cmd", "download_media"}, {"partId", "p2"}, {"mediaId", "nope"}, {"keyB64", ""}},
       {"download_media: "}},
      {"tampered",
       {{"flip_at", 40000}},
       {{"cmd", "download_media"},
        {"partId", "p2"},
        {"mediaId", generated["media_id"]},
        {"keyB64", generated["key_b64"]}},
       {"read media: "}},
      // The body breaks off: inside the second sealed chunk, and right after it, where everything
      // received so far decrypts and verifies but the last chunk never came. A body this short may
      // arrive whole with the headers, and then the request itself fails.
      {"cut mid-chunk",
       {{"cut_at", 40000}},
       {{"cmd", "download_media"},
        {"partId", "p2"},
        {"mediaId", generated["media_id"]},
        {"keyB64", generated["key_b64"]}},
       {"read media: ", "download_media: failed to send request: "}},
      {"cut between chunks",
       {{"cut_at", kSealedChunkEnd2}},
       {{"cmd", "download_media"},
        {"partId", "p2"},
        {"mediaId", generated["media_id"]},
        {"keyB64", generated["key_b64"]}},
       {"read media: ", "download_media: failed to send request: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.mode.is_null()) sim_.Post("/media/mode", c.mode);
    rcs_->Send(c.cmd);
    auto seen = rcs_->Until([](const Json& ev) { return IsEvent(ev, "media_error") || IsEvent(ev, "media"); });
    ASSERT_TRUE(IsEvent(seen.back(), "media_error")) << seen.back().dump().substr(0, 200);
    EXPECT_EQ(seen.back().value("partId", ""), "p2");
    const std::string message = seen.back().value("message", "");
    EXPECT_TRUE(std::any_of(c.prefixes.begin(), c.prefixes.end(), [&](const std::string& p) {
      return message.starts_with(p);
    })) << message;
    sim_.Post("/media/mode", Json::object());
  }

  // One byte over the limit is refused after reading no more than that.
  auto big = sim_.Post("/media/generate", {{"size", kLimit + 1}});
  rcs_->Send({{"cmd", "download_media"}, {"mediaId", big["media_id"]}, {"keyB64", big["key_b64"]}, {"partId", "p3"}});
  EXPECT_EQ(rcs_->Next(Event("media_error"), 60s).value("message", ""), "Attachment exceeds 20 MB limit");
}

// With a path the download goes to a new file there, written under another name and given its own
// only once verified; nothing else in the directory is touched, and nothing is left behind.
TEST_F(RcsSendTest, DownloadsToAPathMakeANewFileOnlyOnceVerified) {
  const std::string dl = dir_ + "/dl";
  fs::create_directories(dl);
  const std::string kept = dl + "/kept.bin";
  std::ofstream(kept, std::ios::binary) << "keep";
  fs::create_symlink(kept, dl + "/link.bin");
  fs::create_symlink(dl + "/nowhere", dl + "/dangling.bin");
  auto Entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dl)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = Entries();

  auto generated = sim_.Post("/media/generate", {{"size", 70000}});
  const Json download = {{"cmd", "download_media"},
                         {"mediaId", generated["media_id"]},
                         {"keyB64", generated["key_b64"]},
                         {"partId", "f1"}};
  Json cmd = download;
  cmd["path"] = dl + "/new.bin";
  rcs_->Send(cmd);
  EXPECT_EQ(rcs_->Next([](const Json& ev) { return IsEvent(ev, "media") || IsEvent(ev, "media_error"); }),
            Json({{"event", "media"}, {"partId", "f1"}, {"path", dl + "/new.bin"}}));
  std::ifstream in(dl + "/new.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 70000u);
  std::size_t mismatch = bytes.size();
  for (std::size_t i = 0; i < bytes.size() && mismatch == bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != i % 251) mismatch = i;
  }
  EXPECT_EQ(mismatch, bytes.size()) << "the file differs from the upload at that offset";
  EXPECT_EQ(fs::status(dl + "/new.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> want = before;
  want.push_back("new.bin");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(), want);

  struct Case {
    const char* name;
    Json mode;  // media endpoint behaviour, or null
    std::string path;
    std::string prefix;  // of the media_error message
  } cases[] = {
      {"an existing file", nullptr, kept, "write media: create " + kept + ": File exists"},
      {"the same name again", nullptr, dl + "/new.bin", "write media: create " + dl + "/new.bin: File exists"},
      {"a link to a file", nullptr, dl + "/link.bin", "write media: create " + dl + "/link.bin: File exists"},
      {"a dangling link", nullptr, dl + "/dangling.bin", "write media: create " + dl + "/dangling.bin: File exists"},
      {"a relative path", nullptr, "dl/rel.bin", "write media: path is not absolute"},
      {"a directory", nullptr, dl + "/", "write media: path names no file"},
      {"a missing directory", nullptr, dl + "/none/x.bin", "write media: open " + dl + "/none: "},
      {"a tampered body", {{"flip_at", 40000}}, dl + "/bad.bin", "read media: "},
      {"a body cut short", {{"cut_at", kSealedChunkEnd2}}, dl + "/cut.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.mode.is_null()) sim_.Post("/media/mode", c.mode);
    cmd = download;
    cmd["path"] = c.path;
    rcs_->Send(cmd);
    auto seen = rcs_->Until([](const Json& ev) { return IsEvent(ev, "media_error") || IsEvent(ev, "media"); });
    ASSERT_TRUE(IsEvent(seen.back(), "media_error")) << seen.back().dump();
    EXPECT_EQ(seen.back().value("partId", ""), "f1");
    EXPECT_TRUE(seen.back().value("message", "").starts_with(c.prefix)) << seen.back().dump();
    sim_.Post("/media/mode", Json::object());
    EXPECT_EQ(Entries(), want) << "a failed download left a file behind, or changed one";
  }
  std::ifstream again(kept, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "keep");

  // One byte over the limit: refused, and the part written so far removed.
  auto big = sim_.Post("/media/generate", {{"size", kLimit + 1}});
  rcs_->Send({{"cmd", "download_media"},
              {"mediaId", big["media_id"]},
              {"keyB64", big["key_b64"]},
              {"partId", "f2"},
              {"path", dl + "/big.bin"}});
  EXPECT_EQ(rcs_->Next(Event("media_error"), 60s).value("message", ""), "Attachment exceeds 20 MB limit");
  EXPECT_EQ(Entries(), want);
}

}  // namespace
}  // namespace bridgetest
