// Kitchen tickets from the real server on fake ESC/POS printers
// (tests/support/fake_printer.h): a ticket per printer with the items of
// its stations, voids and recalls, the queue that waits for a printer that
// is off, out of paper or stalled (also across a restart with a store),
// the states the server tells, the reload and the files it refuses.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "escpos_decoder.h"
#include "fake_printer.h"
#include "files.h"
#include "http_client.h"
#include "model/timestamp.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using nlohmann::json;
using TestSupport::FakePrinter;
using TestSupport::json_of;
using TestSupport::PrintedLine;
using TestSupport::PrintedTicket;
using TestSupport::Seconds;
using TestSupport::TempDir;
using TestSupport::WebServer;

// Replaces the file's content. The stream is a temporary that closes before the function returns,
// so a SIGHUP sent next finds the new text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The server's environment for printing from the file at path: retries a
// tenth of a second apart, so a printer back on is found at once.
WebServer::Pairs printing_env(const std::string& path, WebServer::Pairs more = {}) {
  // Builds the list with the printers file first and the caller's own settings last. The default
  // retry is left out if the caller gives one, so the variable does not appear twice.
  WebServer::Pairs env = {{"ORDERBOARD_PRINTERS", path}};
  const bool retry_given = std::any_of(more.begin(), more.end(), [](const auto& pair) {
    return pair.first == "ORDERBOARD_PRINT_RETRY_MS";
  });
  if (!retry_given) env.emplace_back("ORDERBOARD_PRINT_RETRY_MS", "100");
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Milliseconds since the epoch of a time the JSON gives ("...T09:00:00.123Z").
Timestamp parse_time(const std::string& text) {
  // Zeroed first, because strptime sets just the fields its format names.
  std::tm parts{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  // timegm reads the parts as UTC, which the "Z" stands for. In "2024-05-01T09:00:00.123Z" the
  // seconds end at index 18 and the dot is 19, so the three digits from 20 are the 123
  // milliseconds added here.
  return static_cast<Timestamp>(timegm(&parts)) * 1000 + std::stoi(text.substr(20, 3));
}

// The date and time as a ticket shows them: local time, cut to the minute. The expected text is
// built in the test's own time zone, so the test and the server have to run in the same one.
std::string local_minute(Timestamp at) {
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// An expected line for comparing text and style together; without flags it is plain text.
PrintedLine line(const std::string& text, bool large = false, bool inverse = false, bool bold = false) {
  PrintedLine printed;
  printed.text = text;
  printed.large = large;
  printed.inverse = inverse;
  printed.bold = bold;
  return printed;
}

// The order numbers of tickets, in the order printed ("#1004" -> 1004).
std::vector<int> order_numbers(const std::vector<PrintedTicket>& tickets) {
  std::vector<int> numbers;
  for (const auto& ticket : tickets) {
    // The conditional yields a temporary string in both cases, and binding it to the const
    // reference keeps it alive for the loop's body. A ticket whose first line does not begin with
    // "#", such as "VOID #1000", or that has no lines, becomes -1, so it shows up in a comparison
    // instead of being skipped.
    const std::string& first = ticket.lines.empty() ? std::string() : ticket.lines[0].text;
    numbers.push_back(first.size() > 1 && first[0] == '#' ? std::stoi(first.substr(1)) : -1);
  }
  return numbers;
}

// Consecutive numbers: ids_from(1000, 3) gives 1000, 1001, 1002. Comparing with it checks for
// gaps, repeats and order at once.
std::vector<int> ids_from(int first, int count) {
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

// A TCP updater's order of one item (quickest for a burst).
void create_tcp_orders(WebServer& web, int count) {
  // One connection for the whole burst, with the reply read before the next order goes out, so the
  // orders are created in the order of i. The expected ids start at 1000, so this fits only a
  // server that has no orders yet. A failed ASSERT leaves this function but not the test that
  // called it.
  auto updater = web.tcp("UPDATER");
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:burger " + std::to_string(i) + ":1"),
              "OK|Created order id " + std::to_string(1000 + i));
  }
}

// A missing answer becomes a text, so searches simply do not match and a failure message can still
// print it.
std::string healthz(WebServer& web) {
  const auto answer = TestSupport::http_get(web.http_port(), "/healthz");
  return answer ? answer->body : "no answer";
}

// Polls, because the printers' threads change their state at their own pace after an order or a
// switch.
bool healthz_says(WebServer& web, const std::string& text, Seconds timeout = Seconds(10)) {
  return TestSupport::eventually([&] { return healthz(web).find(text) != std::string::npos; },
                                 timeout);
}

// Two printers share one order with five items, and each ticket is compared line by line. This
// pins the split by station, the layout, and the differences that width and code page make.
TEST(PrintingEndToEnd, EachPrinterPrintsTheItemsOfItsStationsWithTheOrdersDetails) {
  FakePrinter grill, fryer;
  TempDir dir;
  const std::string printers = dir.file("printers");
  // The grill's line gives no width or code page, so its ticket shows the defaults, 42 columns and
  // page 437. The fryer sets both and serves two stations.
  write_file(printers, "# two stations\ngrill " + grill.address() + " stations=grill\n" +
                           "fryer " + fryer.address() + " stations=fryer,bar width=48 codepage=858\n");
  // Idle printers are checked a minute apart: a ticket prints because its
  // queue wakes its printer's thread.
  WebServer web(printing_env(printers, {{"ORDERBOARD_PRINT_RETRY_MS", "60000"}}));
  ASSERT_TRUE(web.ready());
  EXPECT_TRUE(web.process().wait_for_stderr("Printers " + printers + ": 2 printers (grill, fryer)\n"));
  // Orders without an item of theirs print nothing on them.
  ASSERT_EQ(web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Tea","quantity":1}]})")->status,
            201);
  // The tea above took id 1000, so this is #1001. Burger and steak go to the grill, fries and
  // coffee to the fryer. The salad's station has no printer, and the salad is on neither ticket.
  const auto created = web.post("/api/orders", R"({"items":[
      {"item_id":1,"description":"Burger","quantity":2,"notes":["no onions","extra cheese"],"station":"grill"},
      {"item_id":2,"description":"Fries","quantity":1,"station":"fryer"},
      {"item_id":3,"description":"Steak, medium rare","quantity":1,"station":"grill"},
      {"item_id":4,"description":"Caf\u00e9 cr\u00e8me 2\u20ac","quantity":3,"station":"bar"},
      {"item_id":5,"description":"Salad","quantity":1,"station":"kitchen"}],
      "type":"dine_in","table":"12","customer":"Zo\u00eb","priority":"rush"})");
  ASSERT_TRUE(created && created->status == 201);
  const Timestamp at = parse_time(json_of(created)["created_at"]);
  ASSERT_TRUE(grill.wait_for_tickets(1));
  ASSERT_TRUE(fryer.wait_for_tickets(1));
  // The rules fill the paper's width: 42 characters on the grill, 48 on the fryer.
  const std::string rule42(42, '-'), rule48(48, '-');
  const auto grill_out = grill.printout();
  ASSERT_EQ(grill_out.fault, "");
  ASSERT_EQ(grill_out.tickets.size(), 1u);
  EXPECT_EQ(grill_out.tickets[0].code_page, 437);
  // Text and style are compared together. The order number is large, RUSH is inverse and the items
  // are bold; notes are indented under their item, and the printer's name closes the ticket.
  EXPECT_EQ(grill_out.tickets[0].lines,
            (std::vector<PrintedLine>{
                line("#1001", true), line(" RUSH ", false, true), line("Dine in, table 12"),
                line("Customer: Zo\xc3\xab"), line(local_minute(at)), line(rule42),
                line("2 x Burger", false, false, true), line("    no onions"), line("    extra cheese"),
                line("1 x Steak, medium rare", false, false, true), line(rule42), line("grill")}));
  const auto fryer_out = fryer.printout();
  ASSERT_EQ(fryer_out.tickets.size(), 1u);
  // Code page 858 has the euro sign, which 437 lacks, so the price in the coffee's name can be
  // printed here.
  EXPECT_EQ(fryer_out.tickets[0].code_page, 858);
  EXPECT_EQ(fryer_out.tickets[0].texts(),
            (std::vector<std::string>{"#1001", " RUSH ", "Dine in, table 12", "Customer: Zo\xc3\xab",
                                      local_minute(at), rule48, "1 x Fries",
                                      "3 x Caf\xc3\xa9 cr\xc3\xa8me 2\xe2\x82\xac", rule48, "fryer"}));
  EXPECT_TRUE(healthz_says(web, "printers: grill online; fryer online"));
}

