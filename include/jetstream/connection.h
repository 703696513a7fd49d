#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// Reaching a NATS server (with JetStream) from this system's programs: the
// connection settings, owned handles of the C client's objects, and its
// status codes as text. Used by the server's bridge and by the display.
namespace Nats {

// A NATS call failed; what() says which and why.
class NatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How to reach the NATS servers. Secrets are never held here, only the
// names of the files that hold them, so nothing secret is ever logged.
struct ConnectionSettings {
  std::string url;               // one URL or several, comma-separated
  std::string credentials_file;  // a .creds file (user JWT and NKey seed)
  std::string user;              // with password_file: user and password
  std::string password_file;     // first line is the password
  std::string token_file;        // first line is the token
  std::string ca_file;           // trusted CAs (PEM); turns TLS on
  std::string cert_file;         // client certificate chain (PEM), with key_file
  std::string key_file;
};

// The credential and TLS variables, read the same way by every program:
// ORDERBOARD_NATS_CREDS, ORDERBOARD_NATS_USER, ORDERBOARD_NATS_PASSWORD_FILE,
// ORDERBOARD_NATS_TOKEN_FILE, ORDERBOARD_NATS_CA, ORDERBOARD_NATS_CERT and
// ORDERBOARD_NATS_KEY, beside the given url. Throws NatsError naming the
// variable when they do not fit together (a user without a password file,
// a certificate without its key, ...). Call at start-up (getenv).
ConnectionSettings connection_settings_from_environment(const std::string& url);

// url with any user name, password or token taken out
// ("nats://a:b@host:4222" -> "nats://host:4222"), for logs and states.
std::string redacted_url(const std::string& url);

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

// How many asynchronous JetStream publishes of this process the servers
// refused so far (js_PublishMsgAsync's errors). A process-wide count: the
// client reports them on its own threads, possibly after a connection is
// gone, so they go to a counter that lives as long as the process.
std::uint64_t async_publish_failures();

// Waits up to timeout_ms for every asynchronous publish of js to be
// acknowledged; true when all were. Otherwise the ones still waiting are
// dropped, so that a later wait does not count them again.
bool complete_async_publishes(jsCtx* js, std::int64_t timeout_ms);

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

// A bucket or stream name part: 1 to 64 of A-Z, a-z, 0-9, '_' and '-'.
// Such a text is also a single subject token.
bool valid_name(const std::string& name);

}  // namespace Nats
