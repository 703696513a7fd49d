#pragma once

#include <string>

#include "io/unique_fd.h"
#include "message.h"
#include "workload.h"

// The reference for the durable figures: a Redis server with an append-only
// file synced at every write (appendonly yes, appendfsync always), given
// the updater's requests as one HSET each on one connection, so that the
// same Workload drives it and each request waits for one reply, as an
// updater waits for its OK. An order is a hash "order:<marker>:<id>" with
// its status and times and one field per item; the ids are this process's
// own. One object per thread.
class RedisWriter {
 public:
  // Connects to host:port. Throws IOException when it cannot.
  RedisWriter(const std::string& host, const std::string& port, std::string marker);

  // Sends request (ORDER_NEW, ITEM_UPDATE or ORDER_UPDATE) as an HSET and
  // reads its reply: an integer is an accepted answer (with the new id for
  // ORDER_NEW), an error reply a refusal with its text. Throws IOException
  // when the connection fails or the reply is not RESP.
  Answer exchange(const Message& request);

 private:
  std::string read_line();

  UniqueFd fd_;
  std::string marker_;
  std::string buffer_;
};
