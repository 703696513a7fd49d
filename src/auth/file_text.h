#pragma once

#include <string>
#include <vector>

// Reading the credential file, shared by CredentialTable and CredentialFile.
namespace Auth {

// Appends everything left to read on fd to text. False on a read error,
// with errno as read left it.
bool read_whole(int fd, std::string& text);

// The lines of text without their '\n'; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace Auth
