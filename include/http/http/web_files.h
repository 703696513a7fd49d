#pragma once

#include <cstddef>
#include <string>

// The page files of web/, built into the program (generated at build time
// from the files themselves), so the pages need nothing from outside.
struct WebFile {
  const char* name;          // the file name in web/, e.g. "board.js"
  const unsigned char* data;
  std::size_t size;
};

// The file of that name, or nullptr. The data lives for the whole program.
// Thread-safe.
const WebFile* find_web_file(const std::string& name);

// The Content-Type for a file name, from its extension ("text/html;
// charset=utf-8", ...); "application/octet-stream" for an unknown one.
std::string web_content_type(const std::string& name);
