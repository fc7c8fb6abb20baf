#include "kestovan/kernel/config_toml_repair.hpp"

#include <vector>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::kernel {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kBlockHeader = "[[mcp_servers]]";

// Lines split at "\n" with a trailing "\r" removed; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!utf8::is_whitespace(utf8::decode(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

bool is_block_header(std::string_view line) { return utf8::trim(line) == kBlockHeader; }
bool is_env_line(std::string_view line) { return trim_start(line).starts_with("env = "); }

bool is_stale_line(std::string_view line) {
  const std::string_view t = utf8::trim(line);
  if (t == "]") return true;
  return t.size() >= 2 && t.front() == '"' && (t.back() == '"' || t.back() == ',');
}

std::string_view after_first_equals(std::string_view s) {
  const auto eq = s.find('=');
  return eq == std::string_view::npos ? std::string_view{} : s.substr(eq + 1);
}

bool is_string_array(std::string_view text) {
  auto v = base::parse_json(text);
  if (!v || !v->is_array()) return false;
  for (const auto& item : v->items)
    if (!item.is_string()) return false;
  return true;
}

// Appends the block [begin, end) to `out`, without the stale lines after its first env array.
void repair_block(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end,
                  std::vector<std::string_view>& out) {
  auto copy_all = [&] {
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(begin),
               lines.begin() + static_cast<std::ptrdiff_t>(end));
  };

  std::size_t env = begin;
  while (env < end && !is_env_line(lines[env])) ++env;
  if (env == end) return copy_all();

  std::int32_t depth = bracket_depth_delta(after_first_equals(lines[env]));
  std::size_t last = env;
  while (depth > 0 && last + 1 < end) {
    ++last;
    depth += bracket_depth_delta(lines[last]);
  }

  std::string value;
  for (std::size_t i = env; i <= last; ++i) {
    if (i > env) value.push_back('\n');
    value.append(lines[i]);
  }
  if (!is_string_array(utf8::trim(after_first_equals(value)))) return copy_all();

  std::size_t stale_end = last + 1;
  while (stale_end < end && is_stale_line(lines[stale_end])) ++stale_end;
  for (std::size_t i = begin; i < end; ++i)
    if (i <= last || i >= stale_end) out.push_back(lines[i]);
}

}  // namespace

std::int32_t bracket_depth_delta(std::string_view text) {
  std::int32_t d = 0;
  for (char c : text) {
    if (c == '[')
      ++d;
    else if (c == ']')
      --d;
  }
  return d;
}

std::string repair_stale_mcp_env_continuations(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> out;
  out.reserve(lines.size());

  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_block_header(lines[i])) {
      out.push_back(lines[i++]);
      continue;
    }
    out.push_back(lines[i++]);
    std::size_t end = i;
    while (end < lines.size() && !is_block_header(lines[end])) ++end;
    repair_block(lines, i, end, out);
    i = end;
  }

  std::string result;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('\n');
    result.append(out[k]);
  }
  if (text.ends_with('\n') && !result.ends_with('\n')) result.push_back('\n');
  return result;
}

}  // namespace kestovan::kernel
