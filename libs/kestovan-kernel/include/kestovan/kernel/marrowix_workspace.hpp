#pragma once
// A skills workspace in the Marrowix layout: agents note learnings, errors and feature
// requests in Markdown files under ".learnings", each entry marked "**Status**: pending"
// until promoted. The export counts the pending entries into a pipeline state file (the
// desktop tray shows the total) and, once per local day, appends a digest with the tail of
// each file to that day's memory note.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel::marrowix_workspace {

struct ExportOutcome {
  std::filesystem::path daily_path;  // today's memory note
  bool appended = false;             // whether this run appended the digest
};

// MARROWIX_WORKSPACE, else KESTOVAN_SKILLS_WORKSPACE, else the configured path, else the data
// home's "skills-workspace".
std::filesystem::path resolve_marrowix_workspace_root(const types::KernelConfig& config);
// The trimmed value when the variable is set, UTF-8 and not blank.
std::optional<std::filesystem::path> env_workspace_path(std::string_view name);

std::expected<ExportOutcome, std::string> export_learnings_digest(const std::filesystem::path& root);
// The pending total of the state file, saturating; none when the file is missing or malformed.
std::optional<std::uint32_t> read_pipeline_pending_total(const std::filesystem::path& root);
// Boot's export: only when enabled and asked for, and only for a root that already exists.
void run_startup_export_if_configured(const types::KernelConfig& config);

std::uint32_t count_pending(const std::filesystem::path& file);
std::string tail_lines(const std::filesystem::path& file);
std::expected<void, std::string> append_digest(const std::filesystem::path& note, std::string_view marker,
                                               std::string_view updated_at, const std::filesystem::path& learnings,
                                               std::uint32_t learnings_pending, std::uint32_t errors_pending,
                                               std::uint32_t features_pending);

}  // namespace kestovan::kernel::marrowix_workspace
