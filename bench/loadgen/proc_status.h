#pragma once

// What /proc/<pid>/status tells about another process.
struct ProcStatus {
  bool valid = false;  // false when the file could not be read
  long rss_kib = 0;    // VmRSS
  long threads = 0;    // Threads
};

ProcStatus read_proc_status(long pid);

// The open descriptors of another process of this user (the entries of
// /proc/<pid>/fd), or -1 when they cannot be listed.
long count_descriptors(long pid);

// The CPU time another process has used so far (user and system, all its
// threads), in seconds, or -1 when /proc/<pid>/stat cannot be read.
double cpu_seconds(long pid);