TEST(PrintingEndToEnd, AVoidAndARecallPrintAShortTicketWhereTheOrderPrinted) {
  FakePrinter grill, bar;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + " stations=grill\nbar " + bar.address() +
                           " stations=bar\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  const std::string burger =
      R"({"items":[{"item_id":1,"description":"Burger","quantity":1,"station":"grill"}]})";
  // Two equal orders, so that one can be voided and the other delivered and recalled.
  ASSERT_EQ(web.post("/api/orders", burger)->status, 201);  // 1000
  ASSERT_EQ(web.post("/api/orders", burger)->status, 201);  // 1001
  ASSERT_TRUE(grill.wait_for_tickets(2));
  const auto voided = web.post("/api/orders/1000/void", R"({"reason":"rung in twice"})");
  ASSERT_TRUE(voided && voided->status == 200) << (voided ? voided->body : "no answer");
  ASSERT_TRUE(grill.wait_for_tickets(3));
  const auto ticket = grill.printout().tickets.at(2);
  // A short ticket: the heading, the reason and one more line, without the items.
  ASSERT_EQ(ticket.lines.size(), 3u);
  EXPECT_EQ(ticket.lines[0], line("VOID #1000", true));
  EXPECT_EQ(ticket.lines[1].text, "rung in twice");
  // Delivered and recalled: the kitchen hears of it.
  for (const char* step : {"IN_PROGRESS", "DONE"}) {
    // The item is taken to DONE step by step so that the order can be delivered; the recall
    // further down needs a delivered order.
    ASSERT_EQ(web.post("/api/orders/1001/items/1/status", std::string("{\"status\":\"") + step + "\"}")->status,
              200);
  }
  ASSERT_EQ(web.post("/api/orders/1001/status", R"({"status":"DELIVERED"})")->status, 200);
  const auto recalled = web.post("/api/orders/1001/recall", "{}");
  ASSERT_TRUE(recalled && recalled->status == 200) << (recalled ? recalled->body : "no answer");
  ASSERT_TRUE(grill.wait_for_tickets(4));
  EXPECT_EQ(grill.printout().tickets.at(3).lines.at(0), line("RECALL #1001", true));
  // The bar had none of it: a later bar order is the first it prints.
  ASSERT_EQ(web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Tea","quantity":1,"station":"bar"}]})")->status,
            201);
  ASSERT_TRUE(bar.wait_for_tickets(1));
  // If the void or the recall had gone to the bar as well, that ticket would come before 1002, and
  // its number would read as -1.
  EXPECT_EQ(order_numbers(bar.printout().tickets), std::vector<int>{1002});
  // Two orders, one void and one recall.
  EXPECT_EQ(grill.ticket_count(), 4u);
}

