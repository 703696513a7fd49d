#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/sqlite.h"

// One event of the NATS bridge's stream waiting on disk.
struct SpilledEvent {
  std::uint64_t sequence = 0;
  std::string name;
  std::string body;
};

// Where the NATS bridge keeps the events that NATS cannot take yet, so that
// a slow NATS costs disk space instead of changes: the table nats_spill in
// a scratch database beside the order database (path_beside), so that a
// spill never waits for the store's commits nor they for it. It is made
// anew (mode 0600) on opening, which drops what a server that ended
// without publishing left there (nothing tells where it would fit), and
// removed when the spill closes. It need not survive a crash, so nothing
// in it is synced. Not thread-safe: one thread (the bridge's) uses it.
class EventSpill {
 public:
  // The scratch file for the order database at database_path.
  static std::string path_beside(const std::string& database_path);

  // Makes the scratch database at path. Throws Sqlite::Error.
  explicit EventSpill(const std::string& path);
  ~EventSpill();
  EventSpill(const EventSpill&) = delete;
  EventSpill& operator=(const EventSpill&) = delete;

  // Appends events (ascending numbers, after every one held) in one
  // transaction. Throws Sqlite::Error (nothing appended then).
  void append(const std::vector<SpilledEvent>& events);

  // Removes up to max of the oldest events and appends them to out in
  // their order. Throws Sqlite::Error (nothing removed then).
  void take(std::size_t max, std::vector<SpilledEvent>& out);

  // Events held.
  std::size_t size() const { return held; }

 private:
  const std::string path;
  Sqlite::Connection db;
  Sqlite::Statement begin, commit, rollback, insert, oldest, remove_through;
  std::size_t held = 0;
};
