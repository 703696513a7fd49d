#pragma once

#include <chrono>
#include <string>
#include <vector>

// One frame: four ASCII digits L (1..9999), L - 1 bytes of data, "\n".
// Both throw IOException with fixed texts; thread-safe on distinct
// descriptors. A descriptor must not be written by two threads at once.

// Largest data that fits one frame.
constexpr std::size_t kMaxFrameData = 9998;

// The frame of s: four length digits (the size of s plus the newline), s
// and "\n". Throws IOException "length exceeds 9999 characters" when s is
// too long.
std::string frame_text(const std::string& s);

// Writes frames made by frame_text, back to back, in gathered writes
// (writev) straight from their buffers: no copy, and one system call for
// as many as fit. Throws IOException "could not write frames". The
// strings must stay alive and unchanged during the call.
void write_frames(int fd, const std::vector<const std::string*>& frames);

// Sends s as one frame in a single write. Throws "length exceeds 9999
// characters" before writing anything when s is too long.
void write_string(const std::string& s, int fd);

// Reads exactly one frame and stores its data in s. Blocks until a whole
// frame, an error or the end of the stream. After a failure the stream
// position is undefined and the connection should be given up.
void read_string(int fd, std::string& s);

// As read_string, but throws FrameTimeout "no whole frame in time" once
// deadline has passed without a whole frame.
void read_string(int fd, std::string& s, std::chrono::steady_clock::time_point deadline);
