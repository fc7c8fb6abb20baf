#pragma once
// The workspace files a turn reads into its system prompt (SOUL.md, USER.md, ...) and the
// daily memory log it appends its reply to (memory/YYYY-MM-DD.md, UTC days).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::kernel {

inline constexpr std::size_t kIdentityFileCap = 32768;
inline constexpr std::uintmax_t kDailyLogCap = 1048576;
inline constexpr std::size_t kDailyLogEntryBytes = 500;

// The file's text, at most 32 KiB cut on a character boundary; none when it is missing,
// resolves outside the workspace (links followed), is not UTF-8 or is blank. The file is
// read from the descriptor whose path was checked, so a swap after the check cannot
// redirect the read.
std::optional<std::string> read_identity_file(const std::filesystem::path& workspace, std::string_view name);

// The same, with the workspace already resolved (links followed) by the caller, for one that
// reads several files in a row; an empty `canonical_root` (unresolvable workspace) reads none.
std::optional<std::string> read_identity_file(const std::filesystem::path& workspace,
                                              const std::filesystem::path& canonical_root, std::string_view name);

// Appends "\n## HH:MM:SS\n{excerpt}\n\n" to today's log; nothing for a blank text, a log
// already past 1 MiB or a workspace without its "memory" folder.
void append_daily_memory_log(const std::filesystem::path& workspace, std::string_view text);

}  // namespace kestovan::kernel
