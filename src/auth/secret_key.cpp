#include "auth/secret_key.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/file_text.h"
#include "io/robust_io.h"
#include "io/unique_fd.h"
#include "util/hex.h"

namespace {

constexpr std::size_t kKeyBytes = 32;

std::string with_reason(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The key of a file's text, or "" when it is not 64 hex digits and a newline.
std::string key_of(const std::string& text) {
  if (text.size() != 2 * kKeyBytes + 1 || text.back() != '\n') return "";
  std::string key;
  for (std::size_t i = 0; i < 2 * kKeyBytes; i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return "";
      value = value * 16 + digit;
    }
    key += static_cast<char>(value);
  }
  return key;
}

// Makes a new key file at path unless one exists; a file that appears
// meanwhile (another server) is left as it is and used.
void create(const std::string& path) {
  unsigned char bytes[kKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw SecretKeyError(path + ": no random bytes from the system");
  const std::string text = Util::hex_encode(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes)) + "\n";
  OPENSSL_cleanse(bytes, sizeof bytes);
  // mkstemp: a new name of its own (O_CREAT | O_EXCL), mode 0600, so that
  // no two starts, nor anyone else, share the file being written.
  std::string part = path + ".part-XXXXXX";
  {
    UniqueFd fd(::mkostemp(part.data(), O_CLOEXEC));
    if (!fd.valid()) throw SecretKeyError(with_reason(path + ": cannot create", errno));
    if (robust_writen(fd.get(), text.data(), text.size()) < 0 || ::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(part.c_str());
      throw SecretKeyError(with_reason(path + ": cannot write", error));
    }
  }
  // link() refuses to replace an existing name, so whoever is first wins.
  const bool linked = ::link(part.c_str(), path.c_str()) == 0;
  const int error = errno;
  ::unlink(part.c_str());
  if (!linked && error != EEXIST) throw SecretKeyError(with_reason(path + ": cannot create", error));
  UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace

namespace SecretKey {

std::string load_or_create(const std::string& path) {
  struct stat folder {};
  const std::string folder_path = folder_of(path);
  if (::stat(folder_path.c_str(), &folder) != 0) {
    throw SecretKeyError(with_reason("cannot use folder " + folder_path, errno));
  }
  if (!S_ISDIR(folder.st_mode)) throw SecretKeyError(folder_path + ": not a folder");
  Auth::FileRead read = Auth::read_regular_file(path);
  if (read.failure == Auth::ReadFailure::kOpen && read.error == ENOENT) {
    create(path);
    read = Auth::read_regular_file(path);
  }
  if (read.failure != Auth::ReadFailure::kNone) {
    throw SecretKeyError(path + ": " + Auth::failure_text(read));
  }
  // Whoever could replace the file could choose the key.
  const std::string untrusted = Auth::untrusted_reason(path, read.info);
  if (!untrusted.empty()) throw SecretKeyError(path + ": " + untrusted);
  if ((read.info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw SecretKeyError(path + ": can be read by group or others (make it 0600)");
  }
  std::string key = key_of(read.text);
  OPENSSL_cleanse(read.text.data(), read.text.size());
  if (key.empty()) throw SecretKeyError(path + ": not a session key (64 hex digits and a newline)");
  return key;
}

}  // namespace SecretKey
