/*
 * Opens many HTTP event streams and passes their events to a sink. open() connects and sends the
 * requests, then start() lets the reader threads call on_readable() for a stream with data. There
 * drain() moves socket bytes into conn.in, parse() strips the response head and chunk framing into
 * conn.body, and take_line() gathers lines into an event until a blank line hands it to the sink.
 * The state lives in the stream's Conn, so a head, chunk or line may be split at any byte between
 * reads. message_of_event() turns an event's JSON back into a display message.
 */
#include "event_stream_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "exceptions.h"
#include "io/socket.h"
#include "model/order.h"
#include "stats.h"
#include "wire/enum_text.h"

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// Assigns message only after the needed fields have been read and converted, so a false return
// leaves the caller's message as it was.
bool message_of_event(const std::string& name, const std::string& data, Message& message) {
  // The last argument makes bad JSON come back as a discarded value instead of an exception, which
  // is why this line can stand outside the try block.
  const auto json = nlohmann::json::parse(data, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  try {
    if (name == "item") {
      message = Message(MessageType::DISP_ITEM_UPDATE, json.at("order_id").get<int>(),
                        json.at("item_id").get<int>(),
                        item_status_from_string(json.at("status").get<std::string>()));
      return true;
    }
    if (name == "order_status") {
      message = Message(MessageType::DISP_ORDER_UPDATE, json.at("order_id").get<int>(),
                        order_status_from_string(json.at("status").get<std::string>()));
      return true;
    }
    if (name == "order") {
      const int id = json.at("order_id").get<int>();
      auto order =
          std::make_shared<Order>(id, order_status_from_string(json.at("status").get<std::string>()));
      for (const auto& item : json.at("items")) {
        // The items in the JSON carry no order id that is read here; they take the id of the order
        // around them.
        order->add_item(std::make_shared<Item>(
            id, item.at("item_id").get<int>(),
            item_status_from_string(item.at("status").get<std::string>()),
            item.at("description").get<std::string>(), item.at("quantity").get<int>()));
      }
      message = Message(MessageType::DISP_ORDER, order);
      return true;
    }
  } catch (const std::exception&) {
    return false;  // a field missing or of the wrong type, or an unknown status
  }
  return false;
}

// A sink that overrides this gets the raw events and no longer reaches on_message() unless it
// calls message_of_event() itself.
void EventSink::on_event(std::size_t index, const std::string& name, std::uint64_t,
                         const std::string& data, std::int64_t received_ns) {
  Message message;
  if (message_of_event(name, data, message)) on_message(index, message, received_ns);
}

void EventSink::on_message(std::size_t, const Message&, std::int64_t) {}

// The callback captures this, so the pool must stay at one address while readers_ can call it.
EventStreamPool::EventStreamPool(std::size_t reader_threads, EventSink& sink)
    : sink_(sink),
      readers_(reader_threads,
               [this](std::size_t index, std::string& why) { return on_readable(index, why); }) {}

// Also runs after an explicit stop() and when start() was never called, so readers_.stop() has to
// accept both.
EventStreamPool::~EventStreamPool() { stop(); }

std::size_t EventStreamPool::open(const std::string& host, const std::string& port,
                                  std::size_t count, std::string& failure) {
  // Sized once, before any reader runs: on_readable() and its helpers hold references into conns_,
  // which a later resize would invalidate.
  conns_.resize(count);
  std::size_t opened = 0;
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host +
                              "\r\nAccept: text/event-stream\r\n\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    Conn& conn = conns_[i];
    conn.fd.reset(open_clientfd(host.c_str(), port.c_str()));
    // A short send counts as a failure too, since the rest of the request is not retried.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that could end the process.
    if (!conn.fd.valid() ||
        ::send(conn.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      if (failure.empty()) failure = "could not open an event stream to " + host + ":" + port;
      // The slot stays in conns_ without a descriptor, so later streams keep their index i and
      // size() still gives the number asked for.
      conn.fd.reset();
      readers_.add_unopened();
      continue;
    }
    readers_.add(i, conn.fd.get());
    ++opened;
  }
  return opened;
}

void EventStreamPool::start() { readers_.start(); }

void EventStreamPool::stop() { readers_.stop(); }

bool EventStreamPool::on_readable(std::size_t index, std::string& why) {
  std::int64_t received = 0;
  // The && skips parsing once the read has failed, so why keeps the reason drain() gave.
  return drain(index, received, why) && parse(index, received, why);
}

bool EventStreamPool::drain(std::size_t index, std::int64_t& received, std::string& why) {
  Conn& conn = conns_[index];
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(conn.fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      why = got == 0 ? "server closed an event stream"
                     : std::string("event stream read failed: ") + std::strerror(errno);
      return false;
    }
    // Stamped at the first bytes of this pass, and shared by the events completed in it, so time
    // spent on further reads or on parsing does not count as delivery latency.
    if (received == 0) received = now_ns();
    conn.in.append(chunk, static_cast<std::size_t>(got));
    // A read that does not fill the buffer has emptied the socket for now, which saves a further
    // call just to see EAGAIN.
    if (static_cast<std::size_t>(got) < sizeof chunk) return true;
  }
}

