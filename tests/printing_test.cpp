// The parts of kitchen printing that need no printer: the printers file,
// the code pages (against the C library's iconv), the tickets (decoded
// from their bytes by the tests' own ESC/POS reader), the printer's status
// answers and the pauses between tries.
#include <gtest/gtest.h>

#include <iconv.h>
#include <sqlite3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "escpos_decoder.h"
#include "fake_printer.h"
#include "files.h"
#include "model/order.h"
#include "printing/code_page.h"
#include "printing/escpos.h"
#include "printing/print_journal.h"
#include "printing/print_service.h"
#include "printing/printer_worker.h"
#include "printing/printers_file.h"
#include "printing/ticket.h"
#include "server/server.h"
#include "store/order_store.h"
#include "store/sqlite.h"

namespace {

using TestSupport::decode_escpos;
using TestSupport::PrintedLine;
using TestSupport::TempDir;

// --- the printers file -----------------------------------------------------

TEST(PrintersFile, ReadsEachPrinterWithItsOptionsAndTheirDefaults) {
  // The second argument is no path to open: it is the name that error messages begin with. The
  // text mixes a comment, a blank line, leading blanks, a tab between fields and a CR before the
  // newline, and none of them may end up in a field.
  const PrintersFile file = PrintersFile::parse(
      "# the line\n"
      "\n"
      "grill 192.0.2.10:9100 stations=grill,fryer width=48\n"
      "  expo\tprinter.local:9100  copies=2 codepage=858  \r\n"
      "bar [2001:db8::5]:9101 stations=all\n"
      "cold-2 127.0.0.1:9 stations=cold,cold\n",
      "printers");
  ASSERT_EQ(file.printers.size(), 4u);
  const PrinterEntry& grill = file.printers[0];
  EXPECT_EQ(grill.name, "grill");
  EXPECT_EQ(grill.address(), "192.0.2.10:9100");
  EXPECT_EQ(grill.width, 48);
  EXPECT_EQ(grill.stations, (std::vector<std::string>{"grill", "fryer"}));
  EXPECT_TRUE(grill.prints_station("fryer"));
  EXPECT_FALSE(grill.prints_station("bar"));
  EXPECT_EQ(grill.copies, 1);
  EXPECT_EQ(grill.code_page, CodePage::CP437);
  // No width or stations are given for this one, so it shows the defaults: 42 columns and an empty
  // station list. An empty list means every station, which is why prints_station() agrees to a
  // name no line mentions.
  const PrinterEntry& expo = file.printers[1];
  EXPECT_EQ(expo.host, "printer.local");
  EXPECT_EQ(expo.port, "9100");
  EXPECT_EQ(expo.width, 42);
  EXPECT_TRUE(expo.stations.empty());
  EXPECT_TRUE(expo.prints_station("anything"));
  EXPECT_EQ(expo.copies, 2);
  EXPECT_EQ(expo.code_page, CodePage::CP858);
  // The brackets keep the colons of an IPv6 address apart from the one before the port. They are
  // dropped from host and put back by address().
  EXPECT_EQ(file.printers[2].host, "2001:db8::5");
  EXPECT_EQ(file.printers[2].address(), "[2001:db8::5]:9101");
  // "stations=all" is kept as the same empty list as leaving the option out, so code that reads
  // stations must take empty as every station, not as none.
  EXPECT_TRUE(file.printers[2].stations.empty());
  // A station named twice is kept once, and this is no error, unlike an option given twice.
  EXPECT_EQ(file.printers[3].stations, std::vector<std::string>{"cold"});
}

TEST(PrintersFile, AnEmptyFileHasNoPrinters) {
  EXPECT_TRUE(PrintersFile::parse("", "printers").printers.empty());
  EXPECT_TRUE(PrintersFile::parse("# none yet\n\n", "printers").printers.empty());
}

TEST(PrintersFile, ALineThatIsNoPrinterIsRefusedWithItsNumberAndWhy) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Each row breaks one rule, and several sit just past a limit: port 0 and 65536, copies 0 and
  // 10. An empty station name is refused both alone and after a trailing comma. "caf\xc3" ends in
  // the first byte of a two-byte UTF-8 character whose second byte is missing.
  const Case cases[] = {
      {"grill", "expected 'NAME HOST:PORT [options]'"},
      {"Grill 127.0.0.1:9100", "'Grill' is not a printer name (1 to 32 of a-z, 0-9, '_' and '-')"},
      {"grill 9100", "'9100' is not HOST:PORT (an [IPv6] address in brackets)"},
      {"grill 127.0.0.1", "'127.0.0.1' is not HOST:PORT (an [IPv6] address in brackets)"},
      {"grill 127.0.0.1:0", "'127.0.0.1:0' is not HOST:PORT (an [IPv6] address in brackets)"},
      {"grill 127.0.0.1:65536", "'127.0.0.1:65536' is not HOST:PORT (an [IPv6] address in brackets)"},
      {"grill ::1:9100", "'::1:9100' is not HOST:PORT (an [IPv6] address in brackets)"},
      {"grill 127.0.0.1:9100 width=40", "width must be 42 or 48"},
      {"grill 127.0.0.1:9100 copies=0", "copies must be 1 to 9"},
      {"grill 127.0.0.1:9100 copies=10", "copies must be 1 to 9"},
      {"grill 127.0.0.1:9100 codepage=850", "codepage must be 437 or 858"},
      {"grill 127.0.0.1:9100 stations=", "stations: '' is not a station name (1 to 32 of a-z, 0-9, '_' and '-'), or 'all'"},
      {"grill 127.0.0.1:9100 stations=grill,", "stations: '' is not a station name (1 to 32 of a-z, 0-9, '_' and '-'), or 'all'"},
      {"grill 127.0.0.1:9100 stations=Grill", "stations: 'Grill' is not a station name (1 to 32 of a-z, 0-9, '_' and '-'), or 'all'"},
      {"grill 127.0.0.1:9100 width=42 width=48", "option 'width' given twice"},
      {"grill 127.0.0.1:9100 speed=fast", "'speed=fast' is not an option (width=, stations=, copies=, codepage=)"},
      {"grill 127.0.0.1:9100 48", "'48' is not an option (width=, stations=, copies=, codepage=)"},
      {"grill 127.0.0.1:9100 stations=caf\xc3", "not UTF-8"},
      {"grill 127.0.0.1:9100 \x1b", "a control character"},
  };
  for (const Case& c : cases) {
    try {
      // The comment line put in front moves the bad line to number 2, so the expected "printers:2:
      // " also shows that comment lines are counted.
      PrintersFile::parse(std::string("# first\n") + c.line + "\n", "printers");
      // Reached when parse() did not throw. ADD_FAILURE records the failure without leaving the
      // test, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const PrintersFileError& e) {
      EXPECT_EQ(e.what(), std::string("printers:2: ") + c.error) << c.line;
    }
  }
}

