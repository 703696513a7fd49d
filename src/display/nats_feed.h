#pragma once

#include <map>
#include <memory>

#include "client/bucket_watch.h"
#include "display/board.h"
#include "display/options.h"
#include "face.h"

// The display's loop when the board comes from the NATS bucket of open
// orders (display --nats): the bucket's watch feeds the same board and
// faces as a server connection would. A lost link is shown as lost, and a
// new watch, with a new snapshot, is tried every kReconnectPause (or, under
// --once, the program ends). With --station, each order as that station
// sees it (messages_for_station). Single-threaded; the face must outlive it.
class NatsFeed {
 public:
  NatsFeed(const DisplayOptions& options, Face& face);

  // Connects, then runs until stopped; returns 0 then. Throws Exception
  // when the first connection fails, when the link is lost under --once, or
  // when the face fails.
  int run();

 private:
  void start();
  void pump();
  void apply(const ClientSide::BucketWatch::Entry& entry);
  void end_snapshot();
  void show(const Message& message);
  void end_connection(const std::string& reason);
  void try_reconnect();

  const DisplayOptions& options;
  Nats::ConnectionSettings settings;
  const std::string bucket;
  Face& face;
  Display::Board board;
  LinkStatus status;
  std::unique_ptr<ClientSide::BucketWatch> watch;
  // Until the watch's initial values end: the orders, shown oldest first
  // once all are in, as a server's snapshot is.
  bool in_snapshot = false;
  std::map<int, std::shared_ptr<Order>> snapshot;
  Display::Clock::time_point next_attempt;
};
