#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "io/peer_address.h"
#include "io/unique_fd.h"
#include "message.h"
#include "feed/subscriber.h"
#include "server/connection_limits.h"
#include "server/display_writers.h"
#include "server/message_queue.h"
#include "server/session.h"

class Server;

// The server's object for one connected peer: it owns the socket, shares
// the queue of lines waiting for a display (with whoever still has a
// wake-up to deliver to it), and runs the peer's session.
//
// Ownership: the connection thread owns its Client and destroys it when the
// connection ends; the Server holds only a non-owning pointer while the
// client is registered. The Server must outlive every Client.
//
// A display is a Subscriber of the registry's feed like any other: its
// queue takes the board and the changes the feed hands it, and its own
// thread writes them.
//
// Threads: only the connection's own thread calls receive, send, send_ok,
// send_error and chat. Other threads call get_mode, end_soon and end_now
// (through the Server while holding its lock), and the feed on_board and
// on_change (under the fan-out's lock).
class Client : public Session, public Subscriber {
 public:
  // Takes ownership of fd, a connected socket from peer, and of slot, its
  // place in the Server's connection counts (empty: not counted).
  Client(int fd, Server* server_state, PeerAddress peer = PeerAddress(),
         ConnectionSlot slot = ConnectionSlot());
  // Unregisters from the Server, closes the socket, then releases the queue
  // with whatever is still in it.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads one frame and decodes it into message, replacing all its fields.
  // Throws IOException (peer gone, read error, bad framing) or
  // InvalidMessage (the text does not decode; message is left as it was).
  void receive(Message& message);
  // As receive, but throws IOException once deadline passes without a
  // whole frame.
  void receive(Message& message, std::chrono::steady_clock::time_point deadline);

  // Encodes message and writes it as one frame. Throws IOException.
  void send(const Message& message);
  void send_ok(const std::string& text);
  void send_error(const std::string& text);

  // Encodes message, appends it to the queue and wakes the display thread:
  // for callers that hold no lock.
  void enqueue(const Message& message);

  // Subscriber: the display's board and changes go into its queue; returns
  // the queue when its thread needs a wake-up.
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override;
  std::shared_ptr<Wakeable> on_change(const Change& change) override;

  // INVALID until the login succeeds, then UPDATER or DISPLAY for good.
  ClientMode get_mode() const { return mode.load(); }
  const PeerAddress& get_peer() const { return peer; }

  // A display gets an ERROR with reason as its last message (its thread
  // ends once that is written); any other connection stops reading, so a
  // request in progress still gets its reply and the next read ends it.
  void end_soon(const std::string& reason) override;
  // Shuts the socket in both directions: the thread's next read or write
  // fails, also one blocked on a peer that stopped reading.
  void end_now() override;

  // Runs the connection from its first message to its end: login, then the
  // updater requests or the display feed. No Exception escapes it, nor a
  // DurabilityError (a request whose change cannot be stored ends the
  // connection without a reply); problems of the peer's making and unstored
  // changes are reported on standard error. Returns when the connection is
  // over.
  void chat();

 private:
  // Checks login's credentials within the limits and the deadline, writes
  // the audit line, and answers a refusal. True when the peer is logged in
  // (the OK is still to be sent); user and entry are then the account and
  // its entry in the table it was checked against. A password right for an
  // account that may not use the mode is refused like a wrong one.
  bool log_in(const Message& login, std::chrono::steady_clock::time_point deadline,
              std::string& user, std::string& entry);
  // Answers each request (updater_reply) until QUIT has been answered.
  // Throws IOException, InvalidMessage, ProtocolError.
  void chat_updater();
  // Hands the display to the Server's DisplayWriters, which write its
  // queue (and heartbeats), and reads until the peer goes or the writer
  // ends the display (the ERROR of end_soon written, a failed write, the
  // queue past its byte limit, which ends the connection with a
  // diagnostic).
  void chat_display();

  UniqueFd fd;
  Server* server_state;
  PeerAddress peer;
  ConnectionSlot slot;
  // Written once by the connection's thread, read by end_soon on others.
  std::atomic<ClientMode> mode{ClientMode::INVALID};
  std::shared_ptr<MessageQueue> queue;
  // Set while a display writer writes this display's socket.
  std::shared_ptr<DisplayWriters::Display> writing;
};

// Entry of a connection thread (pthread_create): arg is a heap Client whose
// ownership passes to the thread. Detaches the thread, runs chat, destroys
// the Client. Returns a null pointer.
extern "C" void* client_thread(void* arg);

// Runs an accepted connection (fd now owned here) from peer, holding its
// place in the connection counts, as a Client of server on its own
// detached thread; a failure is reported on standard error and closes fd.
// What Server::run is given to start connections with.
void start_client(Server& server, int fd, const PeerAddress& peer, ConnectionSlot slot);

// The stack size of a connection thread: far more than a session needs, and
// small enough that ten thousand idle connections fit in memory.
constexpr std::size_t kConnectionStackSize = 256 * 1024;