TEST(PrintersFile, ANameTwiceAndTooManyPrintersAreRefused) {
  try {
    PrintersFile::parse("grill 127.0.0.1:1\nfryer 127.0.0.1:2\ngrill 127.0.0.1:3\n", "p");
    ADD_FAILURE() << "a repeated name was accepted";
  } catch (const PrintersFileError& e) {
    // Both sides are C strings here, so EXPECT_STREQ is needed: EXPECT_EQ would compare the two
    // pointers. The message gives the line of the repeat and the line of the first use.
    EXPECT_STREQ(e.what(), "p:3: printer 'grill' is named before, on line 1");
  }
  std::string text;
  for (std::size_t i = 0; i < PrintersFile::kMaxPrinters; ++i) {
    // The names p0, p1 and so on all differ, so the check for repeated names cannot be what
    // refuses this text.
    text += "p" + std::to_string(i) + " 127.0.0.1:9100\n";
  }
  // The limit itself is still accepted; one printer more is refused below.
  EXPECT_EQ(PrintersFile::parse(text, "p").printers.size(), PrintersFile::kMaxPrinters);
  try {
    PrintersFile::parse(text + "one-more 127.0.0.1:9100\n", "p");
    ADD_FAILURE() << "more printers than the limit were accepted";
  } catch (const PrintersFileError& e) {
    // With one printer on each line, the first one too many stands on line kMaxPrinters + 1, which
    // is the number the message must carry.
    EXPECT_EQ(e.what(), "p:" + std::to_string(PrintersFile::kMaxPrinters + 1) + ": more than " +
                            std::to_string(PrintersFile::kMaxPrinters) + " printers");
  }
}