TEST(PrintingEndToEnd, APrinterOffForABurstPrintsEveryTicketOnceInOrderWhenItIsBack) {
  FakePrinter grill;
  // Off before the server starts, so the first connection is already refused and the expected
  // message speaks of 0 jobs.
  grill.switch_off();
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  ASSERT_TRUE(web.process().wait_for_stderr("Printer grill offline: connect: Connection refused; 0 jobs waiting\n"))
      << web.process().stderr_text();
  // The orders are answered while the printer is off: their tickets wait in its queue, and the
  // health text below counts them.
  create_tcp_orders(web, 50);
  ASSERT_TRUE(healthz_says(web, "grill offline for ")) << healthz(web);
  EXPECT_TRUE(healthz_says(web, "(connect: Connection refused), 50 waiting")) << healthz(web);
  EXPECT_EQ(grill.printed(), "");
  grill.switch_on();
  ASSERT_TRUE(grill.wait_for_tickets(50));
  EXPECT_TRUE(web.process().wait_for_stderr("Printer grill online; "));
  const auto printout = grill.printout();
  // Numbers 1000 to 1049, each once and in order of creation, although the whole burst was
  // waiting.
  EXPECT_EQ(order_numbers(printout.tickets), ids_from(1000, 50));
  EXPECT_EQ(printout.torn, 0u);
  // The line break right after "online" matters: it shows that no "waiting" count follows.
  EXPECT_TRUE(healthz_says(web, "printers: grill online\n")) << healthz(web);
}

