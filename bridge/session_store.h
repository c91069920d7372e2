// SessionStore: where the session document lives (the session file, or the parent in IPC mode),
// and its reading, saving and clearing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "bridge/client_slot.h"
#include "bridge/event_writer.h"
#include "bridge/ranked_mutex.h"
#include "quolink/session/auth_data.h"

namespace bridge {

// A session document is valid only when longer than this.
inline constexpr std::size_t kMinSessionDocumentSize = 10;
// A session document is a few KiB; anything far beyond is not one, and is not read into memory.
inline constexpr std::size_t kMaxSessionFileSize = 1024 * 1024;

// Reads a session document (either JSON form); fails with "session data empty" or "incomplete
// session auth", or with the decoder's description, which never quotes the document.
[[nodiscard]] base::Result<std::shared_ptr<quolink::AuthData>> parseSessionAuthJSON(std::string_view bytes);

class SessionStore {
 public:
  // `path` is ignored in IPC mode. Saves ask `slot` whether their client is still current and
  // announce the IPC document through `out`.
  SessionStore(std::string path, bool ipc, base::Logger logger, ClientSlot& slot, EventWriter& out)
      : path_(ipc ? std::string() : std::move(path)), ipc_(ipc), logger_(std::move(logger)), slot_(slot), out_(out) {}

  bool ipc() const { return ipc_; }

  // The stored session: IPC mode reads the document the parent sent (empty counts as missing:
  // ErrNotExist), file mode the session file (a missing file gives ErrNotExist too).
  [[nodiscard]] base::Result<std::shared_ptr<quolink::AuthData>> load();
  // Stores the session; every failure is logged here, so callers may ignore the result. A client
  // that is no longer current saves nothing.
  base::Status save(const quolink::Client* client, const std::shared_ptr<quolink::AuthData>& authData);
  // Deletes the stored session (IPC mode: tells the parent it is empty).
  void clear();
  // The document the parent sent with "load_session" (IPC mode), kept without announcing it.
  void keepDocument(std::string document);

 private:
  base::Status saveFile(const quolink::Client* client, const std::shared_ptr<quolink::AuthData>& authData);

  const std::string path_;
  const bool ipc_;
  base::Logger logger_;
  ClientSlot& slot_;
  EventWriter& out_;

  // File-mode saves one at a time, each encoding the state it writes under this lock.
  RankedMutex saveMu_{LockRank::kSessionSave};
  // Guards document_ (IPC mode).
  RankedMutex docMu_{LockRank::kSessionDoc};
  std::string document_;
};

}  // namespace bridge
