#include "auth/login_limits.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

std::size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

LoginLimits::LoginLimits(const Settings& settings)
    : slots(settings.verifications > 0 ? settings.verifications : cores()),
      free_failures(settings.free_failures),
      pace(settings.pace) {}

LoginLimits::LoginLimits() : LoginLimits(Settings()) {}

void LoginLimits::refill(Failures& entry, Clock::time_point now) const {
  const double minutes = std::chrono::duration<double>(now - entry.filled).count() / 60.0;
  entry.tokens = std::min<double>(free_failures, entry.tokens + minutes * free_failures);
  entry.filled = now;
}

void LoginLimits::forget_recovered(Clock::time_point now) {
  for (auto it = failures.begin(); it != failures.end();) {
    refill(it->second, now);
    const bool recovered = it->second.tokens >= free_failures && it->second.next_turn <= now &&
                           it->second.in_progress == 0 && it->second.waiting == 0;
    it = recovered ? failures.erase(it) : std::next(it);
  }
  // Sweeping again only once the map has doubled keeps the cost per
  // failure constant.
  sweep_at = std::max<std::size_t>(1024, 2 * failures.size());
}

LoginLimits::Failures& LoginLimits::entry_for(const std::string& address, Clock::time_point now) {
  auto found = failures.find(address);
  if (found == failures.end()) {
    if (failures.size() >= sweep_at) forget_recovered(now);
    found = failures.try_emplace(address, static_cast<double>(free_failures), now, now).first;
  }
  refill(found->second, now);
  return found->second;
}

LoginLimits::Permit LoginLimits::begin(const std::string& address, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex);
  Clock::time_point now = Clock::now();
  Failures* entry = &entry_for(address, now);
  // Every check in progress holds one of the address's free failures, as
  // it may yet fail: while some are left but all are held, the next check
  // waits for one to end (a success gives its failure back at once), so
  // right passwords go at the speed of the checks, yet no more checks can
  // fail than there were free failures. Only once failures have really
  // used them up does the address go one check per pace.
  ++entry->waiting;  // keeps the entry (and its condition) from a sweep
  const bool reserved = entry->reservation_freed.wait_until(lock, deadline, [&] {
    refill(*entry, Clock::now());
    return entry->tokens - entry->in_progress >= 1 || entry->tokens < 1;
  });
  --entry->waiting;
  if (!reserved) return Permit();
  now = Clock::now();
  Clock::time_point turn = now;
  if (entry->tokens - entry->in_progress < 1) {
    turn = std::max(turn, entry->next_turn);
    if (turn > now && turn > deadline) return Permit();
    entry->next_turn = turn + pace;
  }
  ++entry->in_progress;  // the entry stays while this is above zero
  Permit permit(this, address);
  if (turn > now) {
    lock.unlock();
    std::this_thread::sleep_until(turn);
    lock.lock();
  }
  if (!slot_freed.wait_until(lock, deadline, [this] { return running < slots; })) {
    --entry->in_progress;
    permit.limits = nullptr;
    // What it held may be what another check of the address waits for.
    entry->reservation_freed.notify_one();
    return Permit();
  }
  ++running;
  return permit;
}

bool LoginLimits::paced(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex);
  const auto found = failures.find(address);
  if (found == failures.end()) return false;
  refill(found->second, Clock::now());
  return found->second.tokens < 1;
}

void LoginLimits::end_check(const std::string& address, bool failure) {
  std::lock_guard<std::mutex> guard(mutex);
  --running;
  Failures& entry = failures.at(address);
  --entry.in_progress;
  if (failure) {
    refill(entry, Clock::now());
    entry.tokens = std::max(0.0, entry.tokens - 1);
    // The free failures may now be used up: every waiter of the address
    // goes over to paced turns.
    entry.reservation_freed.notify_all();
  } else {
    entry.reservation_freed.notify_one();
  }
  slot_freed.notify_one();
}

LoginLimits::Permit::Permit(Permit&& other) noexcept
    : limits(std::exchange(other.limits, nullptr)), address(std::move(other.address)) {}

LoginLimits::Permit& LoginLimits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    limits = std::exchange(other.limits, nullptr);
    address = std::move(other.address);
  }
  return *this;
}

LoginLimits::Permit::~Permit() {
  release();
}

void LoginLimits::Permit::failed() {
  end(true);
}

void LoginLimits::Permit::release() {
  end(false);
}

void LoginLimits::Permit::end(bool failure) {
  if (limits != nullptr) std::exchange(limits, nullptr)->end_check(address, failure);
}