TEST(PrintingEndToEnd, APrinterCutOffMidRushPrintsEveryTicketOnceInOrderWhenItIsBack) {
  FakePrinter grill;
  // The printer goes off by itself after its tenth ticket, so the cut falls inside the burst and
  // does not depend on timing in the test.
  grill.switch_off_after_tickets(10);
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  create_tcp_orders(web, 60);
  ASSERT_TRUE(TestSupport::eventually([&] { return !grill.is_on(); }));
  // Exactly the ten it took. The other fifty must come after it is switched on, without any of
  // these ten again.
  EXPECT_EQ(grill.ticket_count(), 10u);
  ASSERT_TRUE(web.process().wait_for_stderr("Printer grill offline: "));
  grill.switch_on();
  ASSERT_TRUE(grill.wait_for_tickets(60)) << grill.ticket_count();
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 60));
  // And when its power is cut at any moment: a ticket it took is never sent
  // again, one it did not is.
  std::thread rush([&] {
    // Orders keep coming from a second thread with a connection of its own while the test cuts the
    // power. The replies are not checked here; the final list of 100 tickets accounts for them.
    auto updater = web.tcp("UPDATER");
    for (int i = 0; i < 40; ++i) updater->request("ORDER_NEW|1,NEW,1:1:NEW:fries:1");
  });
  for (int cut = 0; cut < 4; ++cut) {
    // Waits for 65, 70, 75 and 80 tickets in turn, so the four cuts are spread over the rush that
    // takes the total from 60 to 100.
    ASSERT_TRUE(grill.wait_for_tickets(60 + 5 * (cut + 1)));
    grill.switch_off();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    grill.switch_on();
  }
  rush.join();
  ASSERT_TRUE(grill.wait_for_tickets(100)) << grill.ticket_count();
  // One sequence over both parts, 1000 to 1099. A ticket sent twice or lost at one of the cuts
  // would break it.
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 100));
}

TEST(PrintingEndToEnd, TicketsWaitingWhenTheServerStopsPrintOnceAfterItsRestart) {
  FakePrinter grill;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  // Both servers get this environment. The database in it is what carries the waiting tickets from
  // one to the other.
  const auto env = printing_env(printers, {{"ORDERBOARD_DATABASE", dir.file("orders.db")}});
  {
    WebServer web(env);
    ASSERT_TRUE(web.ready());
    create_tcp_orders(web, 3);
    // These three are printed before the printer goes off, so they must not appear again after the
    // restart.
    ASSERT_TRUE(grill.wait_for_tickets(3));
    grill.switch_off();
    auto updater = web.tcp("UPDATER");
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:soup:1"),
                "OK|Created order id " + std::to_string(1003 + i));
    }
    // All fifty have to be queued before the stop. stop() returning 0 then shows a clean exit with
    // work still waiting.
    ASSERT_TRUE(healthz_says(web, "50 waiting")) << healthz(web);
    EXPECT_EQ(web.process().stop(), 0);
  }
  WebServer again(env);
  // The printer is still off, so the fifty tickets read from the store are waiting when the server
  // reports them.
  ASSERT_TRUE(again.ready());
  EXPECT_TRUE(again.process().wait_for_stderr("Printer grill: 50 jobs from before the restart waiting\n"))
      << again.process().stderr_text();
  grill.switch_on();
  // 3 from before the stop and 50 from the store.
  ASSERT_TRUE(grill.wait_for_tickets(53));
  // Nothing more comes: a new order's ticket is the next one.
  ASSERT_EQ(again.tcp("UPDATER")->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1053");
  ASSERT_TRUE(grill.wait_for_tickets(54));
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 54));
}

TEST(PrintingEndToEnd, APrinterOutOfPaperKeepsItsTicketsUntilPaperIsBack) {
  FakePrinter grill;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  // Waits until the printer is known to be well, so that the loss of paper is a change the server
  // has to notice on a working connection.
  ASSERT_TRUE(healthz_says(web, "grill online"));
  grill.set_paper(false);
  create_tcp_orders(web, 2);
  ASSERT_TRUE(web.process().wait_for_stderr("Printer grill paper out: paper end; "))
      << web.process().stderr_text();
  EXPECT_TRUE(healthz_says(web, "(paper end), 2 waiting")) << healthz(web);
  // The tickets are held back rather than sent to a printer that could not print them.
  EXPECT_EQ(grill.printed(), "");
  grill.set_paper(true);
  ASSERT_TRUE(grill.wait_for_tickets(2));
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 2));
  EXPECT_TRUE(healthz_says(web, "printers: grill online\n")) << healthz(web);
}

