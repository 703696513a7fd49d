/*
 * Keeps the state each order should have according to the answers writers received, then compares
 * it with what the store holds. Acknowledged steps change an order's expected state; an unanswered
 * one adds a second acceptable state beside it, because the server may or may not have made the
 * change. Ledgers of separate writers are merged before check_ledger counts lost, doubtful and
 * unknown orders. Steps must be recorded in the order they were made, since each is judged against
 * the state left by the one before.
 */
#include "soak_ledger.h"

#include <algorithm>

#include "wire/enum_text.h"

namespace {

// Caps the texts only; the counters go on counting beyond it.
constexpr std::size_t kProblemsKept = 10;

const char* kind_text(LedgerStep::Kind kind) {
  switch (kind) {
    case LedgerStep::Kind::kCreate:
      return "create";
    case LedgerStep::Kind::kItem:
      return "item step";
    case LedgerStep::Kind::kCorrection:
      return "correction";
    case LedgerStep::Kind::kDeliver:
      return "delivery";
    case LedgerStep::Kind::kRecall:
      return "recall";
    case LedgerStep::Kind::kVoid:
      return "void";
  }
  return "?";
}

// Applies a change other than a create to state; returns why it does not
// follow from state ("" when it does). It is applied either way.
std::string apply_change(OrderState& state, const LedgerStep& step) {
  const bool open = state.fate == OrderFate::kOpen;
  switch (step.kind) {
    case LedgerStep::Kind::kItem:
    case LedgerStep::Kind::kCorrection: {
      auto item = std::find_if(state.items.begin(), state.items.end(),
                               [&](const auto& entry) { return entry.first == step.item_id; });
      if (item == state.items.end()) return "no such item";
      // An ordinary step must raise the status value by exactly one and a correction must lower it
      // by one. From value 1, a step to 2 follows and a step to 3 does not, though the item is set
      // to 3 all the same.
      const int by = step.kind == LedgerStep::Kind::kItem ? 1 : -1;
      const bool follows =
          open && static_cast<int>(step.status) == static_cast<int>(item->second) + by;
      const ItemStatus before = item->second;
      item->second = step.status;
      return follows ? "" : "the item was " + to_string(before);
    }
    case LedgerStep::Kind::kDeliver: {
      const bool follows = open && state.status() == OrderStatus::DONE;
      // Taken before fate changes, as text() would otherwise describe the new state.
      const std::string before = state.text();
      state.fate = OrderFate::kDelivered;
      return follows ? "" : "the order was " + before;
    }
    case LedgerStep::Kind::kRecall: {
      const bool follows = state.fate == OrderFate::kDelivered;
      const std::string before = state.text();
      // Delivery left the items alone, so reopening brings the order back with the item statuses
      // it had.
      state.fate = OrderFate::kOpen;
      return follows ? "" : "the order was " + before;
    }
    case LedgerStep::Kind::kVoid: {
      const std::string before = state.text();
      state.fate = OrderFate::kVoided;
      return open ? "" : "the order was " + before;
    }
    case LedgerStep::Kind::kCreate:
      break;
  }
  return "";
}

OrderState created(const LedgerStep& step) {
  OrderState state;
  for (int id : step.item_ids) state.items.emplace_back(id, ItemStatus::NEW);
  return state;
}

}  // namespace

std::string step_text(const LedgerStep& step) {
  std::string text = std::string(kind_text(step.kind)) + " of order " + std::to_string(step.order_id);
  if (step.kind == LedgerStep::Kind::kItem || step.kind == LedgerStep::Kind::kCorrection)
    text += " item " + std::to_string(step.item_id) + " to " + to_string(step.status);
  return text;
}

OrderStatus OrderState::status() const {
  const auto all = [&](ItemStatus s) {
    return std::all_of(items.begin(), items.end(), [s](const auto& e) { return e.second == s; });
  };
  // all_of is true for an empty list, so an order without items counts as NEW. One item DONE and
  // another NEW matches neither test and gives IN_PROGRESS.
  if (all(ItemStatus::NEW)) return OrderStatus::NEW;
  if (all(ItemStatus::DONE)) return OrderStatus::DONE;
  return OrderStatus::IN_PROGRESS;
}

std::string OrderState::text() const {
  if (fate == OrderFate::kDelivered) return "delivered";
  if (fate == OrderFate::kVoided) return "voided";
  std::string text = "open " + to_string(status()) + " [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ' ';
    text += std::to_string(items[i].first) + ":" + to_string(items[i].second);
  }
  return text + "]";
}

