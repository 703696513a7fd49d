#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// What password checks may cost, for every way in that checks passwords
// (the TCP login, HTTP logins): keyed by the source address as text, not
// tied to any kind of connection.
//
// - At most `verifications` checks run at once (by default one per core),
//   which bounds the CPU and memory that hashing can take (a yescrypt check
//   holds several MiB); a login waits its turn until its own deadline.
// - Each address has `free_failures` failed logins a minute; beyond them,
//   its attempts are let through one per `pace` (20 a second by default),
//   however many connections it opens. Other addresses are not affected.
// - Only failures bring an address to that pace: a check in progress holds
//   one of its free failures (it may yet fail) and gives it back when it
//   succeeds, so the address has at most as many checks in progress as it
//   has free failures, and right passwords (a thousand screens behind one
//   address after a restart) go at the speed of the checks, never paced.
//
// Thread-safe. Must outlive every Permit it hands out.
class LoginLimits {
 public:
  struct Settings {
    std::size_t verifications = 0;  // 0: the number of cores
    int free_failures = 10;         // per minute and address
    std::chrono::milliseconds pace{50};
  };

  explicit LoginLimits(const Settings& settings);
  LoginLimits();
  LoginLimits(const LoginLimits&) = delete;
  LoginLimits& operator=(const LoginLimits&) = delete;

  // The right to run one check for one address; gives its place back when
  // destroyed (or release()d). An empty Permit (false) means the deadline
  // came first. While it is held, the attempt counts against its address
  // as a possible failure, so that many attempts at once from one address
  // cannot all slip through on the same free failures.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    explicit operator bool() const { return limits != nullptr; }
    // The check failed: counts against the address, then releases.
    void failed();
    // The check succeeded (or was not made): releases.
    void release();

   private:
    friend class LoginLimits;
    Permit(LoginLimits* owner, std::string from) : limits(owner), address(std::move(from)) {}
    void end(bool failure);
    LoginLimits* limits = nullptr;
    std::string address;
  };

  // Waits for one of address's free failures that no check in progress
  // holds (or, once failures have used them all up, for the address's
  // paced turn) and then for a free check, all until deadline. A turn is
  // taken only if it comes before the deadline, so a flood of attempts
  // cannot book turns it will never use.
  Permit begin(const std::string& address, std::chrono::steady_clock::time_point deadline);

  // Whether address has used up its free failures for now.
  bool paced(const std::string& address);

  std::size_t verification_slots() const { return slots; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Failures {
    Failures(double free, Clock::time_point now, Clock::time_point turn)
        : tokens(free), filled(now), next_turn(turn) {}
    double tokens;             // free failures left, refilled over the minute
    Clock::time_point filled;  // when tokens was last brought up to date
    Clock::time_point next_turn;
    int in_progress = 0;       // permits held (each holds a free failure)
    int waiting = 0;           // begin calls waiting for a free failure
    std::condition_variable reservation_freed;  // a check of the address ended
  };

  // The address's entry (made if needed), its tokens brought up to now.
  // Caller holds mutex.
  Failures& entry_for(const std::string& address, Clock::time_point now);
  // Brings tokens up to now. Caller holds mutex.
  void refill(Failures& entry, Clock::time_point now) const;
  // Drops addresses whose allowance is whole again and that nobody waits
  // on. Caller holds mutex.
  void forget_recovered(Clock::time_point now);
  void end_check(const std::string& address, bool failure);

  const std::size_t slots;
  const int free_failures;
  const Clock::duration pace;

  // A leaf of the lock order (docs/architecture.md): taken alone, by a
  // login's check; a waiter sleeps on check_ended with it released.
  std::mutex mutex;  // guards everything below
  std::condition_variable slot_freed;  // running went down
  std::size_t running = 0;
  std::unordered_map<std::string, Failures> failures;  // only addresses with some
  std::size_t sweep_at = 1024;
};
