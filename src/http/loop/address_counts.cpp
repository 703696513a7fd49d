/*
 * Keeps the counts under one mutex: admit raises both and returns a Slot, and the Slot gives its
 * place back once, through release, when it is destroyed or assigned over.
 */
#include "address_counts.h"

#include <utility>

AddressCounts::AddressCounts(std::size_t max_total, std::size_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

AddressCounts::Slot AddressCounts::admit(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (total_ >= max_total_) return Slot();
  // The lookup creates a count of 0 for a new address; testing the total first keeps a full server
  // from adding entries.
  std::size_t& count = per_address_[address];
  if (count >= max_per_address_) return Slot();
  ++count;
  ++total_;
  return Slot(this, address);
}

std::size_t AddressCounts::total() {
  std::lock_guard<std::mutex> guard(mutex_);
  return total_;
}

void AddressCounts::release(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  --total_;
  const auto found = per_address_.find(address);
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

AddressCounts::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), address_(std::move(other.address_)) {}

AddressCounts::Slot& AddressCounts::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::exchange(other.counts_, nullptr);
    address_ = std::move(other.address_);
  }
  return *this;
}

AddressCounts::Slot::~Slot() { release(); }

void AddressCounts::Slot::release() {
  // The pointer is cleared before the call, so a second release does nothing.
  if (counts_ != nullptr) std::exchange(counts_, nullptr)->release(address_);
}
