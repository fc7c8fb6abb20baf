#include "kestovan/kernel/embedded_plix_programs.hpp"

#include <fmt/core.h>

#include <fstream>
#include <system_error>

#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "plix_library_files.hpp"

namespace kestovan::kernel::embedded_plix_programs {

namespace fs = std::filesystem;

namespace {

// The set is empty until the PLIX toolchain defines the programs; its revision says so.
constexpr std::string_view kRevision = "0";

constexpr std::string_view kLibraryReadme =
    "# PLIX library (Kestovan)\n"
    "\n"
    "**Full overview:** `README_KESTOVAN.md` (same directory).\n"
    "\n"
    "- `demo/`, `examples/`, `intelligence/` \u2014 upstream examples (after desktop sync)\n"
    "- `kestovan-programs/` \u2014 embedded Kestovan bundles (canonical `.embedded-revision.txt` for that tree)\n"
    "\n"
    "**Tools:** `file_list` a directory before `file_read`; `file_read` only works on files, not folders.\n";

std::string programs_stamp() {
  return fmt::format("{}\nEmbedded Kestovan PLIX programs (see kestovan-kernel/build).\n", kRevision);
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  if (!out) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace

std::string_view embedded_revision() { return kRevision; }

fs::path kestovan_programs_subdir(const fs::path& home) { return home / "plix-library" / "kestovan-programs"; }

std::expected<std::size_t, std::string> materialize_embedded_programs(const fs::path& home) {
  if (detail::plix_skip_switch("KESTOVAN_SKIP_EMBEDDED_PLIX_PROGRAMS")) {
    kernel_log()->debug("Skipping embedded PLIX programs (KESTOVAN_SKIP_EMBEDDED_PLIX_PROGRAMS)");
    return 0;
  }
  const fs::path dir = kestovan_programs_subdir(home);
  if (auto made = detail::create_dirs(dir); !made) return std::unexpected(made.error());
  auto written = detail::write_changed_files(dir, detail::plix_program_files());
  if (!written) return written;
  (void)write_text(dir / ".embedded-revision.txt", programs_stamp());
  if (*written > 0) kernel_log()->info("Materialized embedded PLIX programs count={} dir={}", *written, dir.string());
  return written;
}

std::expected<void, std::string> ensure_plix_library_pointer_files(const fs::path& home) {
  const fs::path lib = home / "plix-library";
  if (auto made = detail::create_dirs(lib); !made) return made;
  std::error_code ec;
  (void)fs::status(lib / "README.md", ec);
  if (ec || !fs::exists(lib / "README.md", ec))
    if (auto w = write_text(lib / "README.md", kLibraryReadme); !w) return w;

  const fs::path source = lib / "kestovan-programs" / ".embedded-revision.txt";
  const fs::path pointer = lib / ".embedded-revision.txt";
  std::string text;
  if (fs::exists(source, ec)) {
    auto read = base::read_file(source);
    if (!read) return std::unexpected(fmt::format("read {}: {}", source.string(), read.error().message()));
    text = std::move(*read);
  } else {
    text = fmt::format("{}\nEmbedded Kestovan PLIX programs (see kestovan-programs/ after kernel materializes them).\n",
                       kRevision);
  }
  if (auto current = base::read_file(pointer); current && *current == text) return {};
  return write_text(pointer, text);
}

}  // namespace kestovan::kernel::embedded_plix_programs
