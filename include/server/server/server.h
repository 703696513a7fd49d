#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io/unique_fd.h"
#include "message.h"
#include "feed/board.h"
#include "feed/change.h"
#include "feed/durability.h"
#include "feed/fan_out.h"
#include "feed/subscriber.h"
#include "model/order.h"
#include "model/status.h"
#include "auth/credentials.h"
#include "auth/login_limits.h"
#include "auth/verified_logins.h"
#include "io/peer_address.h"
#include "server/connection_limits.h"
#include "server/display_writers.h"
#include "server/operation_result.h"
#include "routing/routes.h"
#include "server/server_limits.h"
#include "server/session.h"
#include "server/staff_action.h"

// Deliveries that recent_deliveries lists at most.
constexpr std::size_t kRecentDeliveriesListed = 20;
// Closed orders (delivered or voided) the registry keeps for recalls, the
// newest ones: a delivery older than the window, or beyond this many, can
// no longer be recalled.
constexpr std::size_t kClosedOrdersKept = 1000;

// The state all connection threads share: the open orders, the registered
// clients and the next order id, all guarded by one lock. Every operation
// below takes that lock for its whole run; none does socket I/O under it.
//
// Every change is numbered, encoded once as a display's frame, handed to
// the durability (the store) under the lock, and published to the feed
// (FanOut): its subscribers (TCP displays, web streams, the bridge) get it
// once it is committed and its writer has the reply (see
// ReleaseAfterReply), woken after every lock is gone. The orders in the
// table are versions that are never modified (a change replaces the
// version), so the board a subscriber starts from is a copy of handles
// under the lock, made once per state and encoded outside it (Board).
class Server : public Feed {
 public:
  // The first order gets first_order_id (> 0); ids count up from there to
  // INT_MAX. Logins are checked against a copy of credentials until
  // replace_credentials.
  explicit Server(const CredentialTable& credentials, int first_order_id = 1000);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes over the open orders, the next order id (when above the current
  // one) and the change sequence of a stored history, so ids and sequence
  // numbers go on where they ended; an item stored before stations
  // existed is routed as a new one would be. Call before any client or
  // subscriber is added, after replace_routes.
  void restore(StoredState state);
  // From now on every change is recorded with durability, and every reply
  // waits until durability has stored the changes it reports (and that it
  // has seen); nullptr (the default) answers at once. durability must
  // outlive the Server's use. Call before serving.
  void set_durability(Durability* durability);
  // Whether replies wait for a durability (set_durability).
  bool has_durability() const { return durability != nullptr; }

  // Adds a logged-in connection to the client set. A DISPLAY (display not
  // null: its Subscriber) is also subscribed in the same critical section:
  // it gets the board as it is now, then every later change, without gap
  // or repetition. Once the server is ending its connections, the client is
  // asked to end at once instead. client (and display) must stay valid
  // until unregistered. user and entry are the account the client logged
  // in as and its entry (CredentialTable::entry_of) in the table it was
  // checked against; if the credentials have been replaced since and that
  // entry is gone or changed, the client is asked to end at once instead.
  void register_client(Session* client, const std::string& user, const std::string& account_entry,
                       Subscriber* display = nullptr);
  // Removes the client from the client set, the feed and the connections;
  // nothing happens for what is not there.
  void unregister_client(Session* client);

  // The connections that a stop ends, logged in or not; register_client
  // records a session's account and unregister_client removes it. session
  // must stay valid until then. Thread-safe.
  void add_connection(Session* session);

  // The accounts logins are checked against now (held by the caller for
  // the whole check). Thread-safe.
  std::shared_ptr<const CredentialTable> get_credentials() const;
  // The same table with the logins it has verified: each table has its
  // own VerifiedLogins, made empty with it, so nothing a check against one
  // table proved is recalled under another. Thread-safe.
  struct LoginAccounts {
    std::shared_ptr<const CredentialTable> table;
    std::shared_ptr<VerifiedLogins> verified;
  };
  LoginAccounts get_login_accounts() const;
  // Puts table in their place, then asks every logged-in session whose
  // account is gone or whose entry changed to end ("account changed");
  // returns how many of each kind. Thread-safe.
  struct ClosedSessions {
    std::size_t updaters = 0;
    std::size_t displays = 0;
    std::size_t others = 0;  // sessions of another transport
  };
  ClosedSessions replace_credentials(std::shared_ptr<const CredentialTable> table);

  // The stations new orders are routed by from now on (items whose station
  // the order did not give); until the first call, every item goes to
  // "kitchen". Thread-safe.
  void replace_routes(std::shared_ptr<const Routes> table);

  // Feed: subscriber gets the board as it is now, then every later change
  // (see Subscriber for when). Thread-safe.
  void subscribe(Subscriber* subscriber) override;
  void unsubscribe(Subscriber* subscriber) override;
  // The open orders now, shared by everyone who asks before the next
  // change. Thread-safe.
  std::shared_ptr<const Board> board() override;
  // The open orders now (oldest first). Thread-safe.
  Snapshot snapshot();
  // The open order with that id as it is now, or nullptr when there is
  // none. Thread-safe.
  std::shared_ptr<const Order> open_order(int order_id);

  // Stores the order under the next id (stamped on the order and every
  // item) and announces it to every display: CREATED with that id, text
  // "Created order id N". Each item without a station gets the one the
  // routes give it. The Server keeps the handle itself: the caller must not
  // change the order afterwards. Refused before any id is taken:
  // REFUSED for an order id other than 1, a repeated item id or every item
  // DONE while the order is not; NO_IDS_LEFT; ORDER_TOO_LARGE for a
  // DISP_ORDER line that would not fit a frame.
  OperationResult create_order(const std::shared_ptr<Order>& order);

  // Advances one item by one step and the order's status when a rule fires:
  // OK, or UNKNOWN_ORDER, UNKNOWN_ITEM, STEP_NOT_ALLOWED (not the next step).
  //
  // All three return only once the durability (if set) has stored every
  // change up to the one they made or saw; if it cannot, they throw its
  // DurabilityError instead of returning.
  OperationResult update_item(int order_id, int item_id, ItemStatus status);

  // Delivers a DONE order, which leaves the table: OK, or UNKNOWN_ORDER,
  // STEP_NOT_ALLOWED (not DONE, or not DELIVERED asked for).
  OperationResult update_order(int order_id, OrderStatus status);

  // The staff's operations (the web side's, docs/api.md), each carried
  // out under the lock like the three above and waiting for the store the
  // same way; every change they make carries an Amendment with by's
  // account, and each one carried out writes one audit line
  // (amendment_audit_line) once it is stored.
  //
  // Takes back one step of an item (DONE to IN_PROGRESS, IN_PROGRESS to
  // NEW), and with it the step of the order that the forward rule took: a
  // DONE order whose item is taken back is IN_PROGRESS again, an
  // IN_PROGRESS order whose items are all NEW again is NEW. OK, or
  // UNKNOWN_ORDER, UNKNOWN_ITEM, STEP_NOT_ALLOWED (status is not the one
  // just below the item's).
  OperationResult correct_item(int order_id, int item_id, ItemStatus status, const StaffActor& by);
  // Puts an order delivered within kRecallWindowMs back on the board as it
  // was delivered (DONE, its items and times kept): displays get it as a
  // DISP_ORDER. OK, or UNKNOWN_ORDER (an id never handed out),
  // NOT_RECALLABLE (open, voided, or delivered before the window).
  OperationResult recall_order(int order_id, const StaffActor& by);
  // Takes an open order off the board, whatever its status: displays get
  // DISP_ORDER_UPDATE DELIVERED, listeners see the Amendment with reason.
  // OK, or UNKNOWN_ORDER (not open), ALREADY_VOIDED (voided within the
  // recall window).
  OperationResult void_order(int order_id, const std::string& reason, const StaffActor& by);
  // The last kRecentDeliveriesListed orders delivered within
  // kRecallWindowMs, newest first, as they were delivered. Thread-safe.
  std::vector<ClosedOrder> recent_deliveries();

  // Starts a connection that admit let in: takes ownership of fd, a
  // socket from peer, and of slot, its place in the connection counts.
  using StartConnection =
      std::function<void(int fd, const PeerAddress& peer, ConnectionSlot slot)>;
  // Accepts connections on listen_fd (a listening socket that the caller
  // owns and keeps open until run returns), handing each one let in to
  // start, until request_stop; then returns without closing anything.
  void run(int listen_fd, const StartConnection& start);
  // Makes run return soon, or at once if it has not started. Thread-safe.
  void request_stop();

  // The stop, after run has returned. end_connections asks every
  // connection to end (Session::end_soon with reason; displays get it as
  // their last message and no broadcast after it), and every later login
  // too; the displays only once the other connections have gone or a
  // second has passed, so that they hear the changes those were answered
  // for. Returns how many connections there were. wait_for_connections is true once
  // none is left, false if some remain at the timeout; end_connections_now
  // cuts off whatever is left (Session::end_now). Thread-safe.
  std::size_t end_connections(const std::string& reason);
  bool wait_for_connections(std::chrono::milliseconds timeout);
  void end_connections_now();

  // The threads that write every display's feed. Thread-safe.
  DisplayWriters& display_writers() { return writers; }

  // The bounds on password checks, shared by every way in. Thread-safe.
  LoginLimits& get_login_limits() { return *login_limits; }

  // Replaces the default limits (and the login limits: call it before
  // anything holds get_login_limits()); call before run, from one thread.
  void set_limits(const ServerLimits& new_limits);
  const ServerLimits& get_limits() const { return limits; }

  // The number of registered clients, of both modes (takes the lock).
  std::size_t num_clients();

 private:
  // What a logged-in session depends on; empty before the login.
  struct SessionAccount {
    std::string user;
    std::string entry;
  };
  // Publishes one copy of message, encoded once, as the next change: to
  // the durability at once, to the feed's subscribers once released.
  // Caller holds lock.
  void broadcast(const Message& message, Timestamp at,
                 std::shared_ptr<const Amendment> amendment = nullptr);
  // The board of the current state, made at the first call after a change.
  // Caller holds lock.
  std::shared_ptr<const Board> board_locked();
  // Subscribes under lock, returns what to wake after it.
  std::vector<std::shared_ptr<Wakeable>> subscribe_locked(Subscriber* subscriber);
  // Gives each item of order without a station its routed one. Caller
  // holds lock.
  void route_items(Order& order) const;
  // Sets and stamps an order's status and publishes the change. Caller
  // holds lock.
  void set_order_status(Order& order, OrderStatus status, Timestamp at);
  // Takes an order's status back to status (Order::take_back_to) and
  // publishes the change with amendment. Caller holds lock.
  void take_order_back(Order& order, OrderStatus status, Timestamp at,
                       const std::shared_ptr<const Amendment>& amendment);
  // Keeps a closed order for recalls, dropping what the window or the
  // bound no longer covers. Caller holds lock.
  void keep_closed(ClosedOrder order);
  // Drops the closed orders older than the window. Caller holds lock.
  void forget_old_closed(Timestamp now);
  // The kept closed order with that id, newest first, or closed_orders.end().
  // Caller holds lock.
  std::deque<ClosedOrder>::iterator find_closed(int order_id);
  // Writes the audit line of an amendment carried out.
  static void audit(const OperationResult& outcome, Amendment::Kind kind,
                    const std::string& subject, const StaffActor& by,
                    const std::string& reason = std::string());
  // The refusal of create_order for order, if any. Caller holds lock.
  std::optional<OperationResult> refusal_of_new_order(const Order& order) const;
  // The operations themselves. Caller holds lock.
  OperationResult create_order_locked(const std::shared_ptr<Order>& order);
  OperationResult update_item_locked(int order_id, int item_id, ItemStatus status);
  OperationResult update_order_locked(int order_id, OrderStatus status);
  OperationResult correct_item_locked(int order_id, int item_id, ItemStatus status,
                                      const std::string& account);
  OperationResult recall_order_locked(int order_id, const std::string& account);
  OperationResult void_order_locked(int order_id, const std::string& reason,
                                    const std::string& account);
  // Runs operation under lock, then waits, without it, until what its
  // result depends on is stored.
  template <typename Operation>
  OperationResult durably(Operation operation);
  // Accepts the connections waiting on listen_fd (non-blocking), a batch
  // at most, and admits or refuses each.
  void accept_waiting(int listen_fd, const StartConnection& start);
  // Admits an accepted connection or refuses it (closing fd).
  void admit(int fd, const PeerAddress& peer, const StartConnection& start);
  // Asks a registered client to end: no further change reaches it.
  // Caller holds lock.
  void end_client(Session* client, const std::string& reason);
  // True for a connection registered as a display. Caller holds lock.
  bool is_display_locked(Session* connection) const;
  // True when the account is still the one a session logged in with.
  // Caller holds lock.
  bool account_unchanged(const SessionAccount& account) const;

  // First in the lock order (docs/architecture.md): guards everything
  // below but the credentials; held for each whole operation.
  std::mutex lock;
  // Ordered by id, which is the age order a board lists them in. The
  // versions are never modified: a change puts a new one in place.
  std::map<int, std::shared_ptr<const Order>> orders;
  // Orders closed within the recall window, oldest first, at most
  // kClosedOrdersKept.
  std::deque<ClosedOrder> closed_orders;
  // Ids below this one were never handed out.
  int first_order_id;
  // Each logged-in connection, with its subscriber when it is a display.
  std::unordered_map<Session*, Subscriber*> clients;
  Durability* durability = nullptr;
  FanOut fan_out;
  // The board of the state at board_cache->last_sequence().
  std::shared_ptr<const Board> board_cache;
  // Every connection, logged in or not; the waiter of wait_for_connections
  // is woken on each removal.
  std::unordered_map<Session*, SessionAccount> connections;
  std::condition_variable connections_changed;
  // Set by end_connections: from then on every login is ended at once.
  std::string ending_reason;
  bool ending = false;
  // run waits on the read end as well as the listening socket;
  // request_stop writes a byte to the other.
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::uint64_t last_sequence = 0;
  // Wider than an id so it can pass INT_MAX without overflowing; an id is
  // handed out only while it is at most INT_MAX.
  std::int64_t next_order_id;
  // Second in the lock order: guards credentials only; taken alone, or
  // inside lock where both are needed, to copy or swap the pointer.
  mutable std::mutex credentials_lock;
  std::shared_ptr<const CredentialTable> credentials;
  std::shared_ptr<VerifiedLogins> verified_logins;  // credentials' own
  // Guarded by lock.
  std::shared_ptr<const Routes> routes;
  ServerLimits limits;
  std::unique_ptr<LoginLimits> login_limits;
  ConnectionLimits connection_limits{limits.max_clients, limits.max_pending_per_address};
  DisplayWriters writers;
};
