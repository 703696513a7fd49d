/*
 * Remembers what was sent and not yet confirmed, in sending order, and hands back what must go out
 * again. sent() appends, acknowledged() settles one token, and expire() and abandon() give up on
 * the whole window. Entries handed back leave the window, so a resend has to be recorded through
 * sent() again.
 */
#include "bridge/outbound_window.h"

#include <algorithm>

OutboundWindow::OutboundWindow(std::size_t limit_, Clock::duration ack_wait_)
    : limit(limit_), ack_wait(ack_wait_) {}

void OutboundWindow::sent(std::uint64_t token, EventPtr event, int order_id,
                          Clock::time_point now) {
  // Tokens must rise from call to call, because acknowledged() finds them by binary search.
  entries.push_back(Entry{token, std::move(event), order_id, now, false});
  ++unacknowledged;
}

void OutboundWindow::acknowledged(std::uint64_t token, bool stored, ToResend& again) {
  const auto found = std::lower_bound(
      entries.begin(), entries.end(), token,
      [](const Entry& entry, std::uint64_t wanted) { return entry.token < wanted; });
  // A repeated acknowledgement, or one for an entry already taken back, is ignored.
  if (found == entries.end() || found->token != token || found->acknowledged) return;
  if (!stored) {
    // Later entries come back too, which keeps the order: if 5 is not stored while 6 is
    // acknowledged and 7 waits, 5 and 7 are returned.
    take_back(static_cast<std::size_t>(found - entries.begin()), again);
    return;
  }
  found->acknowledged = true;
  --unacknowledged;
  drop_acknowledged_front();
}

bool OutboundWindow::expire(Clock::time_point now, ToResend& again) {
  drop_acknowledged_front();
  if (entries.empty() || now - entries.front().sent_at < ack_wait) return false;
  take_back(0, again);
  return true;
}

void OutboundWindow::abandon(ToResend& again) {
  take_back(0, again);
}

OutboundWindow::Clock::time_point OutboundWindow::next_deadline() const {
  for (const Entry& entry : entries) {
    if (!entry.acknowledged) return entry.sent_at + ack_wait;
  }
  return Clock::time_point::max();
}

void OutboundWindow::take_back(std::size_t position, ToResend& again) {
  for (std::size_t i = position; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.acknowledged) continue;  // stored: sending it again changes nothing
    if (entry.event) {
      again.events.push_back(entry.event);
    } else {
      again.orders.push_back(entry.order_id);
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(position), entries.end());
  // Entries before position stay and may still be waiting, so the count is rebuilt from what
  // remains.
  unacknowledged = 0;
  for (const Entry& entry : entries) unacknowledged += entry.acknowledged ? 0 : 1;
  drop_acknowledged_front();
}

void OutboundWindow::drop_acknowledged_front() {
  while (!entries.empty() && entries.front().acknowledged) entries.pop_front();
}