TEST(PrintingEndToEnd, AStalledPrinterDelaysNoReplyNoDisplayAndNoStream) {
  FakePrinter grill;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  // Far longer than any reply may take: a reply that waited for the
  // printer would not come within the clients' 5 s.
  WebServer web(printing_env(printers, {{"ORDERBOARD_PRINT_TIMEOUT_MS", "60000"}}));
  ASSERT_TRUE(web.ready());
  ASSERT_TRUE(healthz_says(web, "grill online"));
  // From here the printer is connected but answers nothing, which is harder on a server than a
  // refused connection because a wait for it has no quick end.
  grill.stall(true);
  auto display = web.tcp("DISPLAY");
  auto stream = web.stream();
  ASSERT_TRUE(stream->next_event());  // the snapshot
  // One order at a time: its reply, its event on the stream and its update on the display must
  // arrive before the next is posted. A delay on any of the three paths stops the test at that
  // order.
  for (int i = 0; i < 10; ++i) {
    const auto created =
        web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Burger","quantity":1}]})");
    ASSERT_TRUE(created && created->status == 201) << i;
    const auto event = stream->next_event();
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(TestSupport::event_change(*event), "order " + std::to_string(1000 + i));
    EXPECT_EQ(TestSupport::display_change(display->receive().value_or("nothing")), "order " + std::to_string(1000 + i));
  }
  EXPECT_EQ(grill.printed(), "");
  grill.stall(false);
  // The stall lost nothing: the ten tickets waited and come out in order.
  ASSERT_TRUE(grill.wait_for_tickets(10));
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 10));
}

TEST(PrintingEndToEnd, APrinterThatDoesNotAnswerInTimeIsOffline) {
  FakePrinter grill;
  // Stalled before the server starts, so its first status query already goes unanswered.
  grill.stall(true);
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  // A limit of 300 ms makes the wait run out soon, and the message must repeat the configured
  // number.
  WebServer web(printing_env(printers, {{"ORDERBOARD_PRINT_TIMEOUT_MS", "300"}}));
  ASSERT_TRUE(web.ready());
  ASSERT_TRUE(web.process().wait_for_stderr(
      "Printer grill offline: no answer to a status query within 300 ms; 0 jobs waiting\n"))
      << web.process().stderr_text();
  // These three are queued while the printer counts as offline. Once it answers again, a retry
  // finds it and sends them.
  create_tcp_orders(web, 3);
  grill.stall(false);
  ASSERT_TRUE(grill.wait_for_tickets(3));
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1000, 3));
}

TEST(PrintingEndToEnd, PastTheQueueLimitTheOldestTicketsAreDropped) {
  FakePrinter grill;
  grill.switch_off();
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  // The queue holds 5 and eight orders follow, so 1000, 1001 and 1002 have to make room for 1005,
  // 1006 and 1007.
  WebServer web(printing_env(printers, {{"ORDERBOARD_PRINT_QUEUE", "5"}}));
  ASSERT_TRUE(web.ready());
  create_tcp_orders(web, 8);
  // Checks that the log names each dropped ticket, so a lost one can be traced to its order.
  for (int dropped = 1000; dropped < 1003; ++dropped) {
    EXPECT_TRUE(web.process().wait_for_stderr("Printer grill: queue full (5 jobs), dropped the ticket of order " +
                                              std::to_string(dropped) + "\n"));
  }
  grill.switch_on();
  ASSERT_TRUE(grill.wait_for_tickets(5));
  // Waits until nothing is queued, so that a sixth ticket would have been printed by the time the
  // list is compared.
  ASSERT_TRUE(TestSupport::eventually([&] { return healthz(web).find("waiting") == std::string::npos; }));
  // The five newest remain, 1003 to 1007, still oldest first.
  EXPECT_EQ(order_numbers(grill.printout().tickets), ids_from(1003, 5));
}