bool EventStreamPool::parse(std::size_t index, std::int64_t received, std::string& why) {
  Conn& conn = conns_[index];
  std::size_t pos = 0;
  for (;;) {
    // Each branch either consumes a complete piece and moves pos on, or breaks to wait for more
    // bytes with part unchanged, so the next call resumes at the same piece.
    if (conn.part == Part::kHead) {
      const auto end = conn.in.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      if (conn.in.compare(pos, 13, "HTTP/1.1 200 ") != 0) {
        why = "event stream refused: " + conn.in.substr(pos, conn.in.find("\r\n", pos) - pos);
        return false;
      }
      pos = end + 4;
      conn.part = Part::kChunkSize;
    } else if (conn.part == Part::kChunkSize) {
      const auto end = conn.in.find("\r\n", pos);
      if (end == std::string::npos) break;
      // The size is hexadecimal: "1a" gives 26, so the data branch waits until 28 bytes are there,
      // the chunk and its closing CRLF.
      conn.chunk_left = std::strtoul(conn.in.c_str() + pos, nullptr, 16);
      pos = end + 2;
      if (conn.chunk_left == 0) {
        why = "server ended an event stream";
        return false;
      }
      conn.part = Part::kChunkData;
    } else if (conn.part == Part::kChunkData) {
      if (conn.in.size() - pos < conn.chunk_left + 2) break;
      conn.body.append(conn.in, pos, conn.chunk_left);
      pos += conn.chunk_left + 2;
      conn.part = Part::kChunkSize;
      // Chunk borders need not fall on line ends. Complete lines go to take_line() and the
      // unfinished tail stays in body for the next chunk: "data: a\nda" yields one line and keeps
      // "da".
      std::size_t start = 0;
      for (std::size_t nl; (nl = conn.body.find('\n', start)) != std::string::npos; start = nl + 1) {
        take_line(index, conn.body.substr(start, nl - start), received);
      }
      conn.body.erase(0, start);
    } else {
      break;
    }
  }
  // Drops the consumed bytes once per call rather than after each piece, which would move the rest
  // of the buffer every time.
  conn.in.erase(0, pos);
  return true;
}

void EventStreamPool::take_line(std::size_t index, const std::string& line, std::int64_t received) {
  Conn& conn = conns_[index];
  if (line.empty()) {
    // Marked here rather than at connect time, because heard_from() is what a caller waits on
    // before it causes changes.
    if (conn.event == "snapshot") readers_.mark_heard(index);
    if (!conn.event.empty()) sink_.on_event(index, conn.event, conn.id, conn.data, received);
    // Cleared for the next event; without this its data would be appended to the old data, and an
    // event without an id would report the previous one.
    conn.event.clear();
    conn.data.clear();
    conn.id = 0;
  } else if (line.compare(0, 4, "id: ") == 0) {
    conn.id = std::strtoull(line.c_str() + 4, nullptr, 10);
  } else if (line.compare(0, 7, "event: ") == 0) {
    conn.event = line.substr(7);
  } else if (line.compare(0, 6, "data: ") == 0) {
    conn.data += line.substr(6);
  }
}
