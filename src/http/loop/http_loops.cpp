#include "http_loops.h"

#include <utility>

#include "beast.h"

#include "connection.h"
#include "http/http_error.h"
#include "io/listen_address.h"
#include "server/diagnostic.h"

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// How often each loop checks its connections' deadlines and heartbeats.
constexpr std::chrono::milliseconds kSweepInterval{200};
// After a failed accept (no descriptor left): a pause, not a busy loop.
constexpr std::chrono::milliseconds kAcceptPause{50};
// How long a stop waits for the loops to wind down by themselves.
constexpr std::chrono::seconds kStopWait{2};

}  // namespace

void Loop::schedule(std::weak_ptr<ConnectionBase> connection) {
  bool post_now = false;
  {
    std::lock_guard<std::mutex> guard(ready_mutex);
    ready.push_back(std::move(connection));
    post_now = !drain_posted;
    drain_posted = true;
  }
  if (post_now) net::post(io, [this] { drain_ready(); });
}

void Loop::drain_ready() {
  std::vector<std::weak_ptr<ConnectionBase>> batch;
  {
    std::lock_guard<std::mutex> guard(ready_mutex);
    batch.swap(ready);
    drain_posted = false;
  }
  for (const auto& weak : batch) {
    if (auto connection = weak.lock()) connection->pump_ready();
  }
}

std::string peer_address_text(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

HttpLoops::HttpLoops(ConnectionShared& shared, const std::string& address, int port)
    : shared_(shared),
      counts_(shared.settings.max_connections, shared.settings.max_per_address),
      loops_([&] {
        std::vector<std::unique_ptr<Loop>> loops;
        for (std::size_t i = 0; i < std::max<std::size_t>(1, shared.settings.threads); ++i) {
          loops.push_back(std::make_unique<Loop>());
        }
        return loops;
      }()),
      acceptor_(loops_.front()->io),
      accept_pause_(loops_.front()->io) {
  const std::string where = address + ":" + std::to_string(port);
  boost::system::error_code error;
  tcp::resolver resolver(loops_.front()->io);
  const auto endpoints = resolver.resolve(address, std::to_string(port), tcp::resolver::passive, error);
  if (error) throw HttpError("cannot listen on " + where + ": " + listen_failure_reason(address, 0));
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    error.clear();
    acceptor_.open(entry.endpoint().protocol(), error);
    if (error) continue;
    // As the order port: a restart takes the port back while connections
    // of the last run wait out their TIME_WAIT, and a second server on the
    // same port is refused.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(entry.endpoint(), error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (!error) return;
  }
  throw HttpError("cannot listen on " + where + ": " + listen_failure_reason(address, error.value()));
}

HttpLoops::~HttpLoops() { stop(); }

void HttpLoops::start() {
  started_ = true;
  net::post(loops_.front()->io, [this] { accept(); });
  for (auto& owned : loops_) {
    Loop& loop = *owned;
    schedule_sweep(loop);
    loop.thread = std::thread([&loop] {
      for (;;) {
        try {
          loop.io.run();
          break;
        } catch (const std::exception& e) {
          write_diagnostic(std::string("HTTP loop: ") + e.what());
        }
      }
      loop.ended = true;
    });
  }
}

void HttpLoops::stop() {
  if (stopping_.exchange(true)) return;
  if (!started_) return;
  net::post(loops_.front()->io, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
  });
  for (auto& owned : loops_) {
    Loop& loop = *owned;
    net::post(loop.io, [&loop] {
      // A copy: a close may end a connection before the next one's turn.
      const std::vector<ConnectionBase*> open(loop.connections.begin(), loop.connections.end());
      for (ConnectionBase* connection : open) connection->close_now();
      loop.sweep.cancel();
    });
    loop.work.reset();
  }
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  for (auto& owned : loops_) {
    while (!owned->ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (auto& owned : loops_) owned->io.stop();
  for (auto& owned : loops_) {
    if (owned->thread.joinable()) owned->thread.join();
  }
}

void HttpLoops::schedule_sweep(Loop& loop) {
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([this, &loop](const boost::system::error_code& error) {
    if (error || stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    // tick never ends a connection inline (every completion is posted),
    // so the set stays as it is while it is walked.
    for (ConnectionBase* connection : loop.connections) connection->tick(now);
    schedule_sweep(loop);
  });
}

void HttpLoops::accept() {
  Loop& target = *loops_[next_loop_++ % loops_.size()];
  acceptor_.async_accept(target.io, [this, &target](const boost::system::error_code& error, tcp::socket socket) {
    if (stopping_ || error == net::error::operation_aborted) return;
    if (error) {
      accept_pause_.expires_after(kAcceptPause);
      accept_pause_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !stopping_) accept();
      });
      return;
    }
    admit(target, std::move(socket));
    accept();
  });
}

void HttpLoops::admit(Loop& loop, tcp::socket socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  std::string address = peer_address_text(peer.address());
  AddressCounts::Slot slot = counts_.admit(address);
  // Beyond the limits a connection is closed at once: it costs nothing
  // while it waits, and the peer learns now.
  if (!slot) return;
  socket.set_option(tcp::no_delay(true), error);  // events go out as they happen
  net::post(loop.io, [this, &loop, socket = std::move(socket), slot = std::move(slot),
                      address = std::move(address), port = peer.port()]() mutable {
    if (shared_.tls != nullptr) {
      std::make_shared<Connection<net::ssl::stream<tcp::socket>>>(loop, shared_, std::move(socket), std::move(slot),
                                                                   std::move(address), port)
          ->start();
    } else {
      std::make_shared<Connection<tcp::socket>>(loop, shared_, std::move(socket), std::move(slot),
                                                std::move(address), port)
          ->start();
    }
  });
}
