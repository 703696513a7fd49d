/*
 * Composes the audit line of a staff amendment; the account and the reason are escaped and
 * shortened, the subject goes in as given.
 */
#include "server/staff_action.h"

#include "auth/login_audit.h"
#include "util/escape.h"

namespace {

std::string escaped_cut(const std::string& text, std::size_t bytes) {
  bool cut = false;
  std::string shown = Util::escape_cut(text, bytes, &cut);
  // The dots come on top of what escape_cut returned.
  if (cut) shown += "...";
  return shown;
}

}  // namespace

std::string amendment_audit_line(Amendment::Kind kind, const std::string& subject,
                                 const StaffActor& by, const std::string& reason) {
  std::string line = std::string(amendment_name(kind)) + ": " + subject + ", user " +
                     escaped_cut(by.account, kAuditUserBytes) + ", from " + by.from.text();
  // For other kinds the reason is ignored.
  if (kind == Amendment::Kind::VOID) line += ", reason: " + escaped_cut(reason, kAuditReasonBytes);
  return line;
}
