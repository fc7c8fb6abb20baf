#include "kestovan/runtime/tools/bounded_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

namespace {

std::atomic<std::uint64_t> refusals{0};

std::unexpected<BoundedReadError> too_large(const std::filesystem::path& path, std::uint64_t size, std::uint64_t max) {
  refusals.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(BoundedReadError(BoundedReadTooLarge{base::utf8::sanitize(path.native()), size, max}));
}

std::unexpected<BoundedReadError> io_error() {
  return std::unexpected(BoundedReadError(std::error_code(errno, std::system_category())));
}

std::size_t first_invalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = i;
    char32_t cp = base::utf8::decode(s, next);
    if (cp == 0xFFFD && !(next - i == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return i;
    i = next;
  }
  return s.size();
}

}  // namespace

std::expected<std::string, BoundedReadError> read_file_bytes_bounded(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return io_error();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_large(path, static_cast<std::uint64_t>(st.st_size), max_bytes);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error();
  std::string out;
  char buf[16384];
  // At most one byte past the cap: a file that grew since the size check is still refused.
  while (out.size() <= max_bytes) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max_bytes + 1 - out.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) return too_large(path, out.size(), max_bytes);
  return out;
}

std::expected<std::string, BoundedReadError> read_file_string_bounded(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  auto bytes = read_file_bytes_bounded(path, max_bytes);
  if (!bytes) return bytes;
  if (!base::utf8::is_valid(*bytes)) {
    std::size_t at = first_invalid(*bytes);
    return std::unexpected(BoundedReadError(BoundedReadInvalidUtf8{std::move(*bytes), at}));
  }
  return bytes;
}

std::uint64_t json_read_refusals_total() { return refusals.load(std::memory_order_relaxed); }

}  // namespace kestovan::runtime::tools
