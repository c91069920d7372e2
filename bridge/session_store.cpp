// Session persistence: the session document in the session file (file mode) or kept for the
// parent and announced with "session_updated" (IPC mode).
#include "bridge/session_store.h"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "bridge/durable_file.h"

namespace bridge {

namespace {

constexpr std::size_t kSessionKeySize = 32;
constexpr std::string_view kIncompleteSession = "incomplete session auth";

bool OnlyWhiteSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

base::Result<std::shared_ptr<quolink::AuthData>> parseSessionAuthJSON(std::string_view bytes) {
  if (bytes.size() <= kMinSessionDocumentSize) return base::Fail(base::Error::New("session data empty"));
  auto auth = quolink::AuthData::UnmarshalJSON(bytes);
  if (!auth) return base::Fail(auth.error());
  if (!(*auth)->Browser() || !(*auth)->Mobile()) return base::Fail(base::Error::New(std::string(kIncompleteSession)));
  // Payload keys of another size could only fail later, on every request to the phone.
  auto keys = (*auth)->RequestCrypto();
  if (!keys || keys->AESKey.size() != kSessionKeySize || keys->HMACKey.size() != kSessionKeySize) {
    return base::Fail(base::Error::New(std::string(kIncompleteSession)));
  }
  return *auth;
}

base::Result<std::shared_ptr<quolink::AuthData>> SessionStore::load() {
  if (ipc_) {
    std::string copy;
    {
      std::lock_guard lock(docMu_);
      copy = document_;
    }
    if (OnlyWhiteSpace(copy)) return base::Fail(MakePathError("read", "session", ENOENT));
    return parseSessionAuthJSON(copy);
  }
  auto file = ReadPrivateFile(path_, kMaxSessionFileSize);
  if (!file) return base::Fail(file.error());
  if (file->tightenedFrom) {
    logger_.Warn()
        .Str("path", path_)
        .Str("mode", fmt::format("{:o}", *file->tightenedFrom))
        .Msg("RCS session file was readable by other users; its mode is now 600");
  }
  return parseSessionAuthJSON(file->contents);
}

base::Status SessionStore::save(const quolink::Client* c, const std::shared_ptr<quolink::AuthData>& authData) {
  if (!authData) return base::Ok();
  if (!ipc_) return saveFile(c, authData);
  auto doc = authData->MarshalJSON(false);
  if (!doc) {
    logger_.Error().Err(doc.error()).Msg("failed to marshal RCS auth");
    return base::Fail(doc.error());
  }
  // A retired client never overwrites the session: the check is made under the lock the slot
  // retires clients under, in the same step as the document is kept and announced.
  slot_.reportIfCurrent(c, [&] {
    std::lock_guard lock(docMu_);
    document_ = std::move(*doc);
    out_.emit({{"event", "session_updated"}, {"session", document_}});
  });
  return base::Ok();
}

base::Status SessionStore::saveFile(const quolink::Client* c, const std::shared_ptr<quolink::AuthData>& authData) {
  if (path_.empty()) return base::Ok();
  // Saves from the worker and from the client's tasks take turns, and each encodes the state as it
  // is when its turn comes, so the newest state is the one that stays on disk.
  std::lock_guard saveLock(saveMu_);
  // Nor does a retired client write the file: its save could otherwise bring back a session that
  // "unpair" or a revocation has just deleted (clear takes saveMu_ too).
  if (c != nullptr && !slot_.isCurrent(c)) return base::Ok();
  auto doc = authData->MarshalJSON(true);
  if (!doc) {
    logger_.Error().Err(doc.error()).Msg("failed to marshal RCS auth");
    return base::Fail(doc.error());
  }
  const std::string dir = DirOf(path_);
  if (auto st = MakeDirs(dir, 0700); !st) {
    logger_.Error().Err(st.error()).Str("dir", dir).Msg("failed to create RCS session dir");
    return st;
  }
  // In a directory others may write, another user could plant the files the session goes through.
  if (auto st = CheckPrivateDir(dir); !st) {
    logger_.Error().Err(st.error()).Str("dir", dir).Msg("refusing to store the RCS session in this directory");
    return st;
  }
  const std::string tmp = path_ + ".tmp";
  // Flushed before the rename, and the directory after it: after a crash or a power loss at any
  // instant the session file is the old document or the new one, whole.
  if (auto st = WriteFreshAndSync(tmp, *doc, 0600); !st) {
    logger_.Error().Err(st.error()).Str("path", tmp).Msg("failed to write temporary RCS session");
    return st;
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    auto err = MakePathError("rename", tmp, errno);
    logger_.Error().Err(err).Str("path", path_).Msg("failed to finalize RCS session file");
    (void)std::remove(tmp.c_str());
    return base::Fail(err);
  }
  if (auto st = SyncDir(dir); !st) {
    // The new document is in place; only its durability across a power loss is in doubt.
    logger_.Warn().Err(st.error()).Str("dir", dir).Msg("failed to sync RCS session dir");
  }
  return base::Ok();
}

void SessionStore::clear() {
  if (ipc_) {
    std::lock_guard lock(docMu_);
    document_.clear();
    out_.emit({{"event", "session_updated"}, {"session", ""}});
    return;
  }
  std::lock_guard saveLock(saveMu_);
  if (!path_.empty()) (void)std::remove(path_.c_str());
}

void SessionStore::keepDocument(std::string document) {
  std::lock_guard lock(docMu_);
  document_ = std::move(document);
}

}  // namespace bridge
