#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jetstream/connection.h"

namespace Nats {

// JetStream's answer to one message of a PipelinedPublisher.
struct PublishAck {
  std::uint64_t token = 0;  // as given to publish
  bool stored = false;      // the stream has it (now, or already: a duplicate id)
  std::string error;        // why not, when !stored
};

using Headers = std::vector<std::pair<const char*, std::string>>;

// Publishes to JetStream without waiting for each acknowledgement: every
// message carries a reply subject of its own (an inbox and the caller's
// token), and the caller collects the acknowledgements from the inbox when
// it likes and matches them by token. No acknowledgement is waited for
// beyond what take_acks is asked to wait; what is missing and for how long
// is the caller's to judge. The inbox's subscription outlives reconnects
// (the client renews it). Not thread-safe: one thread publishes and takes.
class PipelinedPublisher {
 public:
  // Subscribes to the inbox over connection (which must outlive this).
  // Throws NatsError when the client refuses.
  explicit PipelinedPublisher(const Connection& connection);
  ~PipelinedPublisher();
  PipelinedPublisher(const PipelinedPublisher&) = delete;
  PipelinedPublisher& operator=(const PipelinedPublisher&) = delete;

  // Sends body to subject with the headers (and Nats-Msg-Id when msg_id is
  // not empty); its acknowledgement will carry token (never 0). False, with
  // the reason in failure, when the client could not take it.
  bool publish(std::uint64_t token, const std::string& subject, const std::string& body,
               const Headers& headers, const std::string& msg_id, std::string& failure);

  // Sends what the client holds back now (it gathers publishes for a
  // moment to write them together): the caller is about to wait and has
  // nothing more to send. Waits up to wait_ms for the server's answer to
  // the ping that carries it out; false when it did not come.
  bool flush(int wait_ms);

  // Appends the acknowledgements that have arrived to out, in arrival
  // order, first waiting up to wait_ms for one when none is there. A
  // subject without a stream is answered by NATS without saying for which
  // message: that comes as a refusal with token 0. Returns how many.
  std::size_t take_acks(std::vector<PublishAck>& out, int wait_ms);

 private:
  natsConnection* connection;
  std::string reply_prefix;  // "<inbox>."
  natsSubscription* subscription = nullptr;
};

}  // namespace Nats
