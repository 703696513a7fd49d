#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jetstream/settings.h"

namespace ClientSide {

// A watch on a NATS key-value bucket: first the latest entry of every key,
// then SNAPSHOT_END, then every change as it happens. Meant for one thread;
// a lost link is not retried here but ends the watch (the caller starts a
// new one, which begins with a new snapshot).
class BucketWatch {
 public:
  struct Entry {
    enum class Kind { PUT, REMOVE, SNAPSHOT_END };
    Kind kind = Kind::SNAPSHOT_END;
    std::string key;
    std::string value;  // PUT only
  };

  // Connects and starts the watch. Throws IOException "cannot reach NATS at
  // URL: why" or "no bucket NAME at URL: why" (the URL without secrets), or
  // Nats::NatsError for settings the client rejects.
  BucketWatch(const Nats::ConnectionSettings& settings, const std::string& bucket);
  ~BucketWatch();
  BucketWatch(const BucketWatch&) = delete;
  BucketWatch& operator=(const BucketWatch&) = delete;

  // The next entry, waiting at most timeout_ms (> 0); nullopt when none
  // came. Throws IOException "connection to NATS lost" once the link has
  // gone, or "watch failed: why".
  std::optional<Entry> next(int timeout_ms);

 private:
  // The connection, the bucket and its watcher: the C client's objects,
  // kept out of this header.
  struct Link;
  std::unique_ptr<Link> link;
};

}  // namespace ClientSide
