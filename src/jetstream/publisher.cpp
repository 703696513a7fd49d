/*
 * Publishes to JetStream without waiting for each answer. publish() gives a message a reply
 * subject made of this publisher's inbox prefix and the caller's token, and take_acks() later
 * collects the answers from one wildcard subscription and reads the token back from the subject.
 * The subscription is made in the constructor, so it exists before the first publish. Tokens must
 * not be 0, because read_ack() uses 0 for messages that do not belong here.
 */
#include "jetstream/publisher.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace Nats {

namespace {

// JetStream answers {"stream":..,"seq":..[,"duplicate":true]} or
// {"error":{"code":..,"description":..}}.
PublishAck read_ack(natsMsg* msg, std::size_t prefix_length) {
  PublishAck ack;
  const std::string subject = natsMsg_GetSubject(msg);
  if (subject.size() <= prefix_length) return ack;
  try {
    // The token is what follows the prefix: with the 11 characters "_INBOX.abc." the subject
    // "_INBOX.abc.42" gives 42. stoull throws on text without a number and on overflow, and both
    // end as 0.
    ack.token = std::stoull(subject.substr(prefix_length));
  } catch (const std::exception&) {
    ack.token = 0;
  }
  if (ack.token == 0) return ack;  // not one of ours
  // The common answer is read without building its JSON: it is the
  // server's own fixed form, and there is one per message.
  const char* data = natsMsg_GetData(msg);
  const std::string_view text(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  // Text with "error" anywhere in it takes the slow path, where the parsed members decide.
  if (text.substr(0, 10) == "{\"stream\":" && text.find("\"seq\":") != std::string_view::npos &&
      text.find("\"error\"") == std::string_view::npos) {
    ack.stored = true;
    return ack;
  }
  // With exceptions off, broken JSON yields a discarded value that is no object, so it ends in the
  // last branch below.
  const auto body = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (body.is_object() && body.contains("seq") && !body.contains("error")) {
    ack.stored = true;
  } else if (body.is_object() && body.contains("error") && body["error"].is_object() &&
             body["error"].value("description", nlohmann::json()).is_string()) {
    ack.error = body["error"]["description"].get<std::string>();
  } else {
    ack.error = "an answer that is no acknowledgement";
  }
  return ack;
}

}  // namespace

PipelinedPublisher::PipelinedPublisher(const Connection& link) : connection(link.get()) {
  natsInbox* name = nullptr;
  natsStatus status = natsInbox_Create(&name);
  if (status != NATS_OK) throw NatsError("inbox: " + status_text(status));
  reply_prefix = std::string(name) + ".";
  natsInbox_Destroy(name);
  status = natsConnection_SubscribeSync(&subscription, connection, (reply_prefix + "*").c_str());
  if (status != NATS_OK) throw NatsError("acknowledgement inbox: " + status_text(status));
  // The caller bounds what is unacknowledged; the client must not drop acks.
  natsSubscription_SetPendingLimits(subscription, -1, -1);
}

PipelinedPublisher::~PipelinedPublisher() {
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
}

// True means only that the client accepted the message; whether a stream stored it shows later in
// take_acks().
bool PipelinedPublisher::publish(std::uint64_t token, const std::string& subject,
                                 const std::string& body, const Headers& headers,
                                 const std::string& msg_id, std::string& failure) {
  const std::string reply = reply_prefix + std::to_string(token);
  natsMsg* raw = nullptr;
  natsStatus status = natsMsg_Create(&raw, subject.c_str(), reply.c_str(), body.data(),
                                     static_cast<int>(body.size()));
  if (status != NATS_OK) {
    failure = "message: " + status_text(status);
    return false;
  }
  Msg message(raw);
  for (const auto& [name, value] : headers) natsMsgHeader_Set(raw, name, value.c_str());
  // The server uses this header to recognise a repeated message, so a resend should carry the same
  // id.
  if (!msg_id.empty()) natsMsgHeader_Set(raw, "Nats-Msg-Id", msg_id.c_str());
  status = natsConnection_PublishMsg(connection, raw);
  if (status != NATS_OK) {
    failure = "publish to " + subject + ": " + status_text(status);
    return false;
  }
  return true;
}

bool PipelinedPublisher::flush(int wait_ms) {
  // Waits for the server's answer to a ping: the server has then received what was sent before,
  // but this is no acknowledgement from a stream.
  return natsConnection_FlushTimeout(connection, wait_ms) == NATS_OK;
}

std::size_t PipelinedPublisher::take_acks(std::vector<PublishAck>& out, int wait_ms) {
  std::size_t taken = 0;
  // Only the first round waits; later ones take what is already queued. With three
  // acknowledgements queued, the fourth call finds nothing and the loop ends with 3.
  for (int wait = wait_ms;; wait = 0) {
    natsMsg* raw = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&raw, subscription, wait);
    // This status comes without a message, so there is no subject to read a token from. The caller
    // learns that a publish was refused, but not which one.
    if (status == NATS_NO_RESPONDERS) {
      PublishAck refused;
      refused.error = "no stream for the subject";
      out.push_back(std::move(refused));
      ++taken;
      continue;
    }
    if (status != NATS_OK) break;  // NATS_TIMEOUT: none (more) there
    Msg message(raw);
    PublishAck ack = read_ack(raw, reply_prefix.size());
    if (ack.token == 0) continue;
    out.push_back(std::move(ack));
    ++taken;
  }
  return taken;
}

}  // namespace Nats