TEST(PrintingEndToEnd, SighupReloadsThePrintersAndABrokenFileChangesNothing) {
  FakePrinter grill, fryer;
  grill.switch_off();
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  create_tcp_orders(web, 2);
  ASSERT_TRUE(healthz_says(web, "2 waiting"));
  // The new file leaves the grill out, which removes it together with its two waiting tickets.
  write_file(printers, "fryer " + fryer.address() + "\n");
  web.process().process().kill(SIGHUP);
  ASSERT_TRUE(web.process().wait_for_stderr("Reloaded printers " + printers +
                                            ": 1 printer (fryer), 1 removed with 2 jobs dropped\n"))
      << web.process().stderr_text();
  auto updater = web.tcp("UPDATER");
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:fries:1"), "OK|Created order id 1002");
  ASSERT_TRUE(fryer.wait_for_tickets(1));
  // The fryer starts with the first order after the reload: the grill's tickets are dropped, not
  // handed on.
  EXPECT_EQ(order_numbers(fryer.printout().tickets), std::vector<int>{1002});

  // A single bad option. The address is right, so a reload that took over part of the file would
  // show.
  write_file(printers, "fryer " + fryer.address() + " width=40\n");
  web.process().process().kill(SIGHUP);
  ASSERT_TRUE(web.process().wait_for_stderr("Error: reload refused, the printers stay as they were: " +
                                            printers + ":1: width must be 42 or 48\n"))
      << web.process().stderr_text();
  // Printing on the fryer after the refused reload shows that its printer and thread are still at
  // work.
  ASSERT_EQ(updater->request("ORDER_NEW|1,NEW,1:1:NEW:fries:1"), "OK|Created order id 1003");
  ASSERT_TRUE(fryer.wait_for_tickets(2));
  // Switched on again, the removed grill must receive nothing, and the health text must no longer
  // list it.
  grill.switch_on();
  EXPECT_TRUE(healthz_says(web, "printers: fryer online\n")) << healthz(web);
  EXPECT_EQ(grill.printed(), "");
}

TEST(PrintingEndToEnd, ApiPrintersTellsEachPrintersStateAndQueue) {
  FakePrinter grill, fryer;
  grill.switch_off();
  TempDir dir;
  const std::string printers = dir.file("printers");
  // The grill names two stations and copies but no width or code page. The fryer names no
  // stations, which makes it print every station, so the burger goes to both printers.
  write_file(printers, "grill " + grill.address() + " stations=grill,fryer copies=2\nfryer " +
                           fryer.address() + " width=48 codepage=858\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  ASSERT_EQ(web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Burger","quantity":1,"station":"grill"}]})")->status,
            201);
  ASSERT_TRUE(fryer.wait_for_tickets(1));
  json states;
  // The last answer stays in states, so it is there for the checks below and for the message if
  // the wait fails. The array follows the order of the file: 0 is the grill, 1 the fryer.
  ASSERT_TRUE(TestSupport::eventually([&] {
    states = json_of(TestSupport::http_get(web.http_port(), "/api/printers"));
    return states["printers"][1]["printed"] == 1 && states["printers"][0]["waiting"] == 1;
  })) << states.dump();
  // off and on refer into states. The second poll below replaces its content, so neither may be
  // read after that.
  const json& off = states["printers"][0];
  EXPECT_EQ(off["name"], "grill");
  EXPECT_EQ(off["address"], grill.address());
  EXPECT_EQ(off["stations"], json::array({"grill", "fryer"}));
  EXPECT_EQ(off["width"], 42);
  EXPECT_EQ(off["copies"], 2);
  EXPECT_EQ(off["codepage"], 437);
  EXPECT_EQ(off["state"], "offline");
  EXPECT_EQ(off["reason"], "connect: Connection refused");
  EXPECT_TRUE(off["since"].is_string());
  EXPECT_EQ(off["printed"], 0);
  EXPECT_EQ(off["dropped"], 0);
  const json& on = states["printers"][1];
  // A text instead of an array marks a printer without a station list.
  EXPECT_EQ(on["stations"], "all");
  EXPECT_EQ(on["width"], 48);
  EXPECT_EQ(on["codepage"], 858);
  EXPECT_EQ(on["state"], "online");
  EXPECT_FALSE(on.contains("reason"));
  EXPECT_EQ(on["waiting"], 0);
  grill.switch_on();
  ASSERT_TRUE(grill.wait_for_tickets(2));  // its two copies
  ASSERT_TRUE(TestSupport::eventually([&] {
    states = json_of(TestSupport::http_get(web.http_port(), "/api/printers"));
    // Two tickets came out, yet "printed" is 1: it counts jobs, and the copies belong to one job.
    return states["printers"][0]["state"] == "online" && states["printers"][0]["printed"] == 1;
  })) << states.dump();
  EXPECT_EQ(states["printers"][0]["waiting"], 0);
  // Without printing there are no printers.
  WebServer plain;
  ASSERT_TRUE(plain.ready());
  EXPECT_EQ(json_of(TestSupport::http_get(plain.http_port(), "/api/printers")), json::parse(R"({"printers":[]})"));
}

