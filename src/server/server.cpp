#include "server/server.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/socket.h"
#include "server/diagnostic.h"
#include "wire/codec.h"
#include "wire/enum_text.h"
#include "wire/order_text.h"

namespace {

// How long a stop waits for the writers to go before it ends the displays.
constexpr auto kWritersEndFirst = std::chrono::seconds(1);

OperationResult result(ResultCode code, int order_id, std::string text) {
  return OperationResult{code, order_id, std::move(text)};
}

OperationResult no_such_order(int order_id) {
  return result(ResultCode::UNKNOWN_ORDER, order_id, "No order with id " + std::to_string(order_id));
}

// Characters of value in decimal, as the codec writes it.
std::size_t decimal_width(long long value) {
  std::size_t width = value < 0 ? 2 : 1;
  for (unsigned long long rest = value < 0 ? -static_cast<unsigned long long>(value) : value;
       rest >= 10; rest /= 10) {
    ++width;
  }
  return width;
}

// Length of the longest DISP_ORDER line order can have once it carries id:
// its statuses grow as it advances ("NEW" to "IN_PROGRESS"), and a snapshot
// taken then must still fit one frame. An item counts as IN_PROGRESS until
// it is DONE; the order as the longer of its own status and IN_PROGRESS.
// Counted field by field, so the check costs no copy and no encoding.
std::size_t longest_disp_order_length(const Order& order, int id) {
  const std::size_t id_width = decimal_width(id);
  const std::size_t in_progress = to_string(ItemStatus::IN_PROGRESS).size();
  std::size_t length = to_string(MessageType::DISP_ORDER).size() + 1 + id_width + 1 +
                       std::max(to_string(order.get_status()).size(), in_progress) + 1;
  for (const auto& item : order.get_items()) {
    const ItemStatus status = item->get_status();
    const std::size_t status_width =
        status == ItemStatus::NEW ? in_progress : to_string(status).size();
    length += id_width + 1 + decimal_width(item->get_item_id()) + 1 + status_width + 1 +
              display_description_size(*item) + 1 + decimal_width(item->get_quantity());
  }
  return length + (order.num_items() > 0 ? order.num_items() - 1 : 0);  // the ';' between items
}

// An order enters the table at `at`: it and every item reached the status
// they arrive with then (a status sent as IN_PROGRESS or DONE counts as
// reached at creation, and so do the statuses before it).
void stamp_new_order(Order& order, Timestamp at) {
  for (int s = static_cast<int>(OrderStatus::NEW); s <= static_cast<int>(order.get_status()); ++s) {
    order.set_reached_at(static_cast<OrderStatus>(s), at);
  }
  for (const auto& item : order.get_items()) {
    item->set_order_id(order.get_order_id());
    for (int s = static_cast<int>(ItemStatus::NEW); s <= static_cast<int>(item->get_status()); ++s) {
      item->set_reached_at(static_cast<ItemStatus>(s), at);
    }
  }
}

bool has_repeated_item_id(const Order& order, int& repeated) {
  std::unordered_set<int> seen;
  for (int i = 0; i < order.num_items(); ++i) {
    const int id = order.get_item(i)->get_item_id();
    if (!seen.insert(id).second) {
      repeated = id;
      return true;
    }
  }
  return false;
}

// A failed accept that a short pause may cure: descriptors or memory ran
// out, and retrying at once would only spin.
bool resources_exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

namespace {

// Password checks at once: one fewer than the cores unless set, so that a
// storm of logins leaves a core to the registry's updaters.
LoginLimits::Settings login_check_settings(const ServerLimits& limits) {
  LoginLimits::Settings settings;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  settings.verifications =
      limits.login_checks > 0 ? limits.login_checks : std::max<std::size_t>(1, cores - 1);
  return settings;
}

}  // namespace

Server::Server(const CredentialTable& credentials_table, int first_id)
    : first_order_id(first_id),
      next_order_id(first_id),
      credentials(std::make_shared<const CredentialTable>(credentials_table)),
      verified_logins(std::make_shared<VerifiedLogins>()),
      routes(std::make_shared<const Routes>(kDefaultStation)),
      login_limits(std::make_unique<LoginLimits>(login_check_settings(limits))) {
  assert(first_id > 0);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw IOException(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  }
  stop_read.reset(ends[0]);
  stop_write.reset(ends[1]);
}

void Server::register_client(Session* client, const std::string& user,
                             const std::string& account_entry, Subscriber* display) {
  std::vector<std::shared_ptr<Wakeable>> due;
  {
    std::lock_guard<std::mutex> guard(lock);
    const SessionAccount account{user, account_entry};
    const auto found = connections.find(client);
    if (found != connections.end()) found->second = account;
    if (ending || !account_unchanged(account)) {
      clients.emplace(client, nullptr);
      client->end_soon(ending ? ending_reason : "account changed");
      return;
    }
    clients.emplace(client, display);
    if (display != nullptr) due = subscribe_locked(display);
  }
  WakeChain::wake_all(std::move(due));
}

std::shared_ptr<const Board> Server::board_locked() {
  if (!board_cache || board_cache->last_sequence() != last_sequence) {
    Snapshot now;
    now.last_sequence = last_sequence;
    now.orders.reserve(orders.size());
    for (const auto& entry : orders) now.orders.push_back(entry.second);
    board_cache = std::make_shared<const Board>(std::move(now));
  }
  return board_cache;
}

std::shared_ptr<const Board> Server::board() {
  std::lock_guard<std::mutex> guard(lock);
  return board_locked();
}

Snapshot Server::snapshot() {
  return board()->snapshot();
}

std::shared_ptr<const Order> Server::open_order(int order_id) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = orders.find(order_id);
  if (found == orders.end()) return nullptr;
  return found->second;
}