TEST(PrintersFile, AFileThatCannotBeReadIsRefusedWithItsPath) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  try {
    PrintersFile::load(missing);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const PrintersFileError& e) {
    // The end of the message is the C library's text for ENOENT.
    EXPECT_EQ(e.what(), missing + ": cannot open: No such file or directory");
  }
  try {
    PrintersFile::load(dir.path());
    ADD_FAILURE() << "a folder loaded";
  } catch (const PrintersFileError& e) {
    EXPECT_EQ(e.what(), dir.path() + ": not a regular file");
  }
  const std::string big = dir.file("big");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before load() looks at it. It is one byte past the limit, and as a single long comment it
  // would otherwise parse as a file without printers, so its size is the one reason to refuse it.
  std::ofstream(big) << std::string(PrintersFile::kMaxFileBytes + 1, '#');
  try {
    PrintersFile::load(big);
    ADD_FAILURE() << "a file past the limit loaded";
  } catch (const PrintersFileError& e) {
    EXPECT_EQ(e.what(), big + ": larger than " + std::to_string(PrintersFile::kMaxFileBytes) + " bytes");
  }
  const std::string good = dir.file("good");
  std::ofstream(good) << "grill 127.0.0.1:9100\n";
  EXPECT_EQ(PrintersFile::load(good).printers.size(), 1u);
}

// --- code pages --------------------------------------------------------------

// The code point iconv reads byte as in page, or 0 when it reads none.
char32_t iconv_code_point(CodePage page, unsigned char byte) {
  // The name is built from the page's number, such as "CP437", so a page added to the tests must
  // have a number that iconv knows in this form.
  const std::string name = "CP" + std::to_string(code_page_number(page));
  // UTF-32LE gives four bytes per character in a fixed order and without a byte order mark, so the
  // result fits out and can be put together the same way on any machine.
  iconv_t converter = iconv_open("UTF-32LE", name.c_str());
  // iconv_open() reports failure as -1 cast to iconv_t, not as a null pointer. There is nothing to
  // close in that case.
  if (converter == reinterpret_cast<iconv_t>(-1)) return 0;
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[4] = {};
  // iconv() moves these pointers and lowers the counts as it goes, so it is given copies and the
  // arrays stay where they are.
  char* in_at = in;
  char* out_at = reinterpret_cast<char*>(out);
  std::size_t in_left = 1, out_left = sizeof out;
  const std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
  iconv_close(converter);
  // A result of -1 means the byte has no character in the page. The count left in out is checked
  // too, so that a conversion which wrote fewer than four bytes is not read as a character.
  if (done == static_cast<std::size_t>(-1) || out_left != 0) return 0;
  // The lowest byte comes first: 0xD5 in code page 858 gives AC 20 00 00, which is U+20AC, the
  // euro sign.
  return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
}

// Latin letters and the signs a menu uses: Latin-1's printable half,
// Latin Extended-A and -B, and the currency signs.
bool latin(char32_t c) {
  // The 0 that iconv_code_point() returns for an unreadable byte lies outside both ranges, so
  // callers pass over such bytes without a check of their own. Box-drawing signs and Greek letters
  // fall outside as well.
  return (c >= 0xA0 && c <= 0x24F) || (c >= 0x20A0 && c <= 0x20CF);
}