TEST(PrintingEndToEnd, AReprintGoesToThePrintersOfTheOrdersStationsOrToTheOneNamed) {
  FakePrinter grill, bar;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + " stations=grill\nbar " + bar.address() +
                           " stations=bar\n");
  WebServer web(printing_env(printers));
  ASSERT_TRUE(web.ready());
  // Order 1000 has an item for the grill and one for a station without a printer. Order 1001 has
  // the latter kind alone, so it has nowhere to go unless a printer is named.
  ASSERT_EQ(web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Burger","quantity":1,"station":"grill"},
      {"item_id":2,"description":"Salad","quantity":1,"station":"cold"}]})")->status, 201);
  ASSERT_EQ(web.post("/api/orders", R"({"items":[{"item_id":1,"description":"Salad","quantity":1,"station":"cold"}]})")->status,
            201);
  ASSERT_TRUE(grill.wait_for_tickets(1));
  // An empty body leaves the choice to the stations. 202 means queued rather than printed, and the
  // answer lists the printers chosen.
  const auto again = web.post("/api/orders/1000/print", "");
  ASSERT_TRUE(again && again->status == 202) << (again ? again->body : "no answer");
  EXPECT_EQ(json_of(again), json::parse(R"({"order_id":1000,"printers":["grill"]})"));
  ASSERT_TRUE(grill.wait_for_tickets(2));
  const auto reprinted = grill.printout().tickets.at(1);
  EXPECT_EQ(reprinted.texts().at(0), "#1000");
  EXPECT_EQ(reprinted.lines.at(1), line("REPRINT", false, false, true));
  // Kept in a variable, because begin and end have to come from the same vector and texts() may
  // hand out a new one at each call.
  const auto reprinted_texts = reprinted.texts();
  EXPECT_EQ(std::count(reprinted_texts.begin(), reprinted_texts.end(), "1 x Salad"), 0);
  // A printer named prints it though none of its items is for it: all of them.
  const auto on_bar = web.post("/api/orders/1000/print", R"({"printer":"bar"})");
  ASSERT_TRUE(on_bar && on_bar->status == 202) << (on_bar ? on_bar->body : "no answer");
  ASSERT_TRUE(bar.wait_for_tickets(1));
  const auto texts = bar.printout().tickets.at(0).texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "1 x Burger"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "1 x Salad"), 1);
  struct Refusal {
    std::string target, body;
    int status;
    std::string error;
  };
  // An unknown printer, a wrong type, a body that is no object, an order whose stations have no
  // printer, and an unknown order: the two orders above are 1000 and 1001, so 1002 does not exist.
  const Refusal refusals[] = {
      {"/api/orders/1000/print", R"({"printer":"fryer"})", 404, "No printer named fryer"},
      {"/api/orders/1000/print", R"({"printer":7})", 400, "printer: must be a string"},
      {"/api/orders/1000/print", R"(["grill"])", 400, "body: must be a JSON object"},
      {"/api/orders/1001/print", "", 409, "No printer prints the stations of order 1001"},
      {"/api/orders/1002/print", "", 404, "No order with id 1002"},
  };
  for (const Refusal& r : refusals) {
    const auto answer = web.post(r.target, r.body);
    ASSERT_TRUE(answer) << r.target << " " << r.body;
    EXPECT_EQ(answer->status, r.status) << r.body;
    EXPECT_EQ(json_of(answer), json({{"error", r.error}})) << r.body;
  }
  // Sent without a login, unlike the calls through post, hence the 401.
  const auto anonymous = web.request("POST", "/api/orders/1000/print");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(web.request("GET", "/api/orders/1000/print")->status, 405);
  // The counts have not moved since the two good reprints: the refused requests sent nothing.
  EXPECT_EQ(grill.ticket_count(), 2u);
  EXPECT_EQ(bar.ticket_count(), 1u);
  WebServer plain;
  ASSERT_TRUE(plain.ready());
  ASSERT_EQ(plain.post("/api/orders", R"({"items":[{"item_id":1,"description":"Tea","quantity":1}]})")->status, 201);
  // The order exists here, so the 404 is about printing being off, as its text says.
  const auto off = plain.post("/api/orders/1000/print", "");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 404);
  EXPECT_EQ(json_of(off), json({{"error", "printing is off (no ORDERBOARD_PRINTERS)"}}));
}

