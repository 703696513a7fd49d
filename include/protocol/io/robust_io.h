#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

// Exact byte counts over a descriptor, retrying short transfers and EINTR.
// No state: any number of threads may call these on different descriptors.

// n, or fewer only when the stream ends first (0 if it had already ended),
// or -1 on a read error (errno as read left it).
ssize_t robust_readn(int fd, void* buf, size_t n);

// As robust_readn, but gives up at deadline: then -1 with errno ETIMEDOUT
// (bytes read so far are in buf). Waits with poll, so a peer that trickles
// one byte at a time gets no fresh time per byte.
ssize_t robust_readn_until(int fd, void* buf, size_t n,
                           std::chrono::steady_clock::time_point deadline);

// n, or -1 on a write error (errno as write left it). On a socket with a
// send timeout (SO_SNDTIMEO) the timeout bounds the whole transfer, not each
// piece of it: when it runs out, -1 with errno EAGAIN.
ssize_t robust_writen(int fd, const void* buf, size_t n);

// As robust_writen, and also stores in *written how many bytes went out
// before the call returned, so a caller can tell how far a failed write got.
ssize_t robust_writen(int fd, const void* buf, size_t n, size_t* written);

// Writes every byte of the count pieces of iov in gathered writes (writev,
// at most IOV_MAX pieces each), retrying short transfers and EINTR, with
// the send timeout bounding the whole as robust_writen's does. Returns the
// bytes written, or -1 on a write error; *written is how far it got either
// way. iov is used up as scratch: its entries are changed.
ssize_t robust_writev(int fd, iovec* iov, int count, size_t* written);