// This goes from the character to our byte and back through iconv, which finds wrong entries but
// not absent ones. The next test goes the other way, from iconv's character to our byte, and finds
// the absent ones.
TEST(CodePage, EveryByteOfTheTablesIsTheOneTheCLibraryReadsAsThatCharacter) {
  for (CodePage page : {CodePage::CP437, CodePage::CP858}) {
    for (char32_t c = 0xA0; c < 0x3000; ++c) {
      const std::uint8_t byte = code_page_byte(page, c);
      if (byte == 0 || byte < 0x80) continue;  // none, or a typographic stand-in
      EXPECT_EQ(iconv_code_point(page, byte), c)
          << code_page_number(page) << " U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(CodePage, EveryLatinCharacterOfThePagesHasItsByte) {
  for (CodePage page : {CodePage::CP437, CodePage::CP858}) {
    int latin_bytes = 0;
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
      const char32_t c = iconv_code_point(page, static_cast<unsigned char>(byte));
      if (!latin(c)) continue;
      ++latin_bytes;
      EXPECT_EQ(code_page_byte(page, c), byte)
          << code_page_number(page) << " U+" << std::hex << static_cast<unsigned>(c);
    }
    // The pages' Latin halves: a table that lost most of them would still
    // pass the loop above if iconv knew no page.
    EXPECT_GT(latin_bytes, page == CodePage::CP858 ? 90 : 50);
  }
}

TEST(CodePage, TextBecomesOneBytePerCharacterAndNoCommandCanPass) {
  struct Case {
    CodePage page;
    const char* utf8;
    const char* bytes;
  };
  const Case cases[] = {
      {CodePage::CP437, "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9""e", "Cr\x8Ame br\x96l\x82" "e"},
      {CodePage::CP858, "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9""e", "Cr\x8Ame br\x96l\x82" "e"},
      {CodePage::CP437, "5 \xe2\x82\xac", "5 ?"},        // no euro in 437
      {CodePage::CP858, "5 \xe2\x82\xac", "5 \xD5"},
      {CodePage::CP858, "\xc3\x98l", "\x9Dl"},           // in 858, not in 437
      {CodePage::CP437, "\xc3\x98l", "?l"},
      {CodePage::CP437, "\xe5\xaf\xbf\xe5\x8f\xb8", "??"},  // one '?' per character
      {CodePage::CP437, "\xf0\x9f\x8d\x94", "?"},
      {CodePage::CP437, "a\x1b@b\x1d" "V\x10\x04\x01", "a?@b?V???"},
      {CodePage::CP437, "tab\there\x7f\xc2\x85", "tab?here??"},
      {CodePage::CP437, "\xe2\x80\x9c" "Chef\xe2\x80\x99s\xe2\x80\x9d \xe2\x80\x93 hot",
       "\"Chef's\" - hot"},
      {CodePage::CP437, "bad \xc3 \xed\xa0\x80 \xc0\xaf", "bad ? ??? ??"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_for_printer(c.page, code_points_of(c.utf8)), c.bytes) << c.utf8;
  }
}

// --- tickets -------------------------------------------------------------------

Timestamp kCreated = 1798189200000;  // a fixed moment; shown in local time

// Items carry order number 1004 whatever order they are added to. Tests with order 1000 still
// expect "#1000", because the number on the ticket comes from the order and not from its items.
std::shared_ptr<Item> item(int id, const std::string& description, int quantity,
                           const std::string& station, std::vector<std::string> notes = {}) {
  auto made = std::make_shared<Item>(1004, id, ItemStatus::NEW, description, quantity);
  made->set_station(station);
  made->set_notes(std::move(notes));
  return made;
}

// The fryer item stands between two grill items, so a ticket for the grill has to skip one in the
// middle and keep the order of the rest.
Order rush_order() {
  Order order(1004, OrderStatus::NEW);
  // This is the time the ticket prints, so tests that compare the time line set it to a known
  // moment.
  order.set_reached_at(OrderStatus::NEW, kCreated);
  OrderDetails details;
  details.type = OrderType::DINE_IN;
  details.table = "12";
  details.customer = "Ana";
  details.priority = Priority::RUSH;
  order.set_details(details);
  order.add_item(item(1, "Burger", 2, "grill", {"no onions", "extra cheese"}));
  order.add_item(item(2, "Fries", 1, "fryer"));
  order.add_item(item(3, "Steak, medium rare", 1, "grill"));
  return order;
}

// An empty station list makes a printer that takes every item. The name "grill" is also the last
// line of an order's ticket, even when the items belong to another station such as "kitchen".
// Copies and code page keep their defaults of one and 437.
PrinterEntry printer(std::vector<std::string> stations, int width = 42) {
  PrinterEntry entry;
  entry.name = "grill";
  entry.host = "127.0.0.1";
  entry.port = "9100";
  entry.stations = std::move(stations);
  entry.width = width;
  return entry;
}

// The local time as the ticket shows it, made here with the C library.
std::string local_minute(Timestamp at) {
  // A Timestamp counts milliseconds and time_t seconds. The text depends on the time zone of the
  // machine, as the ticket's does, so the tests hold in any zone.
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

PrintedLine line(const std::string& text, bool large = false, bool inverse = false, bool bold = false) {
  PrintedLine printed;
  printed.text = text;
  printed.large = large;
  printed.inverse = inverse;
  printed.bold = bold;
  return printed;
}

PrintedLine bold(const std::string& text) { return line(text, false, false, true); }

TEST(Ticket, AnOrdersTicketHasItsNumberDetailsAndTheItemsOfThePrintersStations) {
  const auto bytes = order_ticket(rush_order(), printer({"grill"}), TicketKind::NEW_ORDER);
  // ASSERT rather than EXPECT, because the next line dereferences the result, which is empty when
  // a printer has no item to print.
  ASSERT_TRUE(bytes);
  const auto printout = decode_escpos(*bytes);
  ASSERT_EQ(printout.fault, "");
  ASSERT_EQ(printout.tickets.size(), 1u);
  EXPECT_EQ(printout.torn, 0u);
  const std::string rule(42, '-');
  // The fries are absent because their station is the fryer. Large, inverse and bold are given
  // along with the text, so a line with the right words in the wrong style is caught too. Notes
  // are indented by four blanks, the width of "2 x ", and so begin under the description.
  const std::vector<PrintedLine> expected = {
      line("#1004", true),
      line(" RUSH ", false, true),
      line("Dine in, table 12"),
      line("Customer: Ana"),
      line(local_minute(kCreated)),
      line(rule),
      bold("2 x Burger"),
      line("    no onions"),
      line("    extra cheese"),
      bold("1 x Steak, medium rare"),
      line(rule),
      line("grill"),
  };
  EXPECT_EQ(printout.tickets[0].lines, expected) << testing::PrintToString(printout.tickets[0].texts());
  EXPECT_EQ(printout.tickets[0].code_page, 437);
}

TEST(Ticket, APrinterForEveryStationGetsEveryItemAndOneForNoneOfThemNoTicket) {
  const auto all = order_ticket(rush_order(), printer({}), TicketKind::NEW_ORDER);
  ASSERT_TRUE(all);
  // decode_escpos() returns a temporary that is gone after this statement; auto makes texts a copy
  // of its own, which stays valid.
  const auto texts = decode_escpos(*all).tickets.at(0).texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "1 x Fries"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "2 x Burger"), 1);
  // A printer with nothing to do gets no ticket at all, rather than one with a heading and no
  // items.
  EXPECT_FALSE(order_ticket(rush_order(), printer({"bar", "dessert"}), TicketKind::NEW_ORDER));
}

