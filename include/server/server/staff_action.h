#pragma once

#include <cstddef>
#include <string>

#include "io/peer_address.h"
#include "model/amendment.h"

// Who asks for a correction, a recall or a void: the account its login
// proved, and the peer it came from. A plain value.
struct StaffActor {
  std::string account;
  PeerAddress from;
};

// A void's reason in an audit line is escaped and cut to this many bytes.
constexpr std::size_t kAuditReasonBytes = 80;

// The one audit line of an amendment carried out, about subject ("order
// 1000", "order 1000 item 10 to IN_PROGRESS"):
//   correction: order 1000 item 10 to IN_PROGRESS, user alice, from 127.0.0.1:40522
//   recall: order 1000, user alice, from [::1]:5000
//   void: order 1000, user alice, from 127.0.0.1:40522, reason: rung in twice
// The user is escaped and cut as in the login lines, the reason (last, so
// it needs no quotes) escaped and cut to kAuditReasonBytes, "..." marking
// a cut. Pure; thread-safe.
std::string amendment_audit_line(Amendment::Kind kind, const std::string& subject,
                                 const StaffActor& by, const std::string& reason);
