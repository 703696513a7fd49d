#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display/board.h"
#include "display_pool.h"
#include "event_stream_pool.h"
#include "soak_boards.h"

// The boards of a soak's feeds, each kept by the reader thread that owns
// its connection and copied out by the main thread under that board's own
// lock (held only to apply one message or to copy). One object per set of
// connections: a new one after a restart.

class DisplayBoards : public DisplaySink {
 public:
  explicit DisplayBoards(std::size_t displays);

  void on_frame(std::size_t index, const std::string& line, std::int64_t received_ns) override;

  // Display index's board as it is now; thread-safe.
  Display::Board board(std::size_t index) const;
  // Frames that would not decode or apply, and the first one's text.
  std::size_t faults() const { return faults_.load(); }
  std::string first_fault() const;
  // Display messages applied, all displays together.
  std::uint64_t applied() const { return applied_.load(); }

 private:
  struct Slot {
    mutable std::mutex lock;
    Display::Board board;
  };
  void fault(const std::string& why);

  std::vector<Slot> slots_;
  std::atomic<std::size_t> faults_{0};
  std::atomic<std::uint64_t> applied_{0};
  mutable std::mutex fault_lock_;
  std::string first_fault_;
};

class StreamBoards : public EventSink {
 public:
  explicit StreamBoards(std::size_t streams);

  void on_event(std::size_t index, const std::string& name, std::uint64_t id,
                const std::string& data, std::int64_t received_ns) override;

  // Stream index's board as it is now; thread-safe.
  StreamBoard board(std::size_t index) const;
  // Events that did not apply (StreamBoard::apply), and the first one's text.
  std::size_t faults() const { return faults_.load(); }
  std::string first_fault() const;
  std::uint64_t applied() const { return applied_.load(); }

 private:
  struct Slot {
    mutable std::mutex lock;
    StreamBoard board;
  };

  std::vector<Slot> slots_;
  std::atomic<std::size_t> faults_{0};
  std::atomic<std::uint64_t> applied_{0};
  mutable std::mutex fault_lock_;
  std::string first_fault_;
};