TEST(Ticket, AnOrderWithoutDetailsHasOnlyItsNumberTimeAndItems) {
  Order order(1000, OrderStatus::NEW);
  order.set_reached_at(OrderStatus::NEW, kCreated);
  order.add_item(item(1, "Tea", 3, "kitchen"));
  const auto bytes = order_ticket(order, printer({}), TicketKind::REPRINT);
  ASSERT_TRUE(bytes);
  const auto printout = decode_escpos(*bytes);
  ASSERT_EQ(printout.tickets.size(), 1u);
  const std::string rule(42, '-');
  // Without set_details() there is no line for type, customer or priority, and none is left blank.
  // REPRINT comes straight after the number, where staff see it before the items.
  EXPECT_EQ(printout.tickets[0].lines,
            (std::vector<PrintedLine>{line("#1000", true), bold("REPRINT"), line(local_minute(kCreated)),
                                      line(rule), bold("3 x Tea"), line(rule), line("grill")}));
}

TEST(Ticket, LongTextsWrapAtWordsWithinTheWidthAndUnderTheirIndent) {
  Order order(1000, OrderStatus::NEW);
  order.set_reached_at(OrderStatus::NEW, kCreated);
  OrderDetails details;
  details.type = OrderType::TAKEOUT;
  details.note = "Allergy: peanuts and tree nuts, please keep everything apart";
  order.set_details(details);
  order.add_item(item(1, "Double bacon cheeseburger with caramelised onions and a side salad", 12,
                      "grill", {"dressing on the side, and no croutons at all please, thanks"}));
  // A word longer than the line has no blank to wrap at, so it has to be cut at the width.
  order.add_item(item(2, std::string(50, 'x'), 1, "grill"));
  for (int width : {42, 48}) {
    const auto bytes = order_ticket(order, printer({}, width), TicketKind::NEW_ORDER);
    ASSERT_TRUE(bytes);
    const auto printout = decode_escpos(*bytes);
    ASSERT_EQ(printout.tickets.size(), 1u);
    for (const auto& printed : printout.tickets[0].lines) {
      // Large characters are twice as wide, so only half as many fit: 21 on a 42-column printer
      // and 24 on a 48-column one.
      EXPECT_LE(printed.text.size(), static_cast<std::size_t>(printed.large ? width / 2 : width))
          << printed.text;
    }
    const auto texts = printout.tickets[0].texts();
    if (width == 42) {
      // The first two lines, the number and the order type, are left out; the type is checked on
      // its own below.
      const std::vector<std::string> body(texts.begin() + 2, texts.end());
      // The note's first line is 37 characters, and " please" would make it 44, past 42, so it
      // wraps there. Each continuation has its own indent: two blanks for the order's note, five
      // under "12 x ", and six for an item's note, two more than its first line. The 50 x's split
      // into 38 after the four characters of "1 x ", which fills the 42, and the other 12 go
      // below.
      EXPECT_EQ(body, (std::vector<std::string>{
                          local_minute(kCreated),
                          "Note: Allergy: peanuts and tree nuts,",
                          "  please keep everything apart",
                          std::string(42, '-'),
                          "12 x Double bacon cheeseburger with",
                          "     caramelised onions and a side salad",
                          "    dressing on the side, and no croutons",
                          "      at all please, thanks",
                          "1 x " + std::string(38, 'x'),
                          "    " + std::string(12, 'x'),
                          std::string(42, '-'),
                          "grill",
                      }));
      EXPECT_EQ(texts[1], "Takeout");
    }
  }
}

