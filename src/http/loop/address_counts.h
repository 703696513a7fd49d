#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// Counts open things (connections, event streams) in all and per source
// address, and admits one more only while both counts are below their
// limits. Thread-safe; must outlive every Slot it hands out.
class AddressCounts {
 public:
  AddressCounts(std::size_t max_total, std::size_t max_per_address);
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // One admitted thing's place in the counts, given back when destroyed.
  // An empty Slot (false) was refused. Movable.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return counts_ != nullptr; }

   private:
    friend class AddressCounts;
    Slot(AddressCounts* counts, std::string address) : counts_(counts), address_(std::move(address)) {}
    void release();
    AddressCounts* counts_ = nullptr;
    std::string address_;
  };

  Slot admit(const std::string& address);
  std::size_t total();

 private:
  void release(const std::string& address);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  std::mutex mutex_;  // guards the counts
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;  // only addresses with some
};
