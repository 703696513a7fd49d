#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

// Counts the server's connections, in all and per source address while they
// have not logged in, and admits a new one only while both counts are below
// their limits. Thread-safe; must outlive every ConnectionSlot it hands out.
class ConnectionLimits {
 public:
  ConnectionLimits(long max_clients, long max_pending_per_address);
  ConnectionLimits(const ConnectionLimits&) = delete;
  // New limits for the admissions from now on.
  void set_limits(long max_clients, long max_pending_per_address);
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  enum class Admission { ADMITTED, TOO_MANY_CLIENTS, TOO_MANY_PENDING };

  // Counts a new connection from address as open and pending when it is
  // admitted; otherwise counts nothing.
  Admission admit(const std::string& address);
  // The connection from address has logged in: no longer pending.
  void logged_in(const std::string& address);
  // The connection from address has ended, pending or not.
  void closed(const std::string& address, bool pending);

  long open_connections();
  long pending_from(const std::string& address);

 private:
  // A leaf of the lock order (docs/architecture.md): taken alone, never
  // with another lock held, by the accept thread and a connection's slot.
  std::mutex mutex;
  long max_clients;
  long max_pending_per_address;
  long open = 0;
  std::unordered_map<std::string, long> pending;  // only addresses with some
};

// One admitted connection's place in the counts: pending until logged_in,
// given back when destroyed. Movable, not copyable.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;  // counts nothing
  ConnectionSlot(ConnectionLimits& limits, std::string address);
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

  void logged_in();

 private:
  void release();

  ConnectionLimits* limits = nullptr;
  std::string address;
  bool pending = false;
};