TEST(PrintingEndToEnd, APrintersFileOrSettingThatDoesNotLoadStopsTheServer) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const std::string broken = dir.file("broken");
  // The fault is in the third line, after a comment. The error must say 3, so comments count as
  // lines.
  write_file(broken, "grill 127.0.0.1:9100\n# the fryer\nfryer 127.0.0.1:9101 copies=0\n");
  // A file that loads, so in the last three cases the error can come from the other setting alone.
  const std::string good = dir.file("good");
  write_file(good, "grill 127.0.0.1:9100\n");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  // Each row has one fault: in the file, its path, the empty path, or a number that is too small
  // or not a number. "99" lies just under the lowest retry of 100, and "5s" shows that a unit is
  // not accepted.
  const Case cases[] = {
      {{{"ORDERBOARD_PRINTERS", broken}}, "Error: " + broken + ":3: copies must be 1 to 9\n"},
      {{{"ORDERBOARD_PRINTERS", dir.file("missing")}},
       "Error: " + dir.file("missing") + ": cannot open: No such file or directory\n"},
      {{{"ORDERBOARD_PRINTERS", ""}}, "Error: ORDERBOARD_PRINTERS: must not be empty\n"},
      {{{"ORDERBOARD_PRINTERS", good}, {"ORDERBOARD_PRINT_QUEUE", "0"}},
       "Error: ORDERBOARD_PRINT_QUEUE: must be a whole number from 1 to 100000\n"},
      {{{"ORDERBOARD_PRINTERS", good}, {"ORDERBOARD_PRINT_TIMEOUT_MS", "5s"}},
       "Error: ORDERBOARD_PRINT_TIMEOUT_MS: must be a whole number from 100 to 60000\n"},
      {{{"ORDERBOARD_PRINTERS", good}, {"ORDERBOARD_PRINT_RETRY_MS", "99"}},
       "Error: ORDERBOARD_PRINT_RETRY_MS: must be a whole number from 100 to 3600000\n"},
  };
  for (const auto& c : cases) {
    // Started as a plain child process, since it is expected to end by itself with status 1. The
    // full stderr is compared, so further output would fail the case.
    TestSupport::ChildOptions options;
    options.argv = {TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())};
    options.env = c.env;
    options.env.emplace_back("ORDERBOARD_CREDENTIALS", credentials);
    TestSupport::ChildProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1) << c.error;
    EXPECT_EQ(server.stderr_text(), c.error);
  }
}

TEST(PrintingEndToEnd, WithoutAPrintersFileThereIsNoPrintingThread) {
  FakePrinter grill, fryer;
  TempDir dir;
  const std::string printers = dir.file("printers");
  write_file(printers, "grill " + grill.address() + "\nfryer " + fryer.address() + "\n");
  // Two servers that differ in the printers file alone. Comparing their thread counts leaves out
  // the threads both have, so the difference of 3 is one for printing plus one for each of the two
  // printers.
  WebServer plain;
  WebServer printing(printing_env(printers));
  ASSERT_TRUE(plain.ready());
  ASSERT_TRUE(printing.ready());
  // The print thread and one for each printer.
  EXPECT_EQ(TestSupport::settled_thread_count(printing.process()),
            TestSupport::settled_thread_count(plain.process()) + 3);
  // Without printing the health text has no line about printers.
  EXPECT_EQ(healthz(plain), "ok\n");
}

}  // namespace
