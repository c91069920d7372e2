// `brindlex send` and `brindlex download`.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/base64.h"
#include "cli/commands.h"
#include "cli/read_all.h"
#include "cli/render.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kSendTimeout{60};
// How far back `download` looks for the message.
constexpr int kDownloadSearch = 500;

std::string NewClientMsgId() {
  static std::atomic<int> next{0};
  return fmt::format("brindlex-{}-{}", ::getpid(), ++next);
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// The text of `send -`: standard input to its end, without the line ending that closes it.
base::Result<std::string> ReadText(int fd) {
  auto text = ReadAll(fd);
  if (!text) return base::Fail(base::Error::New("cannot read standard input: " + text.error().message()));
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

// Waits for the answer to the send with this client id.
base::Result<nlohmann::json> AwaitSent(Connection& conn, const std::string& clientMsgId) {
  return conn.Await("the phone to accept the message", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "sent") && Str(ev, "clientMsgId") == clientMsgId) return Verdict::Done();
    if (IsEvent(ev, "send_failed") && Str(ev, "clientMsgId") == clientMsgId) return Verdict::Fail(Str(ev, "message"));
    return Verdict::Skip();
  });
}

// The conversation a new-conversation send created or found.
base::Result<std::string> AwaitNewThread(Connection& conn, const std::string& clientMsgId) {
  auto got = conn.Await("the conversation", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "conversation_updated") && ev.value("select", false)) return Verdict::Done();
    if (IsEvent(ev, "send_failed") && Str(ev, "clientMsgId") == clientMsgId) return Verdict::Fail(Str(ev, "message"));
    return Verdict::Skip();
  });
  if (!got) return base::Fail(got.error());
  return Str(got->value("thread", nlohmann::json::object()), "threadId");
}

}  // namespace

int RunSend(const Env& env, const SendArgs& args) {
  std::string text;
  if (args.text) {
    if (*args.text == "-") {
      auto read = ReadText(env.inputFd);
      if (!read) return Failed(read.error().message());
      text = std::move(*read);
    } else {
      text = *args.text;
    }
  }
  for (const auto& path : args.attachments) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return Failed(fmt::format("cannot read attachment {}", path));
  }
  if (text.empty() && args.attachments.empty()) return Failed("nothing to send: the text is empty");

  auto conn = Connection::Open(env.options, *env.clock, env.interruptFd, env.options.timeout.value_or(kSendTimeout));
  if (!conn) return Failed(conn.error().Is(ErrInterrupted) ? "interrupted" : conn.error().message());

  std::string thread = args.thread;
  nlohmann::json sent = nlohmann::json::array();
  auto fail = [&](const base::Error& e) {
    conn->Close();
    return Failed(e.Is(ErrInterrupted) ? "interrupted" : "send failed: " + e.message());
  };
  // The text travels as the first attachment's caption, or alone.
  std::size_t next = 0;
  if (thread.empty()) {
    const std::string id = NewClientMsgId();
    nlohmann::json cmd{{"clientMsgId", id}};
    const bool withFile = !args.attachments.empty();
    if (withFile) {
      cmd["path"] = Absolute(args.attachments[0]);
      cmd["caption"] = text;
      next = 1;
    }
    if (args.to.size() > 1) {
      cmd["cmd"] = "create_group";
      cmd["numbers"] = args.to;
      if (!withFile) cmd["body"] = text;
    } else {
      cmd["number"] = args.to.at(0);
      cmd["cmd"] = withFile ? "send_new_attachment" : "send_new_text";
      if (!withFile) cmd["body"] = text;
    }
    if (auto st = conn->Send(cmd); !st) return fail(st.error());
    auto created = AwaitNewThread(*conn, id);
    if (!created) return fail(created.error());
    thread = *created;
    auto ok = AwaitSent(*conn, id);
    if (!ok) return fail(ok.error());
    sent.push_back({{"clientMsgId", id}, {"tmpId", Str(*ok, "tmpId")}});
  } else if (args.attachments.empty()) {
    const std::string id = NewClientMsgId();
    if (auto st = conn->Send({{"cmd", "send_text"}, {"threadId", thread}, {"body", text}, {"clientMsgId", id}}); !st) {
      return fail(st.error());
    }
    auto ok = AwaitSent(*conn, id);
    if (!ok) return fail(ok.error());
    sent.push_back({{"clientMsgId", id}, {"tmpId", Str(*ok, "tmpId")}});
  }
  for (std::size_t i = next; i < args.attachments.size(); ++i) {
    const std::string id = NewClientMsgId();
    nlohmann::json cmd{{"cmd", "send_attachment"},
                       {"threadId", thread},
                       {"path", Absolute(args.attachments[i])},
                       {"clientMsgId", id},
                       {"caption", i == 0 ? text : std::string()}};
    if (auto st = conn->Send(cmd); !st) return fail(st.error());
    auto ok = AwaitSent(*conn, id);
    if (!ok) return fail(ok.error());
    sent.push_back({{"clientMsgId", id}, {"tmpId", Str(*ok, "tmpId")}});
  }
  conn->Close();
  if (env.options.json) {
    PrintJson({{"threadId", thread}, {"sent", sent}});
  } else {
    PrintLine(fmt::format("sent {} message{} to {}", sent.size(), sent.size() == 1 ? "" : "s", thread));
  }
  return 0;
}

