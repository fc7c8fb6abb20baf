#include "kestovan/kernel/marrowix_workspace.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/data_home.hpp"

namespace kestovan::kernel::marrowix_workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPendingMarker = "**Status**: pending";
constexpr std::size_t kTailLines = 80;

struct LearningsFile {
  std::string_view label;
  std::string_view file;
};
constexpr std::array<LearningsFile, 3> kFiles = {{
    {"LEARNINGS", "LEARNINGS.md"},
    {"ERRORS", "ERRORS.md"},
    {"FEATURE_REQUESTS", "FEATURE_REQUESTS.md"},
}};

std::string format_time(const char* format, bool local) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (local)
    localtime_r(&now, &tm);
  else
    gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string os_error(const std::error_code& ec) { return ec.message(); }

// Writes the whole text through repeated write calls; the first failure is returned.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<fs::path> env_workspace_path(std::string_view name) {
  auto value = types::process_env(std::string(name));
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

fs::path resolve_marrowix_workspace_root(const types::KernelConfig& config) {
  if (auto p = env_workspace_path("MARROWIX_WORKSPACE")) return *p;
  if (auto p = env_workspace_path("KESTOVAN_SKILLS_WORKSPACE")) return *p;
  if (config.marrowix_workspace.workspace_path) return *config.marrowix_workspace.workspace_path;
  return types::default_skills_workspace_path();
}

std::uint32_t count_pending(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return 0;
  std::uint32_t count = 0;
  for (std::size_t pos = text->find(kPendingMarker); pos != std::string::npos;
       pos = text->find(kPendingMarker, pos + kPendingMarker.size()))
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

std::string tail_lines(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t start = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::expected<void, std::string> append_digest(const fs::path& note, std::string_view marker,
                                               std::string_view updated_at, const fs::path& learnings,
                                               std::uint32_t learnings_pending, std::uint32_t errors_pending,
                                               std::uint32_t features_pending) {
  const int fd = ::open(note.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("open daily memory: {}", std::system_category().message(errno)));
  std::vector<std::string> pieces = {
      "\n",
      std::string(marker) + "\n",
      fmt::format("## Skills workspace / .learnings digest (auto {})\n", updated_at),
      "\n",
      fmt::format("Pending counts \u2014 learnings: {}, errors: {}, features: {}.\n", learnings_pending, errors_pending,
                  features_pending),
      "\n",
      "See `.learnings/` and promotion rules in your workspace `INTEGRATION.md` (if present).\n",
      "\n",
  };
  for (const LearningsFile& f : kFiles) {
    const fs::path path = learnings / f.file;
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) continue;
    pieces.push_back(fmt::format("### {} (excerpt)\n", f.label));
    pieces.push_back("\n");
    pieces.push_back("```\n");
    pieces.push_back(tail_lines(path) + "\n");
    pieces.push_back("```\n");
    pieces.push_back("\n");
  }
  for (const std::string& piece : pieces) {
    if (auto w = write_all(fd, piece); !w) {
      ::close(fd);
      return w;
    }
  }
  ::close(fd);
  return {};
}

std::expected<ExportOutcome, std::string> export_learnings_digest(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create workspace root: {}", os_error(ec)));
  const fs::path learnings = root / ".learnings";
  fs::create_directories(learnings, ec);
  if (ec) return std::unexpected(fmt::format("create .learnings: {}", os_error(ec)));
  fs::create_directories(root / "memory", ec);
  if (ec) return std::unexpected(fmt::format("create memory dir: {}", os_error(ec)));

  const std::string day = format_time("%Y-%m-%d", true);
  const fs::path note = root / "memory" / (day + ".md");
  const std::string marker = fmt::format("<!-- marrowix-learnings-digest {} -->", day);
  const std::uint32_t learned = count_pending(learnings / "LEARNINGS.md");
  const std::uint32_t errors = count_pending(learnings / "ERRORS.md");
  const std::uint32_t features = count_pending(learnings / "FEATURE_REQUESTS.md");
  const std::string updated_at = format_time("%Y-%m-%dT%H:%M:%SZ", false);

  nlohmann::json state = {
      {"last_daily_path", base::utf8::sanitize(note.string())},
      {"pending", {{"errors", errors}, {"features", features}, {"learnings", learned}}},
      {"schema", "marrowix-pipeline-state-v1"},
      {"updated_at", updated_at},
      {"workspace_root", base::utf8::sanitize(root.string())},
  };
  fs::create_directories(learnings, ec);
  if (ec) return std::unexpected(fmt::format("create .learnings: {}", os_error(ec)));
  {
    std::ofstream out(learnings / ".pipeline-state.json", std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::system_category().message(errno));
    out << state.dump(2) << '\n';
    if (!out) return std::unexpected(std::system_category().message(errno));
  }

  if (fs::exists(note, ec)) {
    const std::string existing = base::read_file(note).value_or("");
    if (existing.find(marker) != std::string::npos) return ExportOutcome{note, false};
  }
  if (auto r = append_digest(note, marker, updated_at, learnings, learned, errors, features); !r)
    return std::unexpected(r.error());
  return ExportOutcome{note, true};
}

std::optional<std::uint32_t> read_pipeline_pending_total(const fs::path& root) {
  auto text = base::read_file(root / ".learnings" / ".pipeline-state.json");
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto pending = json.find("pending");
  if (pending == json.end() || !pending->is_object()) return std::nullopt;
  std::uint64_t total = 0;
  for (const char* key : {"learnings", "errors", "features"}) {
    auto v = pending->find(key);
    if (v == pending->end() || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
      total += v->get<std::uint64_t>() & 0xFFFFFFFFu;
    } else {
      const std::int64_t n = v->get<std::int64_t>();
      if (n < 0) return std::nullopt;
      total += static_cast<std::uint64_t>(n) & 0xFFFFFFFFu;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

void run_startup_export_if_configured(const types::KernelConfig& config) {
  if (!config.marrowix_workspace.enabled || !config.marrowix_workspace.run_export_on_startup) return;
  const fs::path root = resolve_marrowix_workspace_root(config);
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec || !fs::exists(root, ec)) {
    kernel_log()->debug("Skills workspace path does not exist; skipping learnings export path={}", root.string());
    return;
  }
  auto outcome = export_learnings_digest(root);
  if (outcome)
    kernel_log()->info("Skills workspace learnings export finished appended={} daily={}", outcome->appended,
                       outcome->daily_path.string());
  else
    kernel_log()->warn("Skills workspace learnings export failed error={}", outcome.error());
}

}  // namespace kestovan::kernel::marrowix_workspace
