/*
 * Samples another process's memory, thread count, open descriptors and CPU time from its /proc
 * entries. Each function opens its file or directory afresh and keeps no state, so a process that
 * has gone shows up as an invalid status or -1.
 */
#include "proc_status.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

ProcStatus read_proc_status(long pid) {
  ProcStatus status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return status;
  std::string line;
  bool have_rss = false, have_threads = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmRSS:") have_rss = static_cast<bool>(fields >> status.rss_kib);
    if (name == "Threads:") have_threads = static_cast<bool>(fields >> status.threads);
  }
  // Both lines must have parsed: a zombie still has a status file but no VmRSS line, so it comes
  // back invalid.
  status.valid = have_rss && have_threads;
  return status;
}

long count_descriptors(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

double cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return -1;
  // The command name, in parentheses, may hold spaces: fields are counted
  // after its closing one. utime and stime are fields 14 and 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Stepping over the parenthesis and the space starts the stream at field 3, so the loop drops
  // fields 3 to 13.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  // Both values are clock ticks: at 100 per second, 230 + 20 gives 2.5.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