namespace {

// A new file beside the target, filled, flushed and renamed over it: a reader never sees half a file.
base::Status WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::string tmp = path + fmt::format(".brindlex-{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::New(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const int savedErrno = errno;
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = ok ? errno : savedErrno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::New(fmt::format("cannot write {}: {}", path, std::strerror(err))));
  }
  return base::Ok();
}

}  // namespace

int RunDownload(const Env& env, const DownloadArgs& args) {
  auto conn = Connection::Open(env.options, *env.clock, env.interruptFd, env.options.timeout.value_or(kSendTimeout));
  if (!conn) return Failed(conn.error().Is(ErrInterrupted) ? "interrupted" : conn.error().message());
  auto fail = [&](const std::string& text) {
    conn->Close();
    return Failed(text);
  };
  auto messages = FetchMessages(*conn, args.thread, kDownloadSearch);
  if (!messages) return fail(messages.error().message());
  const nlohmann::json* message = nullptr;
  for (const auto& m : *messages) {
    if (Str(m, "id") == args.message) message = &m;
  }
  if (message == nullptr) {
    return fail(fmt::format("no message {} among the latest {} of {}", args.message, kDownloadSearch, args.thread));
  }
  auto attachments = message->value("attachments", nlohmann::json::array());
  if (args.index < 0 || static_cast<std::size_t>(args.index) >= attachments.size()) {
    return fail(fmt::format("message {} has {} attachment{}; no index {}", args.message, attachments.size(),
                            attachments.size() == 1 ? "" : "s", args.index));
  }
  const auto& a = attachments[static_cast<std::size_t>(args.index)];
  const std::string part = Str(a, "partId");
  if (auto st = conn->Send(
          {{"cmd", "download_media"}, {"partId", part}, {"mediaId", Str(a, "mediaId")}, {"keyB64", Str(a, "keyB64")}});
      !st) {
    return fail(st.error().message());
  }
  auto media = conn->Await("the media", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "media") && Str(ev, "partId") == part) return Verdict::Done();
    if (IsEvent(ev, "media_error") && Str(ev, "partId") == part) return Verdict::Fail(Str(ev, "message"));
    return Verdict::Skip();
  });
  if (!media)
    return fail(media.error().Is(ErrInterrupted) ? "interrupted" : "download failed: " + media.error().message());
  conn->Close();
  auto bytes = base::Base64Decode(Str(*media, "imageB64"));
  if (!bytes) return Failed("download failed: the bridge sent undecodable media");
  if (auto st = WriteFileAtomically(args.output, *bytes); !st) return Failed(st.error().message());
  if (env.options.json) {
    PrintJson({{"file", args.output}, {"bytes", bytes->size()}, {"mime", Str(a, "mime")}, {"name", Str(a, "name")}});
  } else {
    PrintLine(fmt::format("wrote {} bytes ({}) to {}", bytes->size(), Str(a, "mime"), args.output));
  }
  return 0;
}

}  // namespace cli
