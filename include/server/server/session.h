#pragma once

#include <string>

// One connection of any transport as the Server sees it when it has to end
// connections from outside: at a stop, or when a reload changes the
// account a session logged in with. The Server holds non-owning pointers
// from add_connection until the session is unregistered; whoever owns the
// session (its connection thread) must unregister it before destroying it.
class Session {
 public:
  virtual ~Session() = default;

  // Asks the session to end soon, telling its peer why where the protocol
  // can (reason is a short text such as "server stopping"); a request
  // already being carried out finishes first. Called under the Server lock
  // from any thread: it must not block and must not call the Server.
  virtual void end_soon(const std::string& reason) = 0;

  // Ends the session now, even one whose peer has stopped reading. Same
  // calling rules as end_soon.
  virtual void end_now() = 0;
};
