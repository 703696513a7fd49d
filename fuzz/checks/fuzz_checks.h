#pragma once

#include <string>

// The properties the fuzz targets check, one function per target, shared by
// the libFuzzer targets (which abort on a failed check) and the regression
// test (which feeds them saved inputs). Each takes one input as the fuzzer
// gives it and returns "" when every property held, or a one-line account
// of the first that did not. Crashes, hangs and sanitizer reports are left
// to the tools around the call. Not thread-safe: call from one thread.
namespace FuzzChecks {

// Wire::decode of the input as one line. A refused line must leave the
// target message as it was and throw nothing but InvalidMessage; an accepted
// one must carry its type's fields only, encode, and decode again to a
// message equal in every field (order and items in the same order) that
// encodes to the very same text.
std::string check_decode(const std::string& input);

// read_string, frame after frame, over a pipe or a socketpair that a writer
// thread feeds with the stream in chunks (see the .cpp for the layout of the
// input). Every frame read and the failure that ends the stream must be
// what the framing rules predict; every frame read must write back to the
// same bytes.
std::string check_frames(const std::string& input);

// The input as everything one peer sends on one connection to a Server in
// this process (one account with a cheap hash, one open order). The replies
// must be whole frames of OK or ERROR, one for the login and one for each
// request up to the first that ends the session, "bye" for QUIT, and never
// hold the password.
std::string check_session(const std::string& input);

// The account the session target logs in with, for building seed inputs.
extern const char* const kSessionUser;
extern const char* const kSessionPassword;

}  // namespace FuzzChecks
