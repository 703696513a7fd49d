/*
 * Turns order requests into Redis HSET commands and waits for each reply before returning, so a
 * connection carries one request at a time. exchange() builds the words, resp_command() frames
 * them and read_line() takes the reply from a buffer that outlives the call. An order is one hash
 * whose key joins the marker and an id from a counter shared by the process's writers. An error
 * reply from Redis becomes a negative Answer, while a broken connection or an unexpected reply
 * throws.
 */
#include "redis_writer.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "exceptions.h"
#include "io/robust_io.h"
#include "io/socket.h"
#include "model/timestamp.h"
#include "wire/enum_text.h"

namespace {

// Ids for the orders of every connection of this process.
std::atomic<int> next_order_id{1};

// One command in RESP: an array of bulk strings.
std::string resp_command(const std::vector<std::string>& words) {
  // Lengths count bytes, so a word may hold spaces or line breaks: the words HSET and k become *2,
  // $4, HSET, $1, k, each ended by CRLF.
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& word : words) {
    out += "$" + std::to_string(word.size()) + "\r\n";
    out += word;
    out += "\r\n";
  }
  return out;
}

}  // namespace

RedisWriter::RedisWriter(const std::string& host, const std::string& port, std::string marker)
    : fd_(open_clientfd(host.c_str(), port.c_str())), marker_(std::move(marker)) {
  if (!fd_.valid()) throw IOException("could not connect to Redis at " + host + ":" + port);
}

Answer RedisWriter::exchange(const Message& request) {
  const std::string now = std::to_string(now_timestamp());
  std::vector<std::string> words = {"HSET"};
  // Stays 0 for updates, which is how the final return tells "created" from "ok".
  int created = 0;
  switch (request.get_type()) {
    case MessageType::ORDER_NEW: {
      created = next_order_id++;
      words.push_back("order:" + marker_ + ":" + std::to_string(created));
      words.insert(words.end(), {"status", "NEW", "created_at", now});
      for (const auto& item : request.get_order()->get_items()) {
        words.push_back("item:" + std::to_string(item->get_item_id()));
        words.push_back(item->get_description_ref() + "|" + std::to_string(item->get_quantity()) +
                        "|NEW|" + now);
      }
      break;
    }
    case MessageType::ITEM_UPDATE: {
      const std::string item = "item:" + std::to_string(request.get_item_id());
      const std::string status = to_string(request.get_item_status());
      words.push_back("order:" + marker_ + ":" + std::to_string(request.get_order_id()));
      // These fields sit beside the item's original one, which keeps its NEW text.
      words.insert(words.end(), {item + ":status", status, item + ":" + status + "_at", now});
      break;
    }
    case MessageType::ORDER_UPDATE: {
      const std::string status = to_string(request.get_order_status());
      words.push_back("order:" + marker_ + ":" + std::to_string(request.get_order_id()));
      words.insert(words.end(), {"status", status, status + "_at", now});
      break;
    }
    default:
      throw ProtocolError("no Redis form for " + to_string(request.get_type()));
  }
  const std::string command = resp_command(words);
  if (robust_writen(fd_.get(), command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    throw IOException("Redis write failed");
  }
  const std::string reply = read_line();
  if (reply[0] == '-') return Answer{false, 0, reply.substr(1)};
  // HSET answers with the number of fields added, 0 when it only overwrote existing ones, so the
  // number itself is not checked.
  if (reply[0] != ':') throw IOException("unexpected Redis reply " + reply.substr(0, 40));
  return Answer{true, created, created > 0 ? "created" : "ok"};
}

std::string RedisWriter::read_line() {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    char chunk[4096];
    ssize_t n;
    do {
      n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) throw IOException("Redis connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string line = buffer_.substr(0, end);
  // Bytes past the CRLF stay buffered for the next call.
  buffer_.erase(0, end + 2);
  // exchange() looks at the first character without checking the length.
  if (line.empty()) throw IOException("empty Redis reply");
  return line;
}
