/*
 * Counts the open connections, and per address those not yet logged in, and refuses new ones at
 * either limit. A successful admit adds to both counts; a ConnectionSlot then carries that place
 * and gives it back once, when destroyed or assigned over. One mutex guards counts and limits.
 */
#include "server/connection_limits.h"

#include <utility>

ConnectionLimits::ConnectionLimits(long max_clients_, long max_pending_per_address_)
    : max_clients(max_clients_), max_pending_per_address(max_pending_per_address_) {}

// Lowered limits close nothing: they apply from the next admit on.
void ConnectionLimits::set_limits(long max_clients_, long max_pending_per_address_) {
  std::lock_guard<std::mutex> guard(mutex);
  max_clients = max_clients_;
  max_pending_per_address = max_pending_per_address_;
}

ConnectionLimits::Admission ConnectionLimits::admit(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex);
  if (open >= max_clients) return Admission::TOO_MANY_CLIENTS;
  const auto found = pending.find(address);
  // With a limit of 2, an address with two connections waiting is refused a third, and both counts
  // stay as they were.
  if (found != pending.end() && found->second >= max_pending_per_address) {
    return Admission::TOO_MANY_PENDING;
  }
  ++open;
  ++pending[address];
  return Admission::ADMITTED;
}

void ConnectionLimits::logged_in(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex);
  const auto found = pending.find(address);
  if (found == pending.end()) return;
  // Entries go with their last connection, so the map holds only the
  // addresses that have connections waiting.
  if (--found->second <= 0) pending.erase(found);
}

void ConnectionLimits::closed(const std::string& address, bool was_pending) {
  // Must come before the guard: logged_in locks the same mutex, which is not recursive.
  if (was_pending) logged_in(address);
  std::lock_guard<std::mutex> guard(mutex);
  --open;
}

long ConnectionLimits::open_connections() {
  std::lock_guard<std::mutex> guard(mutex);
  return open;
}

long ConnectionLimits::pending_from(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex);
  const auto found = pending.find(address);
  return found == pending.end() ? 0 : found->second;
}

// Counts nothing itself, so it needs an earlier ADMITTED for the same address.
ConnectionSlot::ConnectionSlot(ConnectionLimits& limits_, std::string address_)
    : limits(&limits_), address(std::move(address_)), pending(true) {}

// The moved-from slot is left with null limits, so its destructor gives nothing back.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits(std::exchange(other.limits, nullptr)),
      address(std::move(other.address)),
      pending(other.pending) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    limits = std::exchange(other.limits, nullptr);
    address = std::move(other.address);
    pending = other.pending;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  release();
}

void ConnectionSlot::logged_in() {
  if (limits != nullptr && pending) limits->logged_in(address);
  // Keeps release from lowering the address's waiting count a second time.
  pending = false;
}

void ConnectionSlot::release() {
  if (limits != nullptr) limits->closed(address, pending);
  limits = nullptr;
}