std::vector<std::shared_ptr<Wakeable>> Server::subscribe_locked(Subscriber* subscriber) {
  return fan_out.subscribe(subscriber, board_locked());
}

void Server::subscribe(Subscriber* subscriber) {
  std::vector<std::shared_ptr<Wakeable>> due;
  {
    std::lock_guard<std::mutex> guard(lock);
    due = subscribe_locked(subscriber);
  }
  WakeChain::wake_all(std::move(due));
}

void Server::unsubscribe(Subscriber* subscriber) {
  std::lock_guard<std::mutex> guard(lock);
  fan_out.unsubscribe(subscriber);
}

void Server::unregister_client(Session* client) {
  std::lock_guard<std::mutex> guard(lock);
  if (connections.erase(client) != 0) connections_changed.notify_all();
  const auto found = clients.find(client);
  if (found == clients.end()) return;
  if (found->second != nullptr) fan_out.unsubscribe(found->second);
  clients.erase(found);
}

std::size_t Server::num_clients() {
  std::lock_guard<std::mutex> guard(lock);
  return clients.size();
}

std::optional<OperationResult> Server::refusal_of_new_order(const Order& order) const {
  if (order.get_order_id() != 1) {
    return result(ResultCode::REFUSED, 0, "order id of new order must be 1");
  }
  int repeated = 0;
  // Every update addresses the first item with an id, so a repeated one
  // could never advance and the order never finish.
  if (has_repeated_item_id(order, repeated)) {
    return result(ResultCode::REFUSED, 0, "duplicate item id " + std::to_string(repeated));
  }
  // No item could move, so the status could never become DONE.
  if (order.lowest_item_status() == ItemStatus::DONE && order.get_status() != OrderStatus::DONE) {
    return result(ResultCode::REFUSED, 0, "order with every item DONE must have status DONE");
  }
  if (next_order_id > INT_MAX) return result(ResultCode::NO_IDS_LEFT, 0, "no order ids left");
  return std::nullopt;
}

void Server::restore(StoredState state) {
  std::lock_guard<std::mutex> guard(lock);
  assert(clients.empty());
  for (auto& order : state.open_orders) {
    route_items(*order);
    const int id = order->get_order_id();
    orders[id] = std::move(order);
  }
  next_order_id = std::max(next_order_id, state.next_order_id);
  last_sequence = state.last_sequence;
  for (auto& order : state.recently_closed) keep_closed(std::move(order));
  fan_out.restart_after(last_sequence);
  board_cache.reset();
}

void Server::set_durability(Durability* store) {
  std::lock_guard<std::mutex> guard(lock);
  durability = store;
}

template <typename Operation>
OperationResult Server::durably(Operation operation) {
  OperationResult outcome;
  std::uint64_t seen = 0;
  Durability* store = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    outcome = operation();
    // Also a refusal depends on the state it saw (an order not yet stored
    // as delivered, say), so it waits for that state as well.
    seen = last_sequence;
    store = durability;
    if (store != nullptr) store->seal(seen);
  }
  if (store != nullptr) store->wait_durable(seen);
  // Committed: the subscribers may hear of it, once the reply is out when
  // the caller holds a ReleaseAfterReply, else now.
  ReleaseAfterReply::release(fan_out, seen);
  return outcome;
}

