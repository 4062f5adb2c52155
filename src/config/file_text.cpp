/*
 * Reads a configuration file whole and turns operating-system failures into FileRead errors with a
 * display text and a debug rendering. read_text_file refuses a regular file whose reported size
 * exceeds kMaxConfigFileBytes before reading anything. It applies the same limit to the running
 * total of 64 KiB chunks and checks UTF-8 only once the whole text is in. The Fd guard closes the
 * descriptor on every return.
 */
#include "config/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/debug_string.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace korvalin {
namespace {

// Kind names for the debug rendering; any errno not listed here is shown as Other.
const char* kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EFBIG: return "FileTooLarge";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Other";
  }
}

// For failures found here rather than by the OS: the display form is `text` itself, the debug form
// Custom { kind, error } with the text quoted.
ConfigError custom_error(const char* kind, const char* text) {
  return ConfigError::file_read(text, fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quote(text)));
}

// Closes the descriptor on every path out.
struct Fd {
  // Negative after a failed open, and then never closed.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ConfigError os_file_error(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);  // GNU variant: returns the text
  return ConfigError::file_read(os_error_text(code),
                                fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind_name(code),
                                            debug_quote(text)));
}

Result<std::string, ConfigError> read_text_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return Err{os_file_error(errno)};

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Err{os_file_error(errno)};
  constexpr const char* kTooLarge = "the file is larger than the 16 MiB allowed for a configuration file";
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kMaxConfigFileBytes) {
    return Err{custom_error("FileTooLarge", kTooLarge)};
  }

  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_file_error(errno)};
    }
    if (n == 0) break;
    // Files that grow while read, and devices without a size, meet the same limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      return Err{custom_error("FileTooLarge", kTooLarge)};
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }

  // Checking the whole text once, not each chunk, keeps a sequence split across two reads from
  // looking broken.
  if (first_invalid_utf8(text) != std::string::npos) {
    return Err{custom_error("InvalidData", "stream did not contain valid UTF-8")};
  }
  return text;
}

}  // namespace korvalin
