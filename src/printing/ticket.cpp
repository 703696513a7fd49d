#include "printing/ticket.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "printing/code_page.h"
#include "printing/escpos.h"

namespace {

using Text = std::vector<char32_t>;

enum class Style { NORMAL, LARGE, INVERSE, BOLD };

// Lines of a ticket for one printer: wrapped at its width, encoded into
// its code page, each with the commands of its style around it.
class TicketWriter {
 public:
  explicit TicketWriter(const PrinterEntry& printer) : printer_(printer) {
    bytes_ += EscPos::initialise();
    bytes_ += EscPos::select_code_page(printer.code_page);
  }

  // text wrapped at the width (at words where it can), every line after
  // the first starting with continuation_indent blanks; first_indent
  // blanks before the first.
  void add(Style style, const std::string& text, std::size_t first_indent = 0,
           std::size_t continuation_indent = 0) {
    const std::size_t columns = style == Style::LARGE ? printer_.width / 2 : printer_.width;
    Text rest = blanks_for_tabs(code_points_of(text));
    std::size_t indent = first_indent;
    do {
      const std::size_t room = columns > indent ? columns - indent : 1;
      const std::size_t next_room =
          columns > continuation_indent ? columns - continuation_indent : 1;
      const std::size_t cut = break_point(rest, room, next_room);
      Text line(indent, U' ');
      line.insert(line.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut));
      // Blanks where a line breaks are no part of either line.
      if (cut < rest.size()) {
        while (line.size() > indent && line.back() == U' ') line.pop_back();
      }
      write_line(style, line);
      std::size_t next = cut;
      while (next < rest.size() && rest[next] == U' ') ++next;
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(next));
      indent = continuation_indent;
    } while (!rest.empty());
  }

  void rule() { write_line(Style::NORMAL, Text(static_cast<std::size_t>(printer_.width), U'-')); }

  // The ticket so far as many times as the printer's copies, each cut.
  std::string finish() {
    bytes_ += EscPos::feed_lines(3);
    bytes_ += EscPos::cut();
    std::string all;
    for (int copy = 0; copy < printer_.copies; ++copy) all += bytes_;
    return all;
  }

 private:
  static Text blanks_for_tabs(Text text) {
    for (char32_t& c : text) {
      if (c == U'\t') c = U' ';
    }
    return text;
  }

  // How many characters of text go on a line of room columns: all of them
  // when they fit, else up to the last blank that fits, else room. A word
  // longer than the next lines' room (next_room) is cut where the line
  // ends instead of leaving the line short for nothing.
  static std::size_t break_point(const Text& text, std::size_t room, std::size_t next_room) {
    if (text.size() <= room) return text.size();
    for (std::size_t at = room; at > 0; --at) {
      if (text[at] != U' ') continue;
      std::size_t word_end = at + 1;
      while (word_end < text.size() && text[word_end] != U' ') ++word_end;
      return word_end - (at + 1) > next_room ? room : at;
    }
    return room;
  }

  void write_line(Style style, const Text& line) {
    switch (style) {
      case Style::LARGE: bytes_ += EscPos::double_size(true); break;
      case Style::INVERSE: bytes_ += EscPos::inverse(true); break;
      case Style::BOLD: bytes_ += EscPos::bold(true); break;
      case Style::NORMAL: break;
    }
    bytes_ += encode_for_printer(printer_.code_page, line);
    bytes_ += EscPos::kLineFeed;
    switch (style) {
      case Style::LARGE: bytes_ += EscPos::double_size(false); break;
      case Style::INVERSE: bytes_ += EscPos::inverse(false); break;
      case Style::BOLD: bytes_ += EscPos::bold(false); break;
      case Style::NORMAL: break;
    }
  }

  const PrinterEntry& printer_;
  std::string bytes_;
};

const char* type_text(OrderType type) {
  switch (type) {
    case OrderType::DINE_IN: return "Dine in";
    case OrderType::TAKEOUT: return "Takeout";
    case OrderType::DELIVERY: return "Delivery";
    case OrderType::DRIVE_THRU: return "Drive-thru";
    case OrderType::NONE: break;
  }
  return "";
}

// "Dine in, table 12", "Table 12", "Takeout", or "" when neither is given.
std::string type_and_table(const OrderDetails& details) {
  std::string text = type_text(details.type);
  if (details.table.empty()) return text;
  return text.empty() ? "Table " + details.table : text + ", table " + details.table;
}

// Notes are indented under their item, and so is an item's second line.
constexpr std::size_t kNoteIndent = 4;

}  // namespace

std::string ticket_time_text(Timestamp at) {
  const std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::optional<std::string> order_ticket(const Order& order, const PrinterEntry& printer,
                                        TicketKind kind) {
  std::vector<const Item*> items;
  for (const auto& item : order.get_items()) {
    if (printer.prints_station(item->get_station())) items.push_back(item.get());
  }
  if (items.empty()) return std::nullopt;
  const OrderDetails& details = order.get_details();
  TicketWriter ticket(printer);
  ticket.add(Style::LARGE, "#" + std::to_string(order.get_order_id()));
  if (details.priority == Priority::RUSH) ticket.add(Style::INVERSE, " RUSH ");
  if (kind == TicketKind::REPRINT) ticket.add(Style::BOLD, "REPRINT");
  if (const std::string where = type_and_table(details); !where.empty()) {
    ticket.add(Style::NORMAL, where);
  }
  if (!details.customer.empty()) ticket.add(Style::NORMAL, "Customer: " + details.customer, 0, 2);
  ticket.add(Style::NORMAL, ticket_time_text(order.get_created_at()));
  if (!details.note.empty()) ticket.add(Style::NORMAL, "Note: " + details.note, 0, 2);
  ticket.rule();
  for (const Item* item : items) {
    const std::string quantity = std::to_string(item->get_quantity()) + " x ";
    ticket.add(Style::BOLD, quantity + item->get_description_ref(), 0, quantity.size());
    for (const std::string& note : item->get_notes()) {
      ticket.add(Style::NORMAL, note, kNoteIndent, kNoteIndent + 2);
    }
  }
  ticket.rule();
  ticket.add(Style::NORMAL, printer.name);
  return ticket.finish();
}

std::string void_ticket(int order_id, const std::string& reason, Timestamp at,
                        const PrinterEntry& printer) {
  TicketWriter ticket(printer);
  ticket.add(Style::LARGE, "VOID #" + std::to_string(order_id));
  if (!reason.empty()) ticket.add(Style::NORMAL, reason);
  ticket.add(Style::NORMAL, ticket_time_text(at));
  return ticket.finish();
}

std::string recall_ticket(int order_id, Timestamp at, const PrinterEntry& printer) {
  TicketWriter ticket(printer);
  ticket.add(Style::LARGE, "RECALL #" + std::to_string(order_id));
  ticket.add(Style::NORMAL, ticket_time_text(at));
  return ticket.finish();
}