OperationResult Server::create_order(const std::shared_ptr<Order>& order) {
  return durably([&] { return create_order_locked(order); });
}

OperationResult Server::update_item(int order_id, int item_id, ItemStatus status) {
  return durably([&] { return update_item_locked(order_id, item_id, status); });
}

OperationResult Server::update_order(int order_id, OrderStatus status) {
  return durably([&] { return update_order_locked(order_id, status); });
}

OperationResult Server::correct_item(int order_id, int item_id, ItemStatus status,
                                     const StaffActor& by) {
  const OperationResult outcome =
      durably([&] { return correct_item_locked(order_id, item_id, status, by.account); });
  audit(outcome, Amendment::Kind::CORRECTION,
        "order " + std::to_string(order_id) + " item " + std::to_string(item_id) + " to " +
            to_string(status),
        by);
  return outcome;
}

OperationResult Server::recall_order(int order_id, const StaffActor& by) {
  const OperationResult outcome = durably([&] { return recall_order_locked(order_id, by.account); });
  audit(outcome, Amendment::Kind::RECALL, "order " + std::to_string(order_id), by);
  return outcome;
}

OperationResult Server::void_order(int order_id, const std::string& reason, const StaffActor& by) {
  const OperationResult outcome =
      durably([&] { return void_order_locked(order_id, reason, by.account); });
  audit(outcome, Amendment::Kind::VOID, "order " + std::to_string(order_id), by, reason);
  return outcome;
}

void Server::audit(const OperationResult& outcome, Amendment::Kind kind, const std::string& subject,
                   const StaffActor& by, const std::string& reason) {
  // Only what was carried out: a refusal changed nothing.
  if (outcome.code != ResultCode::OK) return;
  write_log_line(amendment_audit_line(kind, subject, by, reason));
}

std::vector<ClosedOrder> Server::recent_deliveries() {
  std::lock_guard<std::mutex> guard(lock);
  forget_old_closed(now_timestamp());
  std::vector<ClosedOrder> recent;
  for (auto it = closed_orders.rbegin(); it != closed_orders.rend() && recent.size() < kRecentDeliveriesListed;
       ++it) {
    if (!it->voided) recent.push_back(*it);
  }
  return recent;
}

OperationResult Server::create_order_locked(const std::shared_ptr<Order>& order) {
  if (auto refusal = refusal_of_new_order(*order)) return std::move(*refusal);
  const int id = static_cast<int>(next_order_id);
  // Its DISP_ORDER must reach every display, now and in every snapshot.
  if (longest_disp_order_length(*order, id) > kMaxFrameData) {
    return result(ResultCode::ORDER_TOO_LARGE, 0, "order too large");
  }
  ++next_order_id;
  const Timestamp now = now_timestamp();
  order->set_order_id(id);
  route_items(*order);
  stamp_new_order(*order, now);
  orders.emplace(id, order);
  broadcast(Message(MessageType::DISP_ORDER, order), now);
  return result(ResultCode::CREATED, id, "Created order id " + std::to_string(id));
}

OperationResult Server::update_item_locked(int order_id, int item_id, ItemStatus status) {
  const auto found = orders.find(order_id);
  if (found == orders.end()) return no_such_order(order_id);
  // A new version: boards taken before keep the one they hold.
  const auto next = std::make_shared<Order>(*found->second);
  Order& order = *next;
  const ItemStatus high_before = order.highest_item_status();
  const ItemStatus low_before = order.lowest_item_status();
  const std::shared_ptr<Item> item = order.find_item(item_id);
  if (!item) {
    return result(ResultCode::UNKNOWN_ITEM, order_id, "No item with item id " + std::to_string(item_id));
  }
  if (static_cast<int>(status) != static_cast<int>(item->get_status()) + 1) {
    return result(ResultCode::STEP_NOT_ALLOWED, order_id,
                  "Invalid item status update from " + to_string(item->get_status()) + " to " +
                      to_string(status));
  }
  const Timestamp now = now_timestamp();
  found->second = next;
  item->set_status(status);
  item->set_reached_at(status, now);
  broadcast(Message(MessageType::DISP_ITEM_UPDATE, order_id, item_id, status), now);
  const ItemStatus high_after = order.highest_item_status();
  const ItemStatus low_after = order.lowest_item_status();
  if (high_before == ItemStatus::NEW && high_after == ItemStatus::IN_PROGRESS) {
    set_order_status(order, OrderStatus::IN_PROGRESS, now);
  }
  if (low_before == ItemStatus::IN_PROGRESS && low_after == ItemStatus::DONE) {
    set_order_status(order, OrderStatus::DONE, now);
  }
  return result(ResultCode::OK, order_id, "successful item update");
}

