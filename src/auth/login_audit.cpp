/*
 * Builds the one-line record of a login attempt, with the user and mode escaped and cut in length.
 */
#include "auth/login_audit.h"

#include "util/escape.h"

std::string login_audit_line(const std::string& outcome, const std::string& user, bool user_known,
                             const std::string& mode, const PeerAddress& from) {
  std::string who;
  if (user_known) {
    bool cut = false;
    who = "user " + Util::escape_cut(user, kAuditUserBytes, &cut);
    if (cut) who += "...";
  } else {
    // Only the length is logged, since an unknown name may be a mistyped password.
    who = "unknown user (" + std::to_string(user.size()) + " bytes)";
  }
  return "login " + outcome + ": " + who + ", mode " + Util::escape_cut(mode, 16) + ", from " +
         from.text();
}
