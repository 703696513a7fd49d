#pragma once

#include <sys/types.h>

#include <cstddef>

// Exact byte counts over a descriptor, retrying short transfers and EINTR.

// n, or fewer only when the stream ends first (0 if it had already ended),
// or -1 on a read error (errno as read left it).
ssize_t robust_readn(int fd, void* buf, size_t n);

// n, or -1 on a write error (errno as write left it).
ssize_t robust_writen(int fd, const void* buf, size_t n);