bool OrderState::operator==(const OrderState& other) const {
  // A closed order's items no longer matter: the board and the feeds have
  // let it go.
  if (fate != other.fate) return false;
  // Two open orders must have the same items in the same sequence, while two delivered ones are
  // equal whatever their items say.
  return fate != OrderFate::kOpen || items == other.items;
}

void Ledger::note(std::string problem) {
  if (problems_.size() < kProblemsKept) problems_.push_back(std::move(problem));
  ++problem_count_;
}

void Ledger::acknowledged(const LedgerStep& step) {
  ++changes_;
  if (step.kind == LedgerStep::Kind::kCreate) {
    // On a repeated id emplace keeps the first entry, so the state built up so far is not reset.
    if (!orders_.emplace(step.order_id, Entry{created(step), std::nullopt}).second)
      note("order " + std::to_string(step.order_id) + " was created twice");
    return;
  }
  auto it = orders_.find(step.order_id);
  if (it == orders_.end()) {
    note("acknowledged " + step_text(step) + ", an order never created");
    return;
  }
  const std::string why = apply_change(it->second.acknowledged, step);
  if (!why.empty()) note("acknowledged " + step_text(step) + " although " + why);
}

void Ledger::unanswered(const LedgerStep& step) {
  if (step.kind == LedgerStep::Kind::kCreate) {
    // Only counted, with no entry made. check_ledger later allows that many stored orders which
    // the ledger does not know.
    ++unanswered_creates_;
    return;
  }
  auto it = orders_.find(step.order_id);
  if (it == orders_.end()) return;
  // Worked out on a copy, so the acknowledged state stays as the other possible outcome. The
  // reason returned by apply_change is dropped, as nothing was confirmed.
  OrderState made = it->second.acknowledged;
  apply_change(made, step);
  it->second.if_made = made;
}

void Ledger::merge(const Ledger& other) {
  for (const auto& [id, entry] : other.orders_) {
    if (!orders_.emplace(id, entry).second)
      note("order " + std::to_string(id) + " was handed to two writers");
  }
  changes_ += other.changes_;
  unanswered_creates_ += other.unanswered_creates_;
  for (const std::string& p : other.problems_) note(p);
  problem_count_ += other.problem_count_ - other.problems_.size();
}

LedgerCheck check_ledger(const Ledger& ledger, const StoredOrders& stored) {
  LedgerCheck check;
  check.changes = ledger.changes();
  check.unfollowed = ledger.problem_count();
  check.problems = ledger.problems();
  const auto problem = [&](std::string text) {
    // The list starts with the ledger's own problems and shares their limit. When those fill it,
    // later findings appear only in the counters.
    if (check.problems.size() < kProblemsKept) check.problems.push_back(std::move(text));
  };
  for (const auto& [id, entry] : ledger.orders()) {
    ++check.orders;
    if (entry.if_made) ++check.in_doubt;
    auto it = stored.find(id);
    const std::string name = "order " + std::to_string(id);
    if (it == stored.end()) {
      ++check.lost;
      problem(name + ": acknowledged " + entry.acknowledged.text() + ", not in the store");
      continue;
    }
    const StoredOrder& s = it->second;
    const bool as_acknowledged = s.state == entry.acknowledged;
    // For a change without an answer, either outcome is accepted; the order is lost only if the
    // stored state matches neither.
    const bool as_made = entry.if_made && s.state == *entry.if_made;
    if (!as_acknowledged && !as_made) {
      ++check.lost;
      problem(name + ": acknowledged " + entry.acknowledged.text() +
              (entry.if_made ? " (or " + entry.if_made->text() + ")" : "") + ", stored " +
              s.state.text());
    } else if (s.state.fate == OrderFate::kOpen && s.status != s.state.status()) {
      // The items match, but the order's separately stored status disagrees with the one derived
      // from them, for example DONE while an item is still NEW.
      ++check.lost;
      problem(name + ": stored as " + to_string(s.status) + " with items " + s.state.text());
    }
  }
  std::size_t strangers = 0;
  for (const auto& [id, order] : stored) {
    if (!ledger.orders().count(id)) ++strangers;
  }
  // Each unanswered create may explain one stranger. With 2 unanswered, 2 strangers pass, while 3
  // leave 1 unknown.
  if (strangers > ledger.unanswered_creates()) {
    check.unknown = strangers - ledger.unanswered_creates();
    problem(std::to_string(strangers) + " stored orders that no writer knows, " +
            std::to_string(ledger.unanswered_creates()) + " creates unanswered");
  }
  return check;
}