TEST(Ticket, TheCodePageIsChosenOnThePaperAndTextIsEncodedForIt) {
  Order order(1000, OrderStatus::NEW);
  order.add_item(item(1, "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9""e 5\xe2\x82\xac", 1, "kitchen",
                      {"\x1b@ no \xe7\x94\x9c"}));
  PrinterEntry entry = printer({});
  for (CodePage page : {CodePage::CP437, CodePage::CP858}) {
    entry.code_page = page;
    // The ticket is dereferenced without a check because this printer takes every station and the
    // order has an item.
    const auto printout = decode_escpos(*order_ticket(order, entry, TicketKind::NEW_ORDER));
    ASSERT_EQ(printout.fault, "");
    ASSERT_EQ(printout.tickets.size(), 1u);
    EXPECT_EQ(printout.tickets[0].code_page, code_page_number(page));
    const auto texts = printout.tickets[0].texts();
    EXPECT_EQ(texts.at(3), page == CodePage::CP858 ? "1 x Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9""e 5\xe2\x82\xac"
                                                   : "1 x Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9""e 5?");
    // The escape byte becomes '?' while its '@' stays as text, so a note cannot reset the printer.
    // The three bytes of the last character make a single '?'.
    EXPECT_EQ(texts.at(4), "    ?@ no ?");
  }
}

TEST(Ticket, EachCopyIsAWholeTicketWithItsCut) {
  PrinterEntry entry = printer({"grill"});
  entry.copies = 3;
  const auto printout = decode_escpos(*order_ticket(rush_order(), entry, TicketKind::NEW_ORDER));
  // All copies travel in one string of bytes, and the decoder finds three separate tickets in it.
  ASSERT_EQ(printout.tickets.size(), 3u);
  EXPECT_EQ(printout.tickets[0].lines, printout.tickets[2].lines);
  EXPECT_EQ(printout.tickets[1].lines.at(0), line("#1004", true));
}

TEST(Ticket, VoidsAndRecallsPrintAShortTicket) {
  const PrinterEntry entry = printer({"grill"});
  // One minute after the order was created, so a ticket that printed the order's time in place of
  // the void's or recall's would not match.
  const Timestamp at = kCreated + 60000;
  // These tickets are made from the order's number without its items, so they are not filtered by
  // station, and the result is the bytes themselves with no empty case to check.
  auto printout = decode_escpos(void_ticket(1004, "customer left", at, entry));
  ASSERT_EQ(printout.tickets.size(), 1u);
  EXPECT_EQ(printout.tickets[0].lines,
            (std::vector<PrintedLine>{line("VOID #1004", true), line("customer left"), line(local_minute(at))}));
  printout = decode_escpos(recall_ticket(1004, at, entry));
  ASSERT_EQ(printout.tickets.size(), 1u);
  EXPECT_EQ(printout.tickets[0].lines,
            (std::vector<PrintedLine>{line("RECALL #1004", true), line(local_minute(at))}));
}

// --- the printer's answers and the pauses ----------------------------------------

