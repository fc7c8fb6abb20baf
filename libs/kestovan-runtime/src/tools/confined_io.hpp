#pragma once
// File work on confined paths, each step opened beneath the confinement root so that nothing
// swapped in after the check leads outside. Shared by the file, patch and workspace tools.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestovan/base/posix.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"

namespace kestovan::runtime::tools::detail {

struct OpenedForRead {
  base::UniqueFd fd;
  struct stat st{};
};

// Opens the path for reading without blocking on a FIFO; directories open too.
std::expected<OpenedForRead, std::error_code> open_for_read(const ConfinedPath& path);

// Reads from the descriptor's position to its end, but never more than `max_bytes`.
std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t max_bytes);

// The whole file as text; invalid UTF-8 fails with EILSEQ.
std::expected<std::string, std::error_code> read_text(const ConfinedPath& path);

// The folder holding the path, opened beneath the root; with `create`, missing folders on the
// way are made first.
std::expected<base::UniqueFd, std::error_code> open_parent(const ConfinedPath& path, bool create);

// The last part of the path ("" for the root itself).
std::string leaf_name(const ConfinedPath& path);

// Replaces the file through a temporary sibling and a rename, keeping its permission bits,
// after making missing folders. `folders_failed` tells which of the two steps failed.
struct WriteFailure {
  bool folders_failed = false;
  std::error_code ec;
};
std::expected<void, WriteFailure> write_replacing(const ConfinedPath& path, std::string_view data);

// Removes the file (never a directory).
std::expected<void, std::error_code> remove_file(const ConfinedPath& path);

// The text a UTF-8 failure of read_text shows.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The operating system's text for `ec`, or the UTF-8 text for EILSEQ from read_text.
std::string io_error_text(const std::error_code& ec);

// When a use failed because the path left its root after the check (a link swapped in), the
// confinement's answer now, if it refuses; `confine` re-runs the check.
template <class Confine>
std::optional<std::string> escape_refusal(const std::error_code& ec, Confine&& confine) {
  if (!is_confinement_escape(ec)) return std::nullopt;
  auto again = confine();
  if (again) return std::nullopt;
  return again.error();
}

}  // namespace kestovan::runtime::tools::detail
