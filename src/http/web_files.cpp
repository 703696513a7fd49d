/*
 * Looks up embedded web files by name and picks their content type from the file extension.
 */
#include "http/web_files.h"

#include <cstring>

// The table of the generated source (src/http/embed_web_files.cmake).
extern const WebFile kWebFiles[];
extern const std::size_t kWebFileCount;

// Compares exact names one by one; null means no such file. The result points into the static
// table, so the caller must not free it.
const WebFile* find_web_file(const std::string& name) {
  for (std::size_t i = 0; i < kWebFileCount; ++i) {
    if (name == kWebFiles[i].name) return &kWebFiles[i];
  }
  return nullptr;
}

std::string web_content_type(const std::string& name) {
  struct Type {
    const char* extension;
    const char* content_type;
  };
  static const Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  for (const Type& type : types) {
    const std::size_t length = std::strlen(type.extension);
    // Case matters, and something must precede the extension: "a.PNG" and a bare ".js" both fall
    // through to the default type.
    if (name.size() > length && name.compare(name.size() - length, length, type.extension) == 0) {
      return type.content_type;
    }
  }
  return "application/octet-stream";
}
