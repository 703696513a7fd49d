#include "http/event_stream.h"

#include <utility>

#include "json/order_json.h"

namespace {

// "prefix" before every line of text, each line ended by '\n'. A '\r', a
// '\n' or the pair ends a line, as event stream readers split them.
void append_lines(std::string& out, const char* prefix, const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    out += prefix;
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) return;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

}  // namespace

std::string sse_event(const std::string& name, std::uint64_t id, const std::string& data) {
  std::string out = "id: " + std::to_string(id) + "\nevent: " + name + "\n";
  append_lines(out, "data: ", data);
  out += '\n';
  return out;
}

std::string sse_comment(const std::string& text) {
  std::string out;
  append_lines(out, ": ", text);
  out += '\n';
  return out;
}

std::string snapshot_event_text(const Snapshot& snapshot) {
  return sse_event("snapshot", snapshot.last_sequence, dump_json(orders_json(snapshot.orders)));
}

std::string change_event_text(const Change& change) {
  std::string name;
  nlohmann::json data;
  if (!change.message ||
      !change_event_json(*change.message, change.at, change.amendment.get(), name, data)) {
    return "";
  }
  return sse_event(name, change.sequence, dump_json(data));
}

std::shared_ptr<const std::string> ChangeTextCache::text_for(const Change& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (change.message != last_message_ || change.sequence != last_sequence_ || !last_text_) {
    last_text_ = std::make_shared<const std::string>(change_event_text(change));
    last_message_ = change.message;
    last_sequence_ = change.sequence;
  }
  return last_text_;
}

EventStream::EventStream(std::size_t backlog, ChangeTextCache& cache)
    : backlog_(backlog), cache_(cache) {}

std::shared_ptr<Wakeable> EventStream::on_board(const std::shared_ptr<const Board>& board) {
  std::lock_guard<std::mutex> guard(mutex_);
  snapshot_ = board->snapshot();  // shared handles to the versions: no order is copied
  if (!wake_due()) return nullptr;
  return waker_of_this();
}

std::shared_ptr<Wakeable> EventStream::on_change(const Change& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cut_off_ || closed_) return nullptr;
  if (pending_.size() >= backlog_) {
    cut_off_ = true;
    pending_.clear();
    snapshot_.reset();
  } else {
    pending_.push_back(cache_.text_for(change));
  }
  if (!wake_due()) return nullptr;
  return waker_of_this();
}

bool EventStream::wake_due() {
  if (!waiting_ || wake_posted_) return false;
  wake_posted_ = true;
  return true;
}

std::shared_ptr<Wakeable> EventStream::waker_of_this() {
  // The feed wakes it once its lock is gone. Not shared (a stream on a
  // test's stack): nobody could keep it alive for later, so it is woken now.
  if (auto self = weak_from_this().lock()) return self;
  ready_.notify_one();
  if (waker_ && !closed_) waker_();
  return nullptr;
}

void EventStream::wake(WakeChain next) {
  next.pass_on();
  // Without the mutex, so the writer does not wake into a held lock: what it
  // waits for was stored under the mutex before, and it was already waiting
  // then (wake_due), so this cannot be missed.
  ready_.notify_one();
  // A loop's waker only posts; under the mutex, so that none is called
  // after close() has returned.
  std::lock_guard<std::mutex> guard(mutex_);
  if (waker_ && !closed_) waker_();
}

void EventStream::set_waker(std::function<void()> wake) {
  std::lock_guard<std::mutex> guard(mutex_);
  waker_ = std::move(wake);
}

EventStream::Next EventStream::take_batch(Batch& batch) {
  std::lock_guard<std::mutex> guard(mutex_);
  wake_posted_ = false;
  if (closed_) return Next::kClosed;
  if (cut_off_) return Next::kCutOff;
  if (!snapshot_ && pending_.empty()) {
    waiting_ = true;  // the next change wakes it
    return Next::kIdle;
  }
  waiting_ = false;
  batch.snapshot.swap(snapshot_);
  snapshot_.reset();
  batch.changes.swap(pending_);
  pending_.clear();
  return Next::kText;
}

EventStream::Next EventStream::take(std::string& text, std::chrono::milliseconds wait) {
  std::optional<Snapshot> snapshot;
  std::deque<std::shared_ptr<const std::string>> changes;
  {
    std::unique_lock<std::mutex> guard(mutex_);
    waiting_ = true;
    ready_.wait_for(guard, wait,
                    [this] { return closed_ || cut_off_ || snapshot_ || !pending_.empty(); });
    waiting_ = false;
    wake_posted_ = false;
    if (closed_) return Next::kClosed;
    if (cut_off_) return Next::kCutOff;
    if (!snapshot_ && pending_.empty()) return Next::kIdle;
    snapshot.swap(snapshot_);
    changes.swap(pending_);
  }
  // The snapshot is encoded outside the lock, so on_change never waits for it.
  text.clear();
  if (snapshot) text += snapshot_event_text(*snapshot);
  for (const auto& change : changes) text += *change;
  return Next::kText;
}

void EventStream::close() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    closed_ = true;
    wake.swap(waker_);
    ready_.notify_one();  // not from the registry: no need to wait
  }
  // The writer learns at once (a post), and this was the waker's last call.
  if (wake) wake();
}