OperationResult Server::update_order_locked(int order_id, OrderStatus status) {
  const auto found = orders.find(order_id);
  if (found == orders.end()) return no_such_order(order_id);
  const OrderStatus current = found->second->get_status();
  if (current != OrderStatus::DONE || status != OrderStatus::DELIVERED) {
    return result(ResultCode::STEP_NOT_ALLOWED, order_id,
                  "Invalid order status update from " + to_string(current) + " to " +
                      to_string(status));
  }
  const Timestamp now = now_timestamp();
  broadcast(Message(MessageType::DISP_ORDER_UPDATE, order_id, OrderStatus::DELIVERED), now);
  // Out of the table, nobody changes it any more: it is kept as it is.
  keep_closed(ClosedOrder{found->second, now, false});
  orders.erase(found);
  return result(ResultCode::OK, order_id, "Order " + std::to_string(order_id) + " delivered");
}

void Server::replace_routes(std::shared_ptr<const Routes> table) {
  std::lock_guard<std::mutex> guard(lock);
  routes = std::move(table);
}

void Server::route_items(Order& order) const {
  for (const auto& item : order.get_items()) {
    if (item->get_station().empty()) item->set_station(routes->station_for(item->get_description_ref()));
  }
}

OperationResult Server::correct_item_locked(int order_id, int item_id, ItemStatus status,
                                            const std::string& account) {
  const auto found = orders.find(order_id);
  if (found == orders.end()) return no_such_order(order_id);
  // A new version: boards taken before keep the one they hold.
  const auto next = std::make_shared<Order>(*found->second);
  Order& order = *next;
  const std::shared_ptr<Item> item = order.find_item(item_id);
  if (!item) {
    return result(ResultCode::UNKNOWN_ITEM, order_id, "No item with item id " + std::to_string(item_id));
  }
  // One step back, the undo of one bump: two undos take two steps.
  if (static_cast<int>(status) != static_cast<int>(item->get_status()) - 1) {
    return result(ResultCode::STEP_NOT_ALLOWED, order_id,
                  "Invalid item correction from " + to_string(item->get_status()) + " to " +
                      to_string(status));
  }
  const auto amendment =
      std::make_shared<const Amendment>(Amendment{Amendment::Kind::CORRECTION, account, ""});
  const ItemStatus high_before = order.highest_item_status();
  const ItemStatus low_before = order.lowest_item_status();
  const Timestamp now = now_timestamp();
  found->second = next;
  item->take_back_to(status);
  broadcast(Message(MessageType::DISP_ITEM_UPDATE, order_id, item_id, status), now, amendment);
  const ItemStatus high_after = order.highest_item_status();
  const ItemStatus low_after = order.lowest_item_status();
  // The forward rules backwards, and only where the forward rule had set
  // the status being taken back (an order sent with another status keeps
  // it, as the forward rules would not have changed it either).
  if (low_before == ItemStatus::DONE && low_after != ItemStatus::DONE &&
      order.get_status() == OrderStatus::DONE) {
    take_order_back(order, OrderStatus::IN_PROGRESS, now, amendment);
  }
  if (high_before != ItemStatus::NEW && high_after == ItemStatus::NEW &&
      order.get_status() == OrderStatus::IN_PROGRESS) {
    take_order_back(order, OrderStatus::NEW, now, amendment);
  }
  return result(ResultCode::OK, order_id, "successful item correction");
}

OperationResult Server::recall_order_locked(int order_id, const std::string& account) {
  const std::string id = std::to_string(order_id);
  if (orders.count(order_id) != 0) {
    return result(ResultCode::NOT_RECALLABLE, order_id, "Order " + id + " is on the board");
  }
  const Timestamp now = now_timestamp();
  forget_old_closed(now);
  const auto found = find_closed(order_id);
  if (found == closed_orders.end()) {
    if (order_id < first_order_id || order_id >= next_order_id) return no_such_order(order_id);
    return result(ResultCode::NOT_RECALLABLE, order_id,
                  "Order " + id + " was not delivered in the last hour");
  }
  if (found->voided) {
    return result(ResultCode::NOT_RECALLABLE, order_id, "Order " + id + " was voided");
  }
  // A copy of its own: the kept one may still be read by whoever created
  // or delivered it.
  auto order = std::make_shared<Order>(*found->order);
  // An item stored before stations were has none yet, as at a restart.
  route_items(*order);
  closed_orders.erase(found);
  orders.emplace(order_id, order);
  broadcast(Message(MessageType::DISP_ORDER, order), now,
            std::make_shared<const Amendment>(Amendment{Amendment::Kind::RECALL, account, ""}));
  return result(ResultCode::OK, order_id, "Order " + id + " recalled");
}

