#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>

#include "jetstream/settings.h"

// Reaching a NATS server (with JetStream) from this system's programs: owned
// handles of the C client's objects, and its status codes as text (the
// settings are in settings.h, free of the C client's types). Used by the
// server's bridge and by the display.
namespace Nats {

// The C client's text of status, with its last error detail when there is
// one for this thread.
std::string status_text(natsStatus status);

// A connection and its JetStream context. The C client reconnects by
// itself, without end, and while it is away publishes fail at once instead
// of being buffered. Callers poll connected() and reconnects() rather than
// take callbacks: the client delivers those on its own thread, even after
// the connection has been destroyed. Thread-safe as the C client is; the
// handles are valid while this lives.
class Connection {
 public:
  // retry: the first connection may fail and is then retried in the
  // background (the constructor returns at once); without it a server that
  // cannot be reached throws NatsError. Also throws NatsError for settings
  // the client rejects (an unreadable file, a bad URL).
  Connection(const ConnectionSettings& settings, bool retry);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const;
  // How often the link has been re-established so far.
  std::uint64_t reconnects() const;
  natsConnection* get() const { return connection; }
  jsCtx* jetstream() const { return js; }

 private:
  void release();

  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
};

// Owners of the C client's objects.
struct KvStoreDeleter {
  void operator()(kvStore* kv) const { kvStore_Destroy(kv); }
};
using KvStore = std::unique_ptr<kvStore, KvStoreDeleter>;

struct KvWatcherDeleter {
  void operator()(kvWatcher* w) const { kvWatcher_Destroy(w); }
};
using KvWatcher = std::unique_ptr<kvWatcher, KvWatcherDeleter>;

struct KvEntryDeleter {
  void operator()(kvEntry* e) const { kvEntry_Destroy(e); }
};
using KvEntry = std::unique_ptr<kvEntry, KvEntryDeleter>;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using Msg = std::unique_ptr<natsMsg, MsgDeleter>;

}  // namespace Nats
