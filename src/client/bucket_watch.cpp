/*
 * Follows a NATS key-value bucket: first its present values, then each change. The constructor
 * connects, opens the bucket and starts a watch on all keys, and next() hands out one entry per
 * call. Failures in either surface as IOException, and a connection that has dropped or
 * reconnected ends the watch's use.
 */
#include "client/bucket_watch.h"

#include "exceptions.h"
#include "jetstream/connection.h"

namespace ClientSide {

// Members are destroyed in reverse order, so a constructor that throws midway still releases the
// watcher before the bucket and the bucket before the connection.
struct BucketWatch::Link {
  std::unique_ptr<Nats::Connection> connection;
  Nats::KvStore bucket;
  Nats::KvWatcher watcher;
};

BucketWatch::BucketWatch(const Nats::ConnectionSettings& settings, const std::string& name)
    : link(std::make_unique<Link>()) {
  auto& [connection, bucket, watcher] = *link;
  const std::string url = Nats::redacted_url(settings.url);
  try {
    connection = std::make_unique<Nats::Connection>(settings, false);
  } catch (const Nats::NatsError& e) {
    throw IOException(e.what());
  }
  kvStore* kv = nullptr;
  natsStatus status = js_KeyValue(&kv, connection->jetstream(), name.c_str());
  if (status != NATS_OK) {
    throw IOException("no bucket " + name + " at " + url + ": " + Nats::status_text(status));
  }
  bucket.reset(kv);
  kvWatcher* w = nullptr;
  status = kvStore_WatchAll(&w, bucket.get(), nullptr);
  if (status != NATS_OK) throw IOException("watch failed: " + Nats::status_text(status));
  watcher.reset(w);
}

BucketWatch::~BucketWatch() {
  auto& [connection, bucket, watcher] = *link;
  if (watcher) kvWatcher_Stop(watcher.get());
  watcher.reset();
  bucket.reset();
  connection.reset();
}

// Returns nullopt when timeout_ms passes without news, and an Entry left at its defaults to mark
// the end of the initial values.
std::optional<BucketWatch::Entry> BucketWatch::next(int timeout_ms) {
  auto& [connection, bucket, watcher] = *link;
  // Whatever the client did while away, a new watch starts from a snapshot.
  if (!connection->connected() || connection->reconnects() != 0) {
    throw IOException("connection to NATS lost");
  }
  kvEntry* raw = nullptr;
  const natsStatus status = kvWatcher_Next(&raw, watcher.get(), timeout_ms);
  if (status == NATS_TIMEOUT) return std::nullopt;
  if (status != NATS_OK) throw IOException("watch failed: " + Nats::status_text(status));
  Entry entry;
  if (!raw) return entry;  // the end of the initial values
  Nats::KvEntry owned(raw);
  entry.key = kvEntry_Key(raw);
  // Deletes and purges both become REMOVE. A put value is copied by length, so it may contain zero
  // bytes.
  if (kvEntry_Operation(raw) == kvOp_Put) {
    entry.kind = Entry::Kind::PUT;
    entry.value.assign(static_cast<const char*>(kvEntry_Value(raw)),
                       static_cast<std::size_t>(kvEntry_ValueLen(raw)));
  } else {
    entry.kind = Entry::Kind::REMOVE;
  }
  return entry;
}

}  // namespace ClientSide
