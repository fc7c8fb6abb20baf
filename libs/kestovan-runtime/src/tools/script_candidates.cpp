#include "kestovan/runtime/tools/script_candidates.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

namespace {

struct ScriptLanguage {
  std::string_view extension;
  std::uint32_t points;
  std::string_view reason;  // empty: none
  std::string_view hint;
};

constexpr std::array<ScriptLanguage, 11> kScriptLanguages = {{
    {"py", 20, "python entrypoint", "python"},
    {"js", 25, "js/ts entrypoint", "node"},
    {"mjs", 25, "js/ts entrypoint", "node"},
    {"cjs", 25, "js/ts entrypoint", "node"},
    {"ts", 25, "js/ts entrypoint", "typescript"},
    {"tsx", 25, "js/ts entrypoint", "typescript"},
    {"mts", 0, "", "typescript"},
    {"cts", 0, "", "typescript"},
    {"sh", 12, "shell script", "shell"},
    {"bash", 12, "shell script", "bash"},
    {"zsh", 12, "shell script", "zsh"},
}};

struct NameKeyword {
  std::string_view word;
  std::uint32_t points;
  std::string_view reason;
};

constexpr std::array<NameKeyword, 6> kNameKeywords = {{
    {"gateway", 40, "filename contains 'gateway'"},
    {"server", 30, "filename contains 'server'"},
    {"api", 12, "filename contains 'api'"},
    {"start", 10, "filename contains 'start'"},
    {"main", 8, "filename contains 'main'"},
    {"index", 5, "filename contains 'index'"},
}};

constexpr std::array<std::string_view, 7> kSkippedWalkParts = {".git",   "dist",   ".next",       "build",
                                                               "target", "output", "node_modules"};

}  // namespace

bool should_skip_walk_entry(const std::filesystem::path& path) {
  for (const auto& part : path) {
    const std::string text = base::utf8::sanitize(part.native());
    if (std::find(kSkippedWalkParts.begin(), kSkippedWalkParts.end(), text) != kSkippedWalkParts.end()) return true;
  }
  return false;
}

std::optional<ScriptCandidateScore> score_file_candidate(const std::filesystem::path& path, std::string_view query) {
  const std::filesystem::path leaf = path.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  const std::string raw_name = leaf.native();
  const std::size_t dot = raw_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view raw_extension = std::string_view(raw_name).substr(dot + 1);
  if (!base::utf8::is_valid(raw_extension)) return std::nullopt;
  const std::string extension = base::ascii_lower(raw_extension);
  auto language = std::find_if(kScriptLanguages.begin(), kScriptLanguages.end(),
                               [&](const ScriptLanguage& l) { return l.extension == extension; });
  if (language == kScriptLanguages.end()) return std::nullopt;

  const std::string name = base::ascii_lower(base::utf8::sanitize(raw_name));
  ScriptCandidateScore out;
  std::set<std::string_view> reasons;
  auto add = [&](std::uint32_t points, std::string_view reason) {
    out.score += points;
    if (!reason.empty()) reasons.insert(reason);
  };
  add(language->points, language->reason);
  out.language_hint = std::string(language->hint);
  for (const auto& k : kNameKeywords)
    if (name.find(k.word) != std::string::npos) add(k.points, k.reason);
  if (!query.empty()) {
    if (name.find(query) != std::string::npos) {
      add(50, "matches query");
    } else {
      std::uint32_t words = 0;
      std::size_t pos = 0;
      while (pos < query.size()) {
        std::size_t start = pos;
        while (start < query.size()) {
          std::size_t next = start;
          if (!base::utf8::is_whitespace(base::utf8::decode(query, next))) break;
          start = next;
        }
        std::size_t end = start;
        while (end < query.size()) {
          std::size_t next = end;
          if (base::utf8::is_whitespace(base::utf8::decode(query, next))) break;
          end = next;
        }
        if (end > start && name.find(query.substr(start, end - start)) != std::string::npos) ++words;
        pos = end;
      }
      if (words > 0) add(15 * words, "partially matches query");
    }
  }
  const std::string where = base::ascii_lower(base::utf8::sanitize(path.native()));
  if (where.find("/scripts/") != std::string::npos || where.find("\\scripts\\") != std::string::npos)
    add(6, "under scripts/");
  if (where.find("/src/") != std::string::npos || where.find("\\src\\") != std::string::npos) add(4, "under src/");
  std::string joined;
  for (auto r : reasons) {
    if (!joined.empty()) joined += ", ";
    joined += r;
  }
  out.reason = std::move(joined);
  return out;
}

}  // namespace kestovan::runtime::tools
