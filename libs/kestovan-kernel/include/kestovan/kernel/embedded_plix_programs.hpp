#pragma once
// The PLIX programs the kernel carries inside itself, written into the data home's PLIX
// library so agents, cron jobs and the dashboard find them as ordinary files. A file is
// rewritten only when its bytes differ; files outside the embedded set are never touched.
// Errors are plain texts: "create {}: {}", "read {}: {}", "write {}: {}".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovan::kernel::embedded_plix_programs {

// The revision of the embedded program set, written into the stamp files.
std::string_view embedded_revision();

// home/"plix-library"/"kestovan-programs"
std::filesystem::path kestovan_programs_subdir(const std::filesystem::path& home);

// Writes the programs that differ and the folder's ".embedded-revision.txt"; returns the
// number of program files written. KESTOVAN_SKIP_EMBEDDED_PLIX_PROGRAMS set to "1" or "true"
// (any case) skips everything.
std::expected<std::size_t, std::string> materialize_embedded_programs(const std::filesystem::path& home);

// The library root's README.md (only when absent) and its copy of the programs' revision.
std::expected<void, std::string> ensure_plix_library_pointer_files(const std::filesystem::path& home);

}  // namespace kestovan::kernel::embedded_plix_programs
