// The session of one connection: login, then the updater requests or the
// display feed.
#include <pthread.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "auth/login_audit.h"
#include "auth/login_limits.h"
#include "auth/secret_bytes.h"
#include "exceptions.h"
#include "feed/durability.h"
#include "feed/fan_out.h"
#include "server/client.h"
#include "server/diagnostic.h"
#include "server/dispatch.h"
#include "io/framing.h"
#include "server/server.h"
#include "util/escape.h"
#include "wire/enum_text.h"

namespace {

// The acceptance of field by accounts' table without a hash, when that
// table verified exactly this field before and the account may log in
// with mode; nullopt otherwise.
std::optional<CredentialTable::Check> recalled(const Server::LoginAccounts& accounts,
                                               const std::string& field, ClientMode mode) {
  const std::optional<std::string> user = accounts.verified->recall(field);
  if (!user || !accounts.table->allows(*user, mode)) return std::nullopt;
  CredentialTable::Check check;
  check.accepted = true;
  check.known_user = true;
  check.user = *user;
  check.entry = accounts.table->entry_of(*user).value_or("");
  return check;
}

}  // namespace

void Client::chat() {
  try {
    // Until the login is done, the connection counts as pending against its
    // address, and it must be done by the deadline.
    const auto deadline =
        std::chrono::steady_clock::now() + server_state->get_limits().login_timeout;
    Message login;
    receive(login, deadline);
    if (login.get_type() != MessageType::LOGIN) {
      throw ProtocolError("client did not send LOGIN as first message");
    }
    std::string user, entry;
    if (!log_in(login, deadline, user, entry)) return;
    // Registered before the reply, so that every change made after a peer
    // has its reply reaches it. Only this thread writes the queue's lines
    // to the socket, after the reply: a display still sees the reply before
    // its snapshot, and no socket I/O happens under the Server lock.
    slot.logged_in();
    mode = login.get_mode();
    server_state->register_client(this, user, entry,
                                  mode == ClientMode::DISPLAY ? this : nullptr);
    send_ok("successful login");
    switch (mode) {
      case ClientMode::UPDATER:
        chat_updater();
        return;
      case ClientMode::DISPLAY:
        chat_display();
        return;
      case ClientMode::INVALID:
        break;
    }
    assert(!"the codec lets only UPDATER and DISPLAY logins through");
    std::abort();
  } catch (const IOException&) {
    // The peer went away or broke the framing: nothing to tell anyone.
  } catch (const DurabilityError& e) {
    // The change is made but not stored (the store failed or was stopped):
    // no reply may claim it, so the connection ends without one.
    write_diagnostic("updater " + peer.text() + ": request not answered: " + e.what());
  } catch (const Exception& e) {
    write_diagnostic("Error communicating with client: " +
                     describe_failure(e, mode != ClientMode::INVALID));
  }
}

bool Client::log_in(const Message& login, std::chrono::steady_clock::time_point deadline,
                    std::string& user, std::string& entry) {
  const Server::LoginAccounts accounts = server_state->get_login_accounts();
  const CredentialTable& credentials = *accounts.table;
  const std::string& field = login.get_text();
  // A field this table has verified needs no hash and no turn: only the
  // exact field that was right is recalled, so a wrong guess always takes
  // the full check below, within the limits. A mode the account lacks is
  // refused the same way, at the full cost, as before.
  std::optional<CredentialTable::Check> check = recalled(accounts, field, login.get_mode());
  LoginLimits::Permit permit;
  if (!check) {
    // A turn for the check, within the login's own time: checks are
    // bounded in number, and an address that keeps failing is slowed down.
    permit = server_state->get_login_limits().begin(peer.address, deadline);
    if (!permit) return false;  // out of time: closed like any late login
    // Another login of the same field may have verified it while this one
    // waited for its turn (a thousand screens of one account).
    check = recalled(accounts, field, login.get_mode());
    if (!check) {
      check = credentials.check(field, login.get_mode());
      if (check->accepted) accounts.verified->remember(field, check->user);
    }
  }
  const std::string outcome = check->accepted       ? "accepted"
                              : check->mode_refused ? "refused: no right to " + to_string(login.get_mode())
                                                    : "refused";
  const std::string line =
      login_audit_line(outcome, check->user, check->known_user, to_string(login.get_mode()), peer);
  if (check->accepted) {
    permit.release();
    user = check->user;
    entry = check->entry;
    // Only a peer with a password can cause these, at its own cost.
    write_log_line(line);
    return true;
  }
  permit.failed();
  write_diagnostic(line);
  send_error("invalid username/password");
  return false;
}

void Client::chat_updater() {
  Message request;
  do {
    receive(request);
    // The subscribers hear of the change once the reply is out.
    ReleaseAfterReply release_after_reply;
    send(updater_reply(*server_state, request));
  } while (request.get_type() != MessageType::QUIT);
}

void Client::chat_display() {
  writing = server_state->display_writers().add(fd.get(), queue);
  // Whatever the peer sends is of no use; the read ends when it goes or
  // when the writer shuts the socket down.
  char ignored[512];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), ignored, sizeof ignored, 0);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  server_state->display_writers().remove(writing);
  if (!queue->overflowed()) return;
  write_diagnostic("display " + peer.text() + " disconnected: more than " +
                   std::to_string(server_state->get_limits().display_buffer) +
                   " bytes of changes waiting");
}

extern "C" void* client_thread(void* arg) {
  std::unique_ptr<Client> client(static_cast<Client*>(arg));
  pthread_detach(pthread_self());
  try {
    client->chat();
  } catch (const std::exception& e) {
    write_diagnostic("Exception communicating with client: " + Util::escape(e.what()));
  }
  // Before the client leaves the server (its destructor), which may be
  // the last thing a stop waits for.
  release_thread_crypto_state();
  client.reset();
  return nullptr;
}