OperationResult Server::void_order_locked(int order_id, const std::string& reason,
                                          const std::string& account) {
  const std::string id = std::to_string(order_id);
  const auto found = orders.find(order_id);
  if (found == orders.end()) {
    forget_old_closed(now_timestamp());
    const auto voided = find_closed(order_id);
    if (voided != closed_orders.end() && voided->voided) {
      return result(ResultCode::ALREADY_VOIDED, order_id, "Order " + id + " was voided already");
    }
    return no_such_order(order_id);
  }
  const Timestamp now = now_timestamp();
  // The protocol's one way to take an order off a display's board.
  broadcast(Message(MessageType::DISP_ORDER_UPDATE, order_id, OrderStatus::DELIVERED), now,
            std::make_shared<const Amendment>(Amendment{Amendment::Kind::VOID, account, reason}));
  keep_closed(ClosedOrder{found->second, now, true});
  orders.erase(found);
  return result(ResultCode::OK, order_id, "Order " + id + " voided");
}

void Server::keep_closed(ClosedOrder order) {
  closed_orders.push_back(std::move(order));
  while (closed_orders.size() > kClosedOrdersKept) closed_orders.pop_front();
  forget_old_closed(now_timestamp());
}

void Server::forget_old_closed(Timestamp now) {
  while (!closed_orders.empty() && closed_orders.front().closed_at < now - kRecallWindowMs) closed_orders.pop_front();
}

std::deque<ClosedOrder>::iterator Server::find_closed(int order_id) {
  // Newest first: an order recalled and delivered again is kept once, but
  // the latest entry is the one that counts.
  for (auto it = closed_orders.end(); it != closed_orders.begin();) {
    --it;
    if (it->order->get_order_id() == order_id) return it;
  }
  return closed_orders.end();
}

void Server::set_order_status(Order& order, OrderStatus status, Timestamp at) {
  order.set_status(status);
  order.set_reached_at(status, at);
  broadcast(Message(MessageType::DISP_ORDER_UPDATE, order.get_order_id(), status), at);
}

void Server::take_order_back(Order& order, OrderStatus status, Timestamp at,
                             const std::shared_ptr<const Amendment>& amendment) {
  order.take_back_to(status);
  broadcast(Message(MessageType::DISP_ORDER_UPDATE, order.get_order_id(), status), at, amendment);
}

void Server::broadcast(const Message& message, Timestamp at,
                       std::shared_ptr<const Amendment> amendment) {
  // One deep copy for all: no receiver touches the table's own order.
  auto shared = std::make_shared<const Message>(message);
  // Framed once for every display; each queue holds the same frame.
  std::string line;
  Wire::encode(*shared, line);
  Change change{++last_sequence, at, std::move(shared), std::move(amendment),
                std::make_shared<const std::string>(frame_text(line))};
  if (durability != nullptr) durability->record(change);
  fan_out.publish(std::move(change));
}

void Server::set_limits(const ServerLimits& new_limits) {
  limits = new_limits;
  login_limits = std::make_unique<LoginLimits>(login_check_settings(limits));
  connection_limits.set_limits(limits.max_clients, limits.max_pending_per_address);
}

void Server::add_connection(Session* session) {
  std::lock_guard<std::mutex> guard(lock);
  connections.emplace(session, SessionAccount());
  if (ending) session->end_soon(ending_reason);
}

std::shared_ptr<const CredentialTable> Server::get_credentials() const {
  std::lock_guard<std::mutex> guard(credentials_lock);
  return credentials;
}

Server::LoginAccounts Server::get_login_accounts() const {
  std::lock_guard<std::mutex> guard(credentials_lock);
  return LoginAccounts{credentials, verified_logins};
}

bool Server::account_unchanged(const SessionAccount& account) const {
  std::lock_guard<std::mutex> guard(credentials_lock);
  return credentials->entry_of(account.user) == account.entry;
}

