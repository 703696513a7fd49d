#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "beast.h"

#include "address_counts.h"
#include "http/http_message.h"
#include "request_parser.h"

// How the transport treats every connection (the ORDERBOARD_HTTP_* settings).
struct TransportSettings {
  RequestLimits limits;
  std::chrono::milliseconds request_timeout{10000};    // a whole request, from its first byte
  std::chrono::milliseconds idle_timeout{15000};       // waiting for the next request
  std::chrono::milliseconds write_timeout{10000};      // a write without progress
  std::chrono::milliseconds handshake_timeout{10000};  // TLS
  std::size_t requests_per_connection = 100;
  std::size_t write_buffer = 1024 * 1024;  // unsent bytes a reply may keep alive alone
  std::size_t max_connections = 10000;
  std::size_t max_per_address = 256;
  std::size_t threads = 1;
  HttpFields always;  // headers every reply carries
};

// What the application does with a parsed request. Called on the
// connection's loop thread; it must not block there. respond must be
// called exactly once, from any thread; it may outlive the connection
// (then it only makes the reply's release_after).
using Responder = std::function<void(HttpReply)>;
using RequestHandler = std::function<void(HttpRequest, Responder)>;

class ConnectionBase;

// One event loop: an io_context run by one thread, its connections, and
// the timer that checks their deadlines and heartbeats. Everything but
// post() is used on the loop's own thread only.
struct Loop {
  // Declared first, so it is still there while the io_context destroys
  // the handlers that hold the last connections.
  std::unordered_set<ConnectionBase*> connections;
  // Event streams with something new, gathered from any thread (the
  // registry's wake-ups): one post to the loop per batch, however many
  // streams it holds, rather than one per stream.
  std::mutex ready_mutex;  // guards ready and drain_posted; held only to copy
  std::vector<std::weak_ptr<ConnectionBase>> ready;
  bool drain_posted = false;
  boost::asio::io_context io{1};
  boost::asio::steady_timer sweep{io};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::atomic<bool> ended{false};  // the thread has left run()

  // From any thread: connection has something to write; it is pumped on
  // the loop soon.
  void schedule(std::weak_ptr<ConnectionBase> connection);

 private:
  void drain_ready();
};

// What every connection of the service shares. Outlives every connection.
struct ConnectionShared {
  TransportSettings settings;
  RequestHandler handler;
  boost::asio::ssl::context* tls = nullptr;  // HTTPS when set
};

// Connections in the middle of one state.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // The loop's timer: deadlines that passed, heartbeats that are due.
  virtual void tick(std::chrono::steady_clock::time_point now) = 0;
  // Closes at once (a stopping service).
  virtual void close_now() = 0;
  // Its event stream has something to write (Loop::schedule).
  virtual void pump_ready() = 0;
};

// The listening socket and the loops: accepts on the first loop and hands
// each connection to the next loop in turn, after the connection limits.
// Thread-safe: start and stop from the owner's thread.
class HttpLoops {
 public:
  // Binds (SO_REUSEADDR, backlog SOMAXCONN). Throws HttpError "cannot
  // listen on ADDR:PORT" when it cannot.
  HttpLoops(ConnectionShared& shared, const std::string& address, int port);
  ~HttpLoops();
  HttpLoops(const HttpLoops&) = delete;
  HttpLoops& operator=(const HttpLoops&) = delete;

  void start();
  // Stops accepting, closes every connection and joins the loop threads.
  void stop();

  std::size_t open_connections() { return counts_.total(); }

 private:
  void accept();
  void admit(Loop& loop, boost::asio::ip::tcp::socket socket);
  void schedule_sweep(Loop& loop);

  ConnectionShared& shared_;
  AddressCounts counts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_pause_;  // after an accept error (no descriptors left)
  std::size_t next_loop_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

// The peer's address as text; an IPv4 peer on an IPv6 socket as its IPv4
// address, so that both count against the same address.
std::string peer_address_text(const boost::asio::ip::address& address);