TEST(PrinterStatus, TheThreeAnswersTellOnlinePaperCoverAndErrors) {
  struct Case {
    std::uint8_t answer[3];
    // When known is false the answer is no valid status, and the other columns of that row are not
    // looked at.
    bool known, ready, online, paper_end, cover_open, error, near_end;
  };
  // 0x12 is the answer with nothing to report; the other rows add bits to it. 0x1A is 0x12 with
  // 0x08, offline; in the second answer 0x04 is an open cover, 0x20 the end of the paper and 0x40
  // an error; in the third 0x0C is paper near its end and 0x60 paper out. A printer may be online
  // and still not ready, as in the row with 0x60. The last four rows break the fixed bits: 0x00
  // lacks the two that must be set, while 0x92, 0x13 and 'O' set one that must be clear.
  const Case cases[] = {
      {{0x12, 0x12, 0x12}, true, true, true, false, false, false, false},
      {{0x16, 0x12, 0x12}, true, true, true, false, false, false, false},  // drawer pin high
      {{0x12, 0x12, 0x1E}, true, true, true, false, false, false, true},
      {{0x1A, 0x32, 0x7E}, true, false, false, true, false, false, true},
      {{0x1A, 0x12, 0x12}, true, false, false, false, false, false, false},
      {{0x1A, 0x16, 0x12}, true, false, false, false, true, false, false},
      {{0x1A, 0x52, 0x12}, true, false, false, false, false, true, false},
      {{0x12, 0x12, 0x60 | 0x12}, true, false, true, true, false, false, false},
      {{0x00, 0x12, 0x12}, false, false, false, false, false, false, false},
      {{0x12, 0x92, 0x12}, false, false, false, false, false, false, false},
      {{0x12, 0x12, 0x13}, false, false, false, false, false, false, false},
      {{'O', 'K', '\n'}, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The int casts print the bytes as numbers; a std::uint8_t would be written as a character.
    SCOPED_TRACE(testing::Message() << std::hex << int(c.answer[0]) << " " << int(c.answer[1]) << " "
                                    << int(c.answer[2]));
    const auto status = EscPos::decode_status(c.answer);
    ASSERT_EQ(status.has_value(), c.known);
    if (!status) continue;
    EXPECT_EQ(status->ready(), c.ready);
    EXPECT_EQ(status->online, c.online);
    EXPECT_EQ(status->paper_end, c.paper_end);
    EXPECT_EQ(status->cover_open, c.cover_open);
    EXPECT_EQ(status->error, c.error);
    EXPECT_EQ(status->paper_near_end, c.near_end);
  }
  // Three requests of three bytes each, DLE EOT and a number, one for each answer that
  // decode_status() takes.
  EXPECT_EQ(EscPos::status_query(), std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9));
}

TEST(PrinterRetry, PausesStartAtASecondAndDoubleUpToTheLimit) {
  using std::chrono::milliseconds;
  std::vector<long> pauses;
  milliseconds pause{0};
  for (int i = 0; i < 8; ++i) {
    // Each pause is worked out from the one before, with 0 for the first try. After 16000 the
    // double would be 32000, so the limit of 30000 takes over and stays.
    pause = next_retry_pause(pause, milliseconds(30000));
    pauses.push_back(static_cast<long>(pause.count()));
  }
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // A limit below one second also cuts the first pause. StoredPrinting relies on this with its
  // limit of 100 ms, which keeps the tries close together.
  EXPECT_EQ(next_retry_pause(milliseconds(0), milliseconds(200)).count(), 200);
  EXPECT_EQ(next_retry_pause(milliseconds(200), milliseconds(200)).count(), 200);
}

// --- the queue's table ------------------------------------------------------------

std::shared_ptr<Order> one_item_order(const std::string& description) {
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1, 1, ItemStatus::NEW, description, 1));
  return order;
}

std::int64_t stored_jobs(const std::string& path) {
  // A fresh connection for each call sees what is committed at that moment. It does not take the
  // write turn, so it can be called while a test holds it.
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  return db.query_int("SELECT count(*) FROM print_jobs");
}

// A print service on the database at path (made there by a store) and one
// fake printer, with the registry it prints from.
struct StoredPrinting {
  explicit StoredPrinting(std::chrono::milliseconds store_after)
      : path(dir.file("orders.db")), store(path) {
    // A short limit on the pauses lets a printer that is switched on again be tried soon, so the
    // tests need not wait long.
    settings.retry_limit = std::chrono::milliseconds(100);
    settings.store_after = store_after;
  }
  // Kept apart from the constructor so that a test can first switch the printer off or note the
  // state of the database.
  void start() {
    printing = std::make_unique<PrintService>(
        settings, PrintersFile::parse("grill " + grill.address() + "\n", "printers"),
        std::make_unique<PrintJournal>(path, store.write_turn()));
    printing->start(server);
  }
  ~StoredPrinting() {
    // Stopped here, while the server, the printer and the store it works with still exist.
    // printing is null when start() was never called.
    if (printing) printing->stop();
  }
  void order(const std::string& description) {
    // A failed ASSERT returns from this helper alone; the test that called it goes on.
    ASSERT_EQ(server.create_order(one_item_order(description)).code, ResultCode::CREATED);
  }