Server::ClosedSessions Server::replace_credentials(std::shared_ptr<const CredentialTable> table) {
  std::lock_guard<std::mutex> guard(lock);
  {
    std::lock_guard<std::mutex> swap_guard(credentials_lock);
    credentials = std::move(table);
    // What the old table verified proves nothing about the new one.
    verified_logins = std::make_shared<VerifiedLogins>();
  }
  ClosedSessions closed;
  for (auto& [session, account] : connections) {
    if (account.user.empty() || account_unchanged(account)) continue;
    // Once only: the session stays listed until its thread has ended.
    account = SessionAccount();
    const auto client = clients.find(session);
    if (client != clients.end()) {
      ++(client->second != nullptr ? closed.displays : closed.updaters);
      end_client(session, "account changed");
    } else {
      ++closed.others;
      session->end_soon("account changed");
    }
  }
  return closed;
}

void Server::end_client(Session* client, const std::string& reason) {
  // The display leaves the feed (again, harmlessly, at unregister_client).
  const auto found = clients.find(client);
  if (found != clients.end() && found->second != nullptr) fan_out.unsubscribe(found->second);
  client->end_soon(reason);
}

std::size_t Server::end_connections(const std::string& reason) {
  std::unique_lock<std::mutex> guard(lock);
  ending = true;
  ending_reason = reason;
  const std::size_t open = connections.size();
  for (const auto& entry : connections) {
    if (!is_display_locked(entry.first)) entry.first->end_soon(reason);
  }
  // A writer releases its last change to the feed just after its reply:
  // the displays end once the writers have gone (or at the grace's end), so
  // a change a writer was told is made reaches them before the reason.
  connections_changed.wait_for(guard, kWritersEndFirst, [this] {
    for (const auto& entry : connections) {
      if (!is_display_locked(entry.first)) return false;
    }
    return true;
  });
  // A registered display also leaves the feed, so that the reason is the
  // last it hears.
  for (auto& entry : clients) {
    if (entry.second != nullptr) end_client(entry.first, reason);
  }
  return open;
}

bool Server::is_display_locked(Session* connection) const {
  const auto found = clients.find(connection);
  return found != clients.end() && found->second != nullptr;
}

bool Server::wait_for_connections(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock);
  return connections_changed.wait_for(guard, timeout, [this] { return connections.empty(); });
}

void Server::end_connections_now() {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& entry : connections) entry.first->end_now();
}

void Server::request_stop() {
  const char byte = 1;
  // A full pipe already holds a request; nothing more to say.
  (void)::write(stop_write.get(), &byte, 1);
}

void Server::run(int listen_fd, const StartConnection& start) {
  writers.start();
  // Non-blocking, so that a connection gone between poll and accept cannot
  // hold the loop away from a stop request.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  pollfd waits[2] = {{listen_fd, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      write_diagnostic(std::string("poll failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    accept_waiting(listen_fd, start);
  }
}

void Server::accept_waiting(int listen_fd, const StartConnection& start) {
  // Up to a batch per poll: under a flood of connections one poll serves
  // many accepts, and a stop request is still seen soon.
  for (int n = 0; n < 64; ++n) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd, peer_address_of(reinterpret_cast<sockaddr*>(&address), length), start);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (error == EINTR) continue;
    write_diagnostic(std::string("accept failed: ") + std::strerror(error));
    if (resources_exhausted(error)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
}

void Server::admit(int fd, const PeerAddress& peer, const StartConnection& start) {
  UniqueFd socket(fd);
  switch (connection_limits.admit(peer.address)) {
    case ConnectionLimits::Admission::ADMITTED:
      start(socket.release(), peer, ConnectionSlot(connection_limits, peer.address));
      return;
    case ConnectionLimits::Admission::TOO_MANY_CLIENTS:
      // A fresh socket's send buffer is empty: this short write cannot block.
      try {
        std::string line;
        Wire::encode(Message(MessageType::ERROR, "max number of clients reached"), line);
        write_string(line, socket.get());
      } catch (const Exception&) {
        // The peer is gone already; it is refused either way.
      }
      write_diagnostic("refused connection from " + peer.text() + ": max number of clients reached");
      return;
    case ConnectionLimits::Admission::TOO_MANY_PENDING:
      // Closed at once, with no word: a flood from one address costs one
      // accept and one close per connection.
      write_diagnostic("refused connection from " + peer.text() +
                       ": too many connections from that address waiting to log in");
      return;
  }
}
