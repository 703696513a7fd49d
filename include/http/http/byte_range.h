#pragma once

#include <cstddef>
#include <string>

// What a static file answers to a Range header. One range or none: a
// request for several gets the whole file (never a multipart reply, whose
// size the asker would choose), and so does anything that is not a
// bytes range this side understands. Pure; thread-safe.
struct RangeChoice {
  enum class Answer {
    kWhole,          // 200 and the whole file
    kPart,           // 206 and bytes first..last
    kUnsatisfiable,  // 416: the range starts past the end
  };
  Answer answer = Answer::kWhole;
  std::size_t first = 0;
  std::size_t last = 0;  // included
};

// range: the Range header's value ("" when absent); size: the file's.
RangeChoice choose_range(const std::string& range, std::size_t size);
