#include "tools/confined_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::detail {

namespace {

std::error_code confined_errno(int e) { return {e, std::system_category()}; }

}  // namespace

std::expected<OpenedForRead, std::error_code> open_for_read(const ConfinedPath& path) {
  auto fd = open_confined(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  OpenedForRead out;
  if (::fstat(fd->get(), &out.st) != 0) return std::unexpected(confined_errno(errno));
  out.fd = std::move(*fd);
  return out;
}

std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t max_bytes) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buf[65536];
  while (out.size() < max_bytes) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max_bytes - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without a writer has nothing more to give
      return std::unexpected(confined_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::error_code> read_text(const ConfinedPath& path) {
  auto opened = open_for_read(path);
  if (!opened) return std::unexpected(opened.error());
  if (S_ISDIR(opened->st.st_mode)) return std::unexpected(confined_errno(EISDIR));
  auto bytes = read_up_to(opened->fd.get(), UINT64_MAX);
  if (!bytes) return bytes;
  if (!base::utf8::is_valid(*bytes)) return std::unexpected(confined_errno(EILSEQ));
  return bytes;
}

std::expected<base::UniqueFd, std::error_code> open_parent(const ConfinedPath& path, bool create) {
  const std::filesystem::path folder = path.relative.parent_path();
  // "folder/." opens the folder itself, and lets open_confined make every part of it.
  ConfinedPath parent{path.root, folder.empty() ? std::filesystem::path() : folder / "."};
  return open_confined(parent, O_PATH | O_DIRECTORY, 0, create);
}

std::string leaf_name(const ConfinedPath& path) { return path.relative.filename().string(); }

std::expected<void, WriteFailure> write_replacing(const ConfinedPath& path, std::string_view data) {
  auto dir = open_parent(path, true);
  if (!dir) return std::unexpected(WriteFailure{true, dir.error()});
  const std::string name = leaf_name(path);
  if (name.empty()) return std::unexpected(WriteFailure{false, confined_errno(EISDIR)});
  auto written = base::write_file_atomic(dir->get(), name, data);
  if (!written) return std::unexpected(WriteFailure{false, written.error()});
  return {};
}

std::expected<void, std::error_code> remove_file(const ConfinedPath& path) {
  const std::string name = leaf_name(path);
  if (name.empty()) return std::unexpected(confined_errno(EISDIR));
  auto dir = open_parent(path, false);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(confined_errno(errno));
  return {};
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.value() == EILSEQ) return std::string(kInvalidUtf8Text);
  return base::os_error_text(ec);
}

}  // namespace kestovan::runtime::tools::detail
