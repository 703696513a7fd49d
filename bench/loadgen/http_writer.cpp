#include "http_writer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exceptions.h"
#include "io/robust_io.h"
#include "json/order_json.h"
#include "io/socket.h"
#include "model/order.h"
#include "model/order_details.h"
#include "util/base64.h"
#include "wire/enum_text.h"

namespace {

// The request's path and JSON body.
void http_form(const Message& request, std::string& path, std::string& body) {
  switch (request.get_type()) {
    case MessageType::ORDER_NEW: {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : request.get_order()->get_items()) {
        nlohmann::json entry = {{"item_id", item->get_item_id()},
                                {"description", item->get_description_ref()},
                                {"quantity", item->get_quantity()}};
        if (!item->get_notes().empty()) entry["notes"] = item->get_notes();
        if (!item->get_station().empty()) entry["station"] = item->get_station();
        items.push_back(std::move(entry));
      }
      nlohmann::json order = {{"items", items}};
      add_details(request.get_order()->get_details(), order);
      path = "/api/orders";
      body = order.dump();
      return;
    }
    case MessageType::ITEM_UPDATE:
      path = "/api/orders/" + std::to_string(request.get_order_id()) + "/items/" +
             std::to_string(request.get_item_id()) + "/status";
      body = nlohmann::json{{"status", to_string(request.get_item_status())}}.dump();
      return;
    case MessageType::ORDER_UPDATE:
      path = "/api/orders/" + std::to_string(request.get_order_id()) + "/status";
      body = nlohmann::json{{"status", to_string(request.get_order_status())}}.dump();
      return;
    default:
      throw ProtocolError("no HTTP form for " + to_string(request.get_type()));
  }
}

}  // namespace

HttpWriter::HttpWriter(const std::string& host, const std::string& http_port,
                       const std::string& credentials)
    : host_(host), port_(http_port) {
  connect();
  std::string user_password = credentials;
  const auto slash = user_password.find('/');
  if (slash != std::string::npos) user_password[slash] = ':';
  authorization_ = "Basic " + Util::base64_encode(user_password);
}

void HttpWriter::connect() {
  std::string why;
  fd_ = UniqueFd(open_clientfd(host_.c_str(), port_.c_str(), &why));
  if (!fd_.valid()) {
    throw IOException("could not connect to " + host_ + ":" + port_ + (why.empty() ? "" : " (" + why + ")"));
  }
  buffer_.clear();
  closing_ = false;
  apply_receive_timeout();
}

void HttpWriter::set_receive_timeout(int seconds) {
  receive_timeout_seconds_ = seconds;
  apply_receive_timeout();
}

void HttpWriter::apply_receive_timeout() {
  if (receive_timeout_seconds_ <= 0) return;
  timeval tv{receive_timeout_seconds_, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Answer HttpWriter::exchange(const Message& request) {
  std::string path, body;
  http_form(request, path, body);
  return post(path, body);
}

Answer HttpWriter::post(const std::string& path, const std::string& body) {
  // The server ends a keep-alive connection after its last answer said so;
  // every request, not only the protocol's, must start on a new one then.
  if (closing_) connect();
  const std::string text = "POST " + path + " HTTP/1.1\r\nHost: orderboard\r\nAuthorization: " +
                           authorization_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  if (robust_writen(fd_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw IOException("HTTP write failed");
  }
  std::string answer;
  const int status = read_response(answer);
  // Only what a point-of-sale system needs: the new order's id, or the refusal.
  if (status == 200) return Answer{true, 0, "ok"};
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  if (status == 201 && json.is_object() && json.contains("order_id") &&
      json["order_id"].is_number_integer()) {
    return Answer{true, json["order_id"].get<int>(), "created"};
  }
  const std::string error = json.is_object() && json.contains("error") && json["error"].is_string()
                                ? json["error"].get<std::string>()
                                : "HTTP " + std::to_string(status);
  return Answer{false, 0, error};
}

int HttpWriter::get(const std::string& path, std::string& body) {
  if (closing_) connect();
  const std::string text = "GET " + path + " HTTP/1.1\r\nHost: orderboard\r\n\r\n";
  if (robust_writen(fd_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw IOException("HTTP write failed");
  }
  return read_response(body);
}

int HttpWriter::read_response(std::string& body) {
  char chunk[16384];
  auto fill = [&] {
    ssize_t n;
    do {
      n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) throw IOException("HTTP connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  const std::string head = buffer_.substr(0, head_end);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0) throw IOException("not an HTTP response");
  const int status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
      length = static_cast<std::size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10));
    }
    if (strncasecmp(head.c_str() + at + 2, "Connection: close", 17) == 0) closing_ = true;
  }
  while (buffer_.size() < head_end + 4 + length) fill();
  body = buffer_.substr(head_end + 4, length);
  buffer_.erase(0, head_end + 4 + length);
  return status;
}
