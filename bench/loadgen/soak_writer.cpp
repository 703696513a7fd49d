/*
 * Drives one soak writer: requests go out one at a time, and each is answered or lost before the
 * next is chosen. The loop holds at the gate, waits for its pace, takes a queued follow-up or else
 * the Workload's next step, and sends it over TCP or HTTP. An accepted answer goes into the ledger
 * and may queue an amendment; a refusal or a broken connection drops the current order, and a
 * break also makes the writer reconnect. The stop flag, kill counters and gate are shared with the
 * thread that steers the run, while the ledger, queue and random draws belong to one writer.
 */
#include "soak_writer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "exceptions.h"
#include "http_writer.h"
#include "model/order_details.h"
#include "updater_driver.h"
#include "wire/enum_text.h"
#include "workload.h"

namespace {

constexpr std::size_t kFaultsKept = 5;
constexpr int kAnswerTimeoutSeconds = 10;
constexpr auto kReconnectPause = std::chrono::milliseconds(50);

// A point-of-sale's texts: separators of the TCP protocol, a character
// beyond ASCII, notes and stations, so that the displays' look-alikes and
// every feed's fields are exercised.
const char* const kPosMenu[] = {"Burger, no onions", "Soup: tomato", "Tea | lemon",
                                "Salad; dressing aside", "Crêpe au citron", "Fries"};
const char* const kNotes[] = {"no onions", "extra cheese", "sauce: on the side", "gluten-free"};
const char* const kStations[] = {"", "grill", "fryer", "cold-2"};

// One request of a writer: a step of the Workload (its Message, whose
// answer the Workload takes) or one the writer adds (a Message without
// the Workload, or an HTTP-only POST).
struct Attempt {
  // What the ledger is told once the answer comes or is lost; the fields below are what goes on
  // the wire. Without a message, path and body are posted, which needs an HTTP link.
  LedgerStep step;
  bool workload_step = false;
  std::optional<Message> message;
  std::string path, body;
};

LedgerStep step_of(const Message& request) {
  LedgerStep step;
  switch (request.get_type()) {
    case MessageType::ORDER_NEW:
      // order_id stays 0 here, since the id is known only from the answer; taken() fills it in.
      step.kind = LedgerStep::Kind::kCreate;
      for (const auto& item : request.get_order()->get_items()) step.item_ids.push_back(item->get_item_id());
      break;
    case MessageType::ITEM_UPDATE:
      step.kind = LedgerStep::Kind::kItem;
      step.order_id = request.get_order_id();
      step.item_id = request.get_item_id();
      step.status = request.get_item_status();
      break;
    default:
      // Whatever is neither a new order nor an item update is recorded as a delivery, so another
      // request type from the Workload would need its own case.
      step.kind = LedgerStep::Kind::kDeliver;
      step.order_id = request.get_order_id();
      break;
  }
  return step;
}

void set_answer_timeout(int fd) {
  // Without a limit a receive from a silent server could block for good, and the writer would no
  // longer look at the stop flag.
  timeval tv{kAnswerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A writer's connection: TCP (Messages only) or HTTP. Throws Exception
// when it cannot be made or fails.
class Link {
 public:
  Link(const SoakControl& control, WriterParams::Transport transport) {
    if (transport == WriterParams::Transport::kTcp) {
      fd_ = connect_and_login(control.endpoint, ClientMode::UPDATER);
      set_answer_timeout(fd_.get());
    } else {
      http_ = std::make_unique<HttpWriter>(control.endpoint.host, control.http_port,
                                           control.endpoint.credentials);
      http_->set_receive_timeout(kAnswerTimeoutSeconds);
    }
  }

  Answer send(const Attempt& attempt) {
    // A set http_ marks the transport. The TCP path dereferences message unchecked, which holds
    // because the attempts without one come from plan_amendment(), and that queues nothing for TCP
    // writers.
    if (http_) return attempt.message ? http_->exchange(*attempt.message) : http_->post(attempt.path, attempt.body);
    send_message(fd_.get(), *attempt.message);
    return answer_of_reply(receive_message(fd_.get()));
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<HttpWriter> http_;
};

// The amendment an order of an HTTP writer gets, drawn when it is created.
enum class Amendment { kNone, kCorrection, kRecall, kVoid };

class Writer {
 public:
  Writer(SoakControl& control, const WriterParams& params, WriterResult& result)
      : control_(control),
        params_(params),
        result_(result),
        workload_(params.seed, params.marker),
        rng_(params.seed ^ 0x9e3779b9u) {}

  void run() {
    if (!connect()) return;
    Pacer pacer(params_.rate);
    while (!control_.stop.load()) {
      control_.gate.wait_while_paused(control_.stop);
      // The gate also opens when stop is set, so the flag is read again before another request
      // goes out.
      if (control_.stop.load()) break;
      pacer.wait();
      // The attempt has already left its queue when it is sent, so a lost one is recorded as
      // unanswered and not sent a second time.
      const Attempt attempt = next_attempt();
      const std::int64_t sent = now_ns();
      Answer answer;
      try {
        ++result_.requests;
        answer = link_->send(attempt);
      } catch (const Exception& e) {
        // Has to come before connect(), which overwrites the link_kills_ that lost() compares
        // with.
        lost(attempt, e.what());
        if (!connect()) return;
        continue;
      }
      result_.round_trips.add(now_ns() - sent);
      if (answer.accepted)
        taken(attempt, answer);
      else
        refused(attempt, answer);
    }
  }

 private:
  bool http() const { return params_.transport == WriterParams::Transport::kHttp; }

  void fault(const std::string& text) {
    // Only the first kFaultsKept texts are stored, so a long run of failures does not grow the
    // list; fault_count still counts them all.
    if (result_.faults.size() < kFaultsKept)
      result_.faults.push_back((http() ? "HTTP writer " : "updater ") + std::to_string(params_.index) + ": " + text);
    ++result_.fault_count;
  }

  // Connects, retrying while the server is away; false when stopped or
  // when it did not come back in time (a fault).
  bool connect() {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(params_.reconnect_seconds * 1e9);
    std::string last;
    // The old connection is closed before a new one is tried. If none is made link_ stays null,
    // and run() returns without using it.
    link_.reset();
    while (!control_.stop.load()) {
      // Read before connecting, not after: a kill completed in between would otherwise be counted
      // as older than this link, and the loss it caused would be reported as a fault.
      const int kills = control_.kills_done.load();
      try {
        link_ = std::make_unique<Link>(control_, params_.transport);
        link_kills_ = kills;
        return true;
      } catch (const Exception& e) {
        last = e.what();
      }
      // Checked after a failed try, so at least one try is made however short the allowance,
      // unless stop is already set.
      if (now_ns() > deadline) {
        fault("no connection for " + std::to_string(params_.reconnect_seconds) + " s: " + last);
        return false;
      }
      std::this_thread::sleep_for(kReconnectPause);
    }
    return false;
  }

  Attempt next_attempt() {
    // Follow-ups go first: a corrected item must be back at its status before the Workload's next
    // step builds on it.
    if (!extra_.empty()) {
      Attempt a = std::move(extra_.front());
      extra_.pop_front();
      return a;
    }
    Attempt a;
    a.workload_step = true;
    const Message& request = workload_.next_request();
    a.step = step_of(request);
    a.message = http() && request.get_type() == MessageType::ORDER_NEW ? dressed(request) : request;
    return a;
  }

  // A new order as a point-of-sale sends it: some of its items renamed with
  // notes and a station, and the order's details. The item ids stay, so the
  // Workload's steps still apply.
  Message dressed(const Message& request) {
    if (!chance(params_.details_share)) return request;
    const auto& plain = *request.get_order();
    // Builds a separate order rather than changing the one inside the Workload's request.
    auto order = std::make_shared<Order>(plain.get_order_id(), plain.get_status());
    for (const auto& item : plain.get_items()) {
      const bool renamed = chance(0.5);
      auto copy = std::make_shared<Item>(plain.get_order_id(), item->get_item_id(), item->get_status(),
                                         renamed ? pick(kPosMenu) : item->get_description(),
                                         item->get_quantity());
      if (renamed) {
        std::vector<std::string> notes;
        // Gives zero, one or two notes, and the same note may be drawn twice.
        for (int n = pick_index(3); n > 0; --n) notes.emplace_back(pick(kNotes));
        copy->set_notes(notes);
        copy->set_station(pick(kStations));
      }
      order->add_item(copy);
    }
    OrderDetails details;
    details.customer = chance(0.5) ? "Zoë" : "";
    details.table = chance(0.5) ? std::to_string(1 + pick_index(30)) : "";
    details.type = chance(0.5) ? OrderType::DINE_IN : OrderType::TAKEOUT;
    details.source = "pos-" + std::to_string(params_.index);
    details.note = chance(0.3) ? "birthday: bring the cake last" : "";
    details.priority = chance(0.2) ? Priority::RUSH : Priority::NORMAL;
    order->set_details(details);
    return Message(MessageType::ORDER_NEW, order);
  }

  void taken(const Attempt& attempt, const Answer& answer) {
    LedgerStep step = attempt.step;
    if (step.kind == LedgerStep::Kind::kCreate) step.order_id = answer.created_id;
    result_.ledger.acknowledged(step);
    ++result_.acknowledged;
    count_amendment(step.kind);
    // Follow-ups end here: the Workload did not ask for them, and a repeated step must not count
    // towards amend_at_ or set off a further amendment.
    if (!attempt.workload_step) return;
    std::vector<DisplayKey> caused;
    workload_.take_answer(answer, caused);
    plan_amendment(step);
  }

  void count_amendment(LedgerStep::Kind kind) {
    if (kind == LedgerStep::Kind::kCorrection) ++result_.corrections;
    if (kind == LedgerStep::Kind::kRecall) ++result_.recalls;
    if (kind == LedgerStep::Kind::kVoid) ++result_.voids;
  }

  // After an acknowledged step of the Workload, an amended order gets its
  // amendment: a correction of a random item step (and the step again), a
  // void at a random step, or a recall once delivered (and the delivery
  // again).
  void plan_amendment(const LedgerStep& step) {
    if (!http()) return;
    if (step.kind == LedgerStep::Kind::kCreate) {
      // A recall is still set after its order was delivered, so the previous order's choice is
      // cleared before drawing anew.
      amendment_ = Amendment::kNone;
      steps_done_ = 0;
      if (chance(params_.amend_share)) {
        // Relies on the order of the enum: 1 to 3 are the correction, the recall and the void,
        // with kNone at 0.
        amendment_ = static_cast<Amendment>(1 + pick_index(3));
        // Each item takes two steps, to IN_PROGRESS and to DONE, so an order of 3 items has steps
        // 0 to 5 to choose from.
        amend_at_ = pick_index(2 * static_cast<int>(step.item_ids.size()));
      }
      return;
    }
    if (step.kind == LedgerStep::Kind::kItem) {
      if (steps_done_++ != amend_at_) return;
      if (amendment_ == Amendment::kCorrection) {
        // One status back from the step just acknowledged. After a step to DONE the item goes to
        // IN_PROGRESS and then to DONE again, which is where the Workload believes it is.
        const ItemStatus back = step.status == ItemStatus::DONE ? ItemStatus::IN_PROGRESS : ItemStatus::NEW;
        extra_.push_back(correction(step, back));
        Attempt again;
        again.step = step;
        again.message = Message(MessageType::ITEM_UPDATE, step.order_id, step.item_id, step.status);
        extra_.push_back(again);
      } else if (amendment_ == Amendment::kVoid) {
        Attempt v;
        v.step.kind = LedgerStep::Kind::kVoid;
        v.step.order_id = step.order_id;
        v.path = "/api/orders/" + std::to_string(step.order_id) + "/void";
        v.body = R"({"reason":"soak: rung in twice"})";
        extra_.push_back(v);
        // The void is queued and goes out next; the Workload must not ask for more steps of that
        // order after it.
        workload_.abandon();
      }
      return;
    }
    if (step.kind == LedgerStep::Kind::kDeliver && amendment_ == Amendment::kRecall) {
      Attempt r;
      r.step.kind = LedgerStep::Kind::kRecall;
      r.step.order_id = step.order_id;
      r.path = "/api/orders/" + std::to_string(step.order_id) + "/recall";
      r.body = "{}";
      extra_.push_back(r);
      Attempt again;
      again.step = step;
      again.message = Message(MessageType::ORDER_UPDATE, step.order_id, OrderStatus::DELIVERED);
      extra_.push_back(again);
    }
  }

  static Attempt correction(const LedgerStep& forward, ItemStatus back) {
    Attempt c;
    c.step = forward;
    c.step.kind = LedgerStep::Kind::kCorrection;
    c.step.status = back;
    c.path = "/api/orders/" + std::to_string(forward.order_id) + "/items/" +
             std::to_string(forward.item_id) + "/status";
    c.body = nlohmann::json{{"status", to_string(back)}, {"correction", true}}.dump();
    return c;
  }

  void refused(const Attempt& attempt, const Answer& answer) {
    ++result_.refused;
    fault("refused the " + step_text(attempt.step) + ": " + answer.text);
    // The order's later steps would build on a change the server did not make.
    drop_order();
  }

  // The answer never came: the order may or may not have changed, so it is
  // left as it is; the Ledger keeps both states.
  void lost(const Attempt& attempt, const std::string& why) {
    result_.ledger.unanswered(attempt.step);
    drop_order();
    // With link_kills_ at 1, a loss once kills_begun is 2 belongs to the second kill; while it is
    // still 1, the loss is a fault.
    if (control_.kills_begun.load() > link_kills_)
      ++result_.lost_to_kill;
    else
      fault("connection lost: " + why);
    ++result_.reconnects;
  }

  void drop_order() {
    extra_.clear();
    workload_.abandon();
    amendment_ = Amendment::kNone;
  }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Draws from 0 to n - 1, so n must be at least 1.
  int pick_index(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <std::size_t N>
  std::string pick(const char* const (&list)[N]) {
    return list[pick_index(static_cast<int>(N))];
  }

  SoakControl& control_;
  const WriterParams& params_;
  WriterResult& result_;
  Workload workload_;
  // Seeded differently from the Workload, so that the two do not start from the same seed.
  std::mt19937 rng_;
  std::unique_ptr<Link> link_;
  int link_kills_ = 0;
  std::deque<Attempt> extra_;
  Amendment amendment_ = Amendment::kNone;
  int amend_at_ = 0;
  int steps_done_ = 0;
};

}  // namespace

void PauseGate::pause() {
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = true;
}

void PauseGate::resume() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    paused_ = false;
  }
  changed_.notify_all();
}

void PauseGate::wait_while_paused(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!paused_) return;
  // Counted under the lock, then announced, because wait_paused() sleeps on the same condition
  // variable until enough writers are here.
  ++waiting_;
  changed_.notify_all();
  // The stop flag comes without a notification: it is looked at now and then.
  while (paused_ && !stop.load()) changed_.wait_for(guard, std::chrono::milliseconds(100));
  --waiting_;
}

bool PauseGate::wait_paused(std::size_t writers, double timeout_seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  // A writer counts only once it reaches the gate, so one still awaiting an answer or reconnecting
  // delays this, and one whose run has ended is not counted.
  return changed_.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                           [&] { return waiting_ >= writers; });
}

// The writer keeps references to all three arguments and fills result without a lock, so result is
// to be read after this returns.
void run_writer(SoakControl& control, const WriterParams& params, WriterResult& result) {
  Writer(control, params, result).run();
}
