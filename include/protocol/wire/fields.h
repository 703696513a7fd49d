#pragma once

#include <string>
#include <vector>

// Splits text at every separator. The empty text yields no fields; n
// separators yield n + 1 fields, empty ones kept, nothing trimmed.
std::vector<std::string> split(const std::string& text, char separator);

// A decimal int above 0. Leading white space and a sign are accepted (" 7",
// "+7"). Throws std::invalid_argument (no digits, "integer X is not
// positive", "trailing non-digit characters", checked in that order) or
// std::out_of_range (outside int).
int parse_positive_int(const std::string& field);