  // The order of these members matters. path is made from dir, store opens path, and server is
  // built from credentials. Destruction runs backwards, so the print service goes first and the
  // folder last, after the store has closed its file.
  TempDir dir;
  const std::string path;
  OrderStore store;  // the schema, print_jobs included, and the write turn
  TestSupport::FakePrinter grill;
  PrintSettings settings;
  const CredentialTable credentials =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  Server server{credentials};
  std::unique_ptr<PrintService> printing;
};

TEST(PrintServiceConcurrency, ATableThatCannotBeWrittenLeavesTheTicketsToPrintFromMemory) {
  // With store_after at zero a ticket is due for the table at once, so the missing table is met
  // without a wait.
  StoredPrinting stored(std::chrono::milliseconds(0));
  stored.start();
  {
    // The inner scope closes this connection before any order is made, so it holds nothing in the
    // database while the service works.
    Sqlite::Connection other(stored.path, SQLITE_OPEN_READWRITE);
    other.exec("DROP TABLE print_jobs");
  }
  stored.order("soup");
  stored.order("tea");
  ASSERT_TRUE(stored.grill.wait_for_tickets(2));
  const auto printout = stored.grill.printout();
  // The tickets must come out once the table is gone, and still in the order the orders were made.
  EXPECT_EQ(printout.tickets.at(0).lines.at(0).text, "#1000");
  EXPECT_EQ(printout.tickets.at(1).lines.at(0).text, "#1001");
}

// The store's commit holds the write turn: the journal waits for it rather
// than meeting the store's lock in the database.
TEST(PrintServiceConcurrency, TheJournalWritesOnlyInItsTurnAtTheDatabase) {
  StoredPrinting stored(std::chrono::milliseconds(0));
  // Switched off before the service starts, so the ticket has to wait and becomes one to store.
  stored.grill.switch_off();
  stored.start();
  {
    const std::lock_guard<std::mutex> commit(stored.store.write_turn());
    // The order is created while this thread holds the write turn, so create_order() must not wait
    // for the journal; if it did, the test would hang here.
    stored.order("soup");
    // Expected to run out: for half a second no row may appear. This check takes its full time
    // whenever the test passes.
    EXPECT_FALSE(TestSupport::eventually([&] { return stored_jobs(stored.path) > 0; },
                                         TestSupport::Seconds(0.5)));
  }
  // The lock is free again, and the ticket that was held back must now be stored, once.
  EXPECT_TRUE(TestSupport::eventually([&] { return stored_jobs(stored.path) == 1; }));
}

// A ticket its printer takes within store_after never reaches the table;
// one that waits longer is stored, and goes once it printed.
TEST(PrintServiceConcurrency, OnlyTicketsThatWaitForTheirPrinterAreStored) {
  StoredPrinting stored(std::chrono::milliseconds(200));
  Sqlite::Connection watcher(stored.path, SQLITE_OPEN_READWRITE);
  // Changes when another connection commits to the database.
  const std::int64_t version = watcher.query_int("PRAGMA data_version");
  stored.start();
  for (const char* item : {"soup", "tea", "pie"}) stored.order(item);
  ASSERT_TRUE(stored.grill.wait_for_tickets(3));
  // Past store_after, with nothing left waiting: nothing was written.
  EXPECT_FALSE(TestSupport::eventually(
      [&] { return watcher.query_int("PRAGMA data_version") != version; },
      TestSupport::Seconds(0.6)));
  stored.grill.switch_off();
  stored.order("stew");
  stored.order("cake");
  EXPECT_TRUE(TestSupport::eventually([&] { return stored_jobs(stored.path) == 2; }));
  stored.grill.switch_on();
  // The count runs from the start of the test: three tickets printed earlier and the two that
  // waited.
  ASSERT_TRUE(stored.grill.wait_for_tickets(5));
  // A row is removed after its ticket has printed, so the table may still hold it for a moment
  // when the printer has the fifth ticket; hence the wait instead of a single look.
  EXPECT_TRUE(TestSupport::eventually([&] { return stored_jobs(stored.path) == 0; }));
}

}  // namespace
