#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/status.h"

// What the writers of a soak were told: every change the server
// acknowledged, order by order, so that the server's final state and its
// store can be held against it after a kill and a restart. One Ledger per
// writer thread, merged at the end; plain values, not thread-safe.

enum class OrderFate { kOpen, kDelivered, kVoided };

// An order as the acknowledged changes left it.
struct OrderState {
  OrderFate fate = OrderFate::kOpen;
  std::vector<std::pair<int, ItemStatus>> items;  // item id and status, in the order's order

  // The server's rule: NEW while every item is NEW, DONE once every item is
  // DONE, IN_PROGRESS between (corrections follow it backwards too).
  OrderStatus status() const;
  // "open IN_PROGRESS [10:DONE 11:NEW]", "delivered", "voided", for reports.
  std::string text() const;
  bool operator==(const OrderState& other) const;
  bool operator!=(const OrderState& other) const { return !(*this == other); }
};

// A change a writer asked for.
struct LedgerStep {
  enum class Kind { kCreate, kItem, kCorrection, kDeliver, kRecall, kVoid };
  Kind kind = Kind::kCreate;
  int order_id = 0;                          // for kCreate: the id the answer gave
  int item_id = 0;                           // kItem, kCorrection
  ItemStatus status = ItemStatus::INVALID;   // kItem, kCorrection: the status asked for
  std::vector<int> item_ids;                 // kCreate
};

// "item step of order 1004 item 10 to DONE", for reports.
std::string step_text(const LedgerStep& step);

class Ledger {
 public:
  struct Entry {
    OrderState acknowledged;
    // Set when the order's last change went unanswered (the connection
    // broke): the state had the server made it. The writer leaves such an
    // order alone from then on.
    std::optional<OrderState> if_made;
  };

  // The server acknowledged step. A step that does not follow from what was
  // acknowledged before (a second create of an id, a change of an order
  // never created, a status that is not the next or the previous one, a
  // delivery of an order not DONE) is applied as the server's word and
  // noted among problems(): the server's state was not what it had said.
  void acknowledged(const LedgerStep& step);
  // step's answer never came. A create's id is not known: it is counted.
  void unanswered(const LedgerStep& step);
  // Takes in another writer's ledger; an id in both is noted as a problem.
  void merge(const Ledger& other);

  const std::map<int, Entry>& orders() const { return orders_; }
  std::size_t changes() const { return changes_; }
  std::size_t unanswered_creates() const { return unanswered_creates_; }
  // The first few problems in words, and how many there were.
  const std::vector<std::string>& problems() const { return problems_; }
  std::size_t problem_count() const { return problem_count_; }

 private:
  void note(std::string problem);

  std::map<int, Entry> orders_;
  std::size_t changes_ = 0;
  std::size_t unanswered_creates_ = 0;
  std::vector<std::string> problems_;
  std::size_t problem_count_ = 0;
};

// An order as the store keeps it: its fate, its items and, open, its status.
struct StoredOrder {
  OrderState state;
  OrderStatus status = OrderStatus::INVALID;
};
using StoredOrders = std::map<int, StoredOrder>;

struct LedgerCheck {
  std::size_t orders = 0;     // acknowledged orders held against the store
  std::size_t changes = 0;    // acknowledged changes in all
  std::size_t in_doubt = 0;   // orders whose last change went unanswered
  std::size_t lost = 0;       // orders whose stored state is not the acknowledged one
  std::size_t unknown = 0;    // stored orders that no writer knows, beyond the unanswered creates
  std::size_t unfollowed = 0; // acknowledged steps that did not follow (Ledger::problems)
  std::vector<std::string> problems;  // the first few, in words

  bool clean() const { return lost + unknown + unfollowed == 0; }
};

// Every acknowledged order against the store's: the acknowledged state (or,
// in doubt, the state had the unanswered change been made) with the open
// order's status following its items. Orders the store has that no writer
// acknowledged may number up to ledger.unanswered_creates().
LedgerCheck check_ledger(const Ledger& ledger, const StoredOrders& stored);
