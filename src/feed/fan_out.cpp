/*
 * Queues published changes and passes them to subscribers in order, once their sequence is
 * released. A new subscriber first gets its board, when the releases have reached the board's last
 * sequence, and then only later changes. One mutex guards this state and is held during the
 * subscribers' callbacks. ReleaseAfterReply puts a thread's releases off to the end of its
 * outermost scope.
 */
#include "feed/fan_out.h"

#include <algorithm>
#include <cassert>
#include <utility>

FanOut::FanOut(std::uint64_t released_up_to) : released_(released_up_to) {}

void FanOut::restart_after(std::uint64_t sequence) {
  std::lock_guard<std::mutex> guard(mutex_);
  assert(held_.empty() && members_.empty());
  released_ = sequence;
}

void FanOut::publish(Change change) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Changes must arrive in ascending sequence: release() stops at the first one beyond its limit.
  held_.push_back(std::move(change));
}

std::vector<std::shared_ptr<Wakeable>> FanOut::subscribe(Subscriber* subscriber,
                                                         std::shared_ptr<const Board> board) {
  std::vector<std::shared_ptr<Wakeable>> due;
  std::lock_guard<std::mutex> guard(mutex_);
  const std::uint64_t after = board->last_sequence();
  members_.push_back(Member{subscriber, std::move(board), after});
  ++boards_waiting_;
  hand_over_boards(due);
  // The caller has to wake these; nothing is signalled here.
  return due;
}

void FanOut::unsubscribe(Subscriber* subscriber) {
  // Callbacks run under this mutex, so none reaches the subscriber once this returns.
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = std::find_if(members_.begin(), members_.end(),
                                  [&](const Member& m) { return m.subscriber == subscriber; });
  if (found == members_.end()) return;
  if (found->board) --boards_waiting_;
  // Order among members does not matter: swap with the last and drop it.
  *found = std::move(members_.back());
  members_.pop_back();
}

void FanOut::hand_over_boards(std::vector<std::shared_ptr<Wakeable>>& due) {
  // The caller holds the mutex. The count spares a walk over the members when no board is waiting.
  if (boards_waiting_ == 0) return;
  for (Member& member : members_) {
    if (!member.board || member.after > released_) continue;
    if (auto wake = member.subscriber->on_board(member.board)) due.push_back(std::move(wake));
    member.board.reset();
    --boards_waiting_;
  }
}

void FanOut::release(std::uint64_t sequence) {
  std::vector<std::shared_ptr<Wakeable>> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sequence <= released_) return;
    while (!held_.empty() && held_.front().sequence <= sequence) {
      const Change change = std::move(held_.front());
      held_.pop_front();
      for (const Member& member : members_) {
        // With a board at 12, changes 11 and 12 are skipped as already in it; releasing 12 hands
        // the board over, and 13 is the first change sent.
        if (member.board || change.sequence <= member.after) continue;
        if (auto wake = member.subscriber->on_change(change)) due.push_back(std::move(wake));
      }
      released_ = change.sequence;
      hand_over_boards(due);
    }
    released_ = std::max(released_, sequence);
    hand_over_boards(due);
  }
  // The writers of many displays are signalled once each, at the end.
  WakeBatch batch;
  // Runs after the mutex is dropped, so woken threads do not block on it.
  WakeChain::wake_all(std::move(due));
}

std::uint64_t FanOut::released() {
  std::lock_guard<std::mutex> guard(mutex_);
  return released_;
}

namespace {

thread_local ReleaseAfterReply* holding = nullptr;

}  // namespace

ReleaseAfterReply::ReleaseAfterReply() : outermost_(holding == nullptr) {
  // Only the outermost scope registers; nested ones do nothing.
  if (outermost_) holding = this;
}

ReleaseAfterReply::~ReleaseAfterReply() {
  if (!outermost_) return;
  holding = nullptr;
  if (fan_out_ != nullptr) fan_out_->release(sequence_);
}

HeldRelease ReleaseAfterReply::take() {
  HeldRelease held;
  if (!outermost_) return held;
  held.fan_out_ = fan_out_;
  held.sequence_ = sequence_;
  // Leaves the destructor nothing to release: that duty passes to the returned object.
  fan_out_ = nullptr;
  sequence_ = 0;
  return held;
}

void HeldRelease::release() {
  FanOut* const target = fan_out_;
  // Cleared first, so a second call does nothing.
  fan_out_ = nullptr;
  if (target != nullptr) target->release(sequence_);
}

void ReleaseAfterReply::release(FanOut& fan_out, std::uint64_t sequence) {
  if (holding == nullptr) {
    fan_out.release(sequence);
    return;
  }
  // One registry per thread's scope: a second one would be released at once.
  if (holding->fan_out_ != nullptr && holding->fan_out_ != &fan_out) {
    fan_out.release(sequence);
    return;
  }
  holding->fan_out_ = &fan_out;
  // Releasing 7 and then 5 in one scope ends in a single release of 7.
  holding->sequence_ = std::max(holding->sequence_, sequence);
}
