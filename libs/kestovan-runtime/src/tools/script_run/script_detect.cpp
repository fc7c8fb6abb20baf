#include "kestovan/runtime/tools/script_run/script_detect.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/script_candidates.hpp"
#include "kestovan/runtime/tools/script_run/script_runner.hpp"

namespace kestovan::runtime::tools {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct DetectCandidate {
  std::int64_t score = 0;
  std::string order_key;
  json body;
};

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void package_scripts(const fs::path& root, const std::string& query, std::vector<DetectCandidate>& out) {
  auto text = read_whole_file(root / "package.json");
  if (!text) return;
  json pkg = json::parse(*text, nullptr, false);
  if (pkg.is_discarded() || !pkg.is_object()) return;
  auto scripts = pkg.find("scripts");
  if (scripts == pkg.end() || !scripts->is_object()) return;
  for (auto it = scripts->begin(); it != scripts->end(); ++it) {
    if (!it->is_string()) continue;
    const std::string& command = it->get_ref<const std::string&>();
    const std::string name = base::ascii_lower(it.key());
    const std::string cmd = base::ascii_lower(command);
    auto mentions = [&](std::string_view w) {
      return name.find(w) != std::string::npos || cmd.find(w) != std::string::npos;
    };
    std::int64_t score = 0;
    std::vector<std::string> reasons;
    if (name == "dev" || name == "start" || name == "serve" || name == "gateway") {
      score += 45;
      reasons.emplace_back("common start script");
    }
    if (mentions("gateway")) {
      score += 35;
      reasons.emplace_back("mentions gateway");
    }
    if (mentions("server")) {
      score += 20;
      reasons.emplace_back("mentions server");
    }
    if (!query.empty() && mentions(query)) {
      score += 40;
      reasons.emplace_back("matches query");
    }
    if (score <= 0) continue;
    std::string reason;
    for (const auto& r : reasons) reason += (reason.empty() ? "" : ", ") + r;
    out.push_back({score, "pkg:" + it.key(),
                   json{{"command", command},
                        {"kind", "package_script"},
                        {"name", it.key()},
                        {"reason", reason},
                        {"score", score}}});
  }
}

// The walk_workspace: links are not followed, and the skip test looks only below the root, so a
// workspace that itself sits in a folder named "build" still gets its files. A skipped folder
// is not walked at all.
std::size_t walk_workspace(const fs::path& root, const std::string& query, std::vector<DetectCandidate>& out) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  std::size_t count = 1;  // the root itself
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return count;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    if (count >= kScriptDetectMaxEntries) break;
    ++count;
    const fs::path& path = it->path();
    const fs::path rel = path.lexically_relative(root);
    const bool skipped = should_skip_walk_entry(rel);
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      if (skipped || it.depth() + 1 >= kScriptDetectMaxDepth) it.disable_recursion_pending();
      continue;
    }
    if (skipped) continue;
    auto scored = score_file_candidate(path, query);
    if (!scored) continue;
    const std::string rel_text = script_runner::path_text(rel);
    out.push_back({scored->score, "file:" + rel_text,
                   json{{"kind", "file"},
                        {"language_hint", scored->language_hint ? json(*scored->language_hint) : json(nullptr)},
                        {"path", rel_text},
                        {"reason", scored->reason},
                        {"score", scored->score}}});
  }
  return count;
}

std::size_t detect_limit(const json& input) {
  if (input.is_object()) {
    auto it = input.find("max_results");
    if (it != input.end()) {
      if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kScriptDetectMaxResults);
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), kScriptDetectMaxResults);
    }
  }
  return kScriptDetectMaxResults;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_script_detect(const json& input, std::optional<fs::path> workspace_root) {
  if (!workspace_root) co_return std::unexpected(std::string("script_detect: workspace_root is required"));
  std::string query;
  if (input.is_object())
    if (auto it = input.find("query"); it != input.end() && it->is_string())
      query = std::string(base::utf8::trim(it->get_ref<const std::string&>()));
  const std::size_t limit = detect_limit(input);
  fs::path root = *workspace_root;
  auto scan = [root, query, limit]() -> std::string {
    const std::string lowered = base::ascii_lower(query);
    std::vector<DetectCandidate> found;
    package_scripts(root, lowered, found);
    const std::size_t scanned = walk_workspace(root, lowered, found);
    std::stable_sort(found.begin(), found.end(), [](const DetectCandidate& a, const DetectCandidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.order_key < b.order_key;
    });
    if (found.size() > limit) found.resize(limit);
    json results = json::array();
    for (auto& c : found) results.push_back(std::move(c.body));
    json answer{{"next_step_hint",
                 "Pick a `file` result and call `script_run` with that path. If you pick a `package_script`, run it "
                 "with `process_start` (e.g. command: 'npm', args: ['run', '<name>'])."},
                {"query", query},
                {"results", std::move(results)},
                {"scanned_entries", scanned},
                {"workspace", script_runner::path_text(root)}};
    return answer.dump();
  };
  auto r = co_await base::run_blocking(std::move(scan));
  if (!r) co_return std::unexpected(r.error().message);
  co_return std::move(*r);
}

}  // namespace kestovan::runtime::tools
