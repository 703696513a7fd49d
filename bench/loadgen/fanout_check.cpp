#include "fanout_check.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace {

// Every change gets a global index; for it we keep who sent it, its
// position in that updater's sequence and when it was sent.
struct Change {
  std::size_t updater;
  std::size_t position;
  std::int64_t sent_ns;
};

}  // namespace

FanoutCheck check_fanout(const std::vector<std::vector<SentChange>>& sent,
                         const std::vector<std::vector<Received>>& got) {
  FanoutCheck check;
  std::vector<Change> changes;
  std::unordered_map<DisplayKey, std::size_t> index;
  check.first_sent_ns = std::numeric_limits<std::int64_t>::max();
  for (std::size_t u = 0; u < sent.size(); ++u) {
    for (std::size_t p = 0; p < sent[u].size(); ++p) {
      // A key caused twice cannot be told apart at the displays; the second
      // counts as unexpected wherever it arrives.
      if (!index.emplace(sent[u][p].key, changes.size()).second) continue;
      changes.push_back({u, p, sent[u][p].sent_ns});
      check.first_sent_ns = std::min(check.first_sent_ns, sent[u][p].sent_ns);
    }
  }
  check.changes = changes.size();
  if (changes.empty()) check.first_sent_ns = 0;

  std::vector<std::int64_t> latest(changes.size(), std::numeric_limits<std::int64_t>::min());
  std::vector<std::size_t> reached(changes.size(), 0);
  std::vector<std::size_t> first_sequence;
  std::size_t total_deliveries = 0;
  for (std::size_t d = 0; d < got.size(); ++d) {
    std::vector<char> seen(changes.size(), 0);
    std::vector<std::size_t> next_position(sent.size(), 0);  // lowest position still allowed
    std::vector<std::size_t> sequence;
    sequence.reserve(got[d].size());
    for (const auto& r : got[d]) {
      auto it = index.find(r.key);
      if (it == index.end()) {
        ++check.unexpected;
        continue;
      }
      std::size_t g = it->second;
      if (seen[g]) {
        ++check.duplicates;
        continue;
      }
      seen[g] = 1;
      sequence.push_back(g);
      const Change& c = changes[g];
      if (c.position < next_position[c.updater])
        ++check.reordered;
      else
        next_position[c.updater] = c.position + 1;
      ++total_deliveries;
      ++reached[g];
      check.per_delivery.add(r.received_ns - c.sent_ns);
      latest[g] = std::max(latest[g], r.received_ns);
      check.last_received_ns = std::max(check.last_received_ns, r.received_ns);
    }
    check.missing += changes.size() - sequence.size();
    if (d == 0)
      first_sequence = std::move(sequence);
    else if (sequence.size() == first_sequence.size() && sequence != first_sequence)
      ++check.disagreeing;  // same changes, another interleaving of the updaters
  }
  check.deliveries = total_deliveries;
  for (std::size_t g = 0; g < changes.size(); ++g)
    if (!got.empty() && reached[g] == got.size())
      check.last_display.add(latest[g] - changes[g].sent_ns);
  return check;
}
