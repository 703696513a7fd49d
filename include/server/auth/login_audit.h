#pragma once

#include <cstddef>
#include <string>

#include "io/peer_address.h"

// User names in an audit line are escaped and cut to this many bytes.
constexpr std::size_t kAuditUserBytes = 64;

// The audit line of one login attempt, for every way in that logs users in:
//   login accepted: user alice, mode UPDATER, from 127.0.0.1:40522
//   login refused: unknown user (14 bytes), mode DISPLAY, from [::1]:5000
// outcome is "accepted", "refused" or a refusal with its reason ("refused:
// no right to UPDATER"). user is shown escaped and cut to kAuditUserBytes
// when user_known; an unknown name is shown by its size only, since it may
// be a password typed in the wrong field. The password is never an
// argument, so it can never be in the line.
std::string login_audit_line(const std::string& outcome, const std::string& user, bool user_known,
                             const std::string& mode, const PeerAddress& from);
