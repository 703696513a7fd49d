#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// One message of the events stream, encoded: a change's event, or a gap
// (name "gap") that stands for changes that were never published.
struct OutboundEvent {
  std::uint64_t sequence = 0;  // Orderboard-Sequence (a gap: its last number)
  std::string name;            // Orderboard-Event
  std::string body;            // JSON
};
using EventPtr = std::shared_ptr<const OutboundEvent>;

// What has to be sent again: events in their order, and the orders whose
// key is to be written again (with their state of then).
struct ToResend {
  std::vector<EventPtr> events;
  std::vector<int> orders;
};

// The messages sent to JetStream and not yet acknowledged, in the order
// they were sent, each known by the token its acknowledgement carries
// (tokens grow with each message). At most limit may be unacknowledged.
// A refused or overdue message is taken back with every unacknowledged
// one sent after it, so that what is sent again keeps its order; the
// stream drops the events it already holds by their ids. Plain value, not
// thread-safe.
class OutboundWindow {
 public:
  using Clock = std::chrono::steady_clock;

  OutboundWindow(std::size_t limit, Clock::duration ack_wait);

  bool has_room() const { return unacknowledged < limit; }
  std::size_t in_flight() const { return unacknowledged; }
  std::size_t limit_size() const { return limit; }

  // A message just sent: an event (order_id unused) or an order's key
  // (event null). token must be greater than every earlier one.
  void sent(std::uint64_t token, EventPtr event, int order_id, Clock::time_point now);

  // JetStream's answer for token: stored, or refused (then that message and
  // every unacknowledged one after it leave the window into again).
  // Unknown tokens (taken back already) are ignored.
  void acknowledged(std::uint64_t token, bool stored, ToResend& again);

  // When the oldest unacknowledged message has waited longer than
  // ack_wait, it and everything unacknowledged after it go to again.
  // Returns whether any did.
  bool expire(Clock::time_point now, ToResend& again);

  // Everything unacknowledged goes to again (the link was lost).
  void abandon(ToResend& again);

  // When the oldest unacknowledged message will be overdue (max() when
  // none waits).
  Clock::time_point next_deadline() const;

 private:
  struct Entry {
    std::uint64_t token;
    EventPtr event;
    int order_id;
    Clock::time_point sent_at;
    bool acknowledged;
  };
  // Moves every unacknowledged entry from position on into again.
  void take_back(std::size_t position, ToResend& again);
  void drop_acknowledged_front();

  const std::size_t limit;
  const Clock::duration ack_wait;
  std::deque<Entry> entries;  // by token; acknowledged ones stay until they reach the front
  std::size_t unacknowledged = 0;
};
