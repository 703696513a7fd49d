#pragma once

#include <string>

#include "connection.h"
#include "io/unique_fd.h"
#include "message.h"
#include "workload.h"

// A point-of-sale system's view of the server: the updater's requests as
// the JSON API's POSTs (docs/api.md) on one kept-alive HTTP connection with
// Basic credentials (a new connection when the server has closed the last
// one after its requests per connection), and the answers as the Workload
// takes them, so that the same Workload drives both. One object per thread.
class HttpWriter {
 public:
  // Connects to host:http_port; credentials are "user/password" as in an
  // Endpoint. Throws IOException when the connection cannot be made.
  HttpWriter(const std::string& host, const std::string& http_port, const std::string& credentials);

  // Sends request (ORDER_NEW, ITEM_UPDATE or ORDER_UPDATE) and reads its
  // answer: accepted for 200 and 201 (with the created order's order_id),
  // refused with the answer's error text for anything else. Throws
  // IOException when the connection fails or the answer is not HTTP. An
  // order's notes, stations and details go with it.
  Answer exchange(const Message& request);

  // One POST of body (JSON) to path, answered as exchange answers; for the
  // requests that have no TCP form (corrections, recalls, voids).
  Answer post(const std::string& path, const std::string& body);

  // GET path: the answer's status and body. Throws IOException as
  // exchange does.
  int get(const std::string& path, std::string& body);

  // Every read of an answer, on this connection and on those that follow a
  // Connection: close, gives up after seconds (an IOException).
  void set_receive_timeout(int seconds);

 private:
  // The status and body of the next response.
  int read_response(std::string& body);
  void connect();
  void apply_receive_timeout();

  const std::string host_;
  const std::string port_;
  bool closing_ = false;  // the last answer said Connection: close
  int receive_timeout_seconds_ = 0;  // 0: reads wait as long as it takes
  UniqueFd fd_;
  std::string authorization_;
  std::string buffer_;
};
