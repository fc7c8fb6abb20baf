#include "kestovan/runtime/tools/apply_patch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "runtime_log.hpp"
#include "tools/confined_io.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, a carriage return before one dropped with it; a final line feed
// gives no empty last line.
std::vector<std::string_view> patch_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string_view patch_trim_end(std::string_view s) {
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < s.size()) {
    char32_t cp = base::utf8::decode(s, pos);
    if (!base::utf8::is_whitespace(cp)) keep = pos;
  }
  return s.substr(0, keep);
}

class PatchParser {
 public:
  explicit PatchParser(std::vector<std::string_view> body) : body_(std::move(body)) {}

  std::expected<std::vector<PatchOp>, std::string> run() {
    std::vector<PatchOp> ops;
    while (at_ < body_.size()) {
      std::string_view t = base::utf8::trim(body_[at_]);
      if (t.empty()) {
        ++at_;
      } else if (t.starts_with("*** Add File:")) {
        auto op = add_file(t);
        if (!op) return std::unexpected(op.error());
        ops.emplace_back(std::move(*op));
      } else if (t.starts_with("*** Update File:")) {
        auto op = update_file(t);
        if (!op) return std::unexpected(op.error());
        ops.emplace_back(std::move(*op));
      } else if (t.starts_with("*** Delete File:")) {
        std::string_view path = base::utf8::trim(t.substr(16));
        if (path.empty()) return std::unexpected(std::string("Empty path in '*** Delete File:'"));
        ops.emplace_back(PatchDeleteFile{std::string(path)});
        ++at_;
      } else {
        return std::unexpected(fmt::format("Unexpected line in patch: {}", t));
      }
    }
    if (ops.empty()) return std::unexpected(std::string("Patch contains no operations"));
    return ops;
  }

 private:
  std::expected<PatchAddFile, std::string> add_file(std::string_view header) {
    std::string_view path = base::utf8::trim(header.substr(13));
    if (path.empty()) return std::unexpected(std::string("Empty path in '*** Add File:'"));
    ++at_;
    std::string content;
    bool first = true;
    for (; at_ < body_.size(); ++at_) {
      std::string_view line = body_[at_];
      std::string_view t = base::utf8::trim(line);
      if (t.starts_with("***")) break;
      if (line.starts_with('+')) {
        if (!first) content += '\n';
        content += line.substr(1);
        first = false;
      } else if (!t.empty()) {
        return std::unexpected(fmt::format("Expected '+' prefix in Add File content, got: {}", line));
      }
    }
    return PatchAddFile{std::string(path), std::move(content)};
  }

  std::expected<PatchUpdateFile, std::string> update_file(std::string_view header) {
    std::string_view rest = base::utf8::trim(header.substr(16));
    PatchUpdateFile op;
    if (std::size_t arrow = rest.find("->"); arrow != std::string_view::npos) {
      op.path = std::string(base::utf8::trim(rest.substr(0, arrow)));
      op.move_to = std::string(base::utf8::trim(rest.substr(arrow + 2)));
    } else {
      op.path = std::string(rest);
    }
    if (op.path.empty()) return std::unexpected(std::string("Empty path in '*** Update File:'"));
    ++at_;
    while (at_ < body_.size()) {
      std::string_view t = base::utf8::trim(body_[at_]);
      if (t.starts_with("***")) break;
      ++at_;
      if (t.starts_with("@@")) op.hunks.push_back(hunk());
    }
    if (op.hunks.empty()) return std::unexpected(fmt::format("Update File '{}' has no hunks", op.path));
    return op;
  }

  // The lines after a "@@" header up to the next header, operation or the end.
  Hunk hunk() {
    Hunk h;
    bool changed = false;
    for (; at_ < body_.size(); ++at_) {
      std::string_view line = body_[at_];
      std::string_view t = base::utf8::trim(line);
      if (t.starts_with("@@") || t.starts_with("***")) break;
      const char first = line.empty() ? '\0' : line.front();
      if (first == '+' || first == '-') {
        (first == '+' ? h.added : h.removed).emplace_back(line.substr(1));
        changed = true;
      } else if (!changed) {
        // A context line whose blank prefix was lost still counts as context.
        h.context_before.emplace_back(first == ' ' ? line.substr(1) : t.empty() ? std::string_view() : line);
      }
    }
    return h;
  }

  std::vector<std::string_view> body_;
  std::size_t at_ = 0;
};

// Where the old lines stand in [from, to), exactly or with trailing blanks ignored.
std::optional<std::size_t> find_old_lines(const std::vector<std::string_view>& lines,
                                          const std::vector<std::string_view>& old, std::size_t from, std::size_t to,
                                          bool fuzzy) {
  if (old.size() > lines.size()) return std::nullopt;
  to = std::min(to, lines.size() - old.size() + 1);
  for (std::size_t p = from; p < to; ++p) {
    bool match = true;
    for (std::size_t i = 0; i < old.size() && match; ++i)
      match = fuzzy ? patch_trim_end(lines[p + i]) == patch_trim_end(old[i]) : lines[p + i] == old[i];
    if (match) return p;
  }
  return std::nullopt;
}

// Searched from the end of the previous hunk first, then from the top; exact matches anywhere
// win over tolerant ones.
std::optional<std::size_t> locate_hunk(const std::vector<std::string_view>& lines,
                                       const std::vector<std::string_view>& old, std::size_t cursor) {
  for (bool fuzzy : {false, true}) {
    auto p = find_old_lines(lines, old, cursor, lines.size(), fuzzy);
    if (!p && cursor > 0) p = find_old_lines(lines, old, 0, lines.size(), fuzzy);
    if (p) {
      if (fuzzy) log()->warn("Patch hunk matched with fuzzy whitespace at line {}", *p + 1);
      return p;
    }
  }
  return std::nullopt;
}

std::string patch_op_message(std::string_view what, std::string_view path, std::string_view detail) {
  if (what.empty()) return fmt::format("{}: {}", path, detail);
  return fmt::format("{} {}: {}", what, path, detail);
}

template <class Confine>
std::string patch_io_failure(std::string_view what, std::string_view path, const std::error_code& ec,
                             Confine&& confine) {
  if (auto refusal = detail::escape_refusal(ec, confine)) return patch_op_message("", path, *refusal);
  return patch_op_message(what, path, detail::io_error_text(ec));
}

PatchResult apply_add_op(const PatchAddFile& op, const fs::path& root) {
  PatchResult r;
  auto confine = [&] { return confine_sandbox_path(op.path, root); };
  auto target = confine();
  if (!target) {
    r.errors.push_back(patch_op_message("", op.path, target.error()));
    return r;
  }
  auto written = detail::write_replacing(*target, op.content);
  if (!written) {
    r.errors.push_back(
        patch_io_failure(written.error().folders_failed ? "mkdir" : "write", op.path, written.error().ec, confine));
    return r;
  }
  ++r.files_added;
  return r;
}

PatchResult apply_update_op(const PatchUpdateFile& op, const fs::path& root) {
  PatchResult r;
  auto confine_source = [&] { return confine_sandbox_path(op.path, root); };
  auto source = confine_source();
  if (!source) {
    r.errors.push_back(patch_op_message("", op.path, source.error()));
    return r;
  }
  auto text = detail::read_text(*source);
  if (!text) {
    r.errors.push_back(patch_io_failure("read", op.path, text.error(), confine_source));
    return r;
  }
  auto changed = apply_hunks(*text, op.hunks);
  if (!changed) {
    r.errors.push_back(patch_op_message("patch", op.path, changed.error()));
    return r;
  }
  text->clear();
  text->shrink_to_fit();
  ConfinedPath target = *source;
  auto confine_target = [&] { return confine_sandbox_path(op.move_to.value_or(op.path), root); };
  if (op.move_to) {
    auto moved = confine_target();
    if (!moved) {
      r.errors.push_back(patch_op_message("", *op.move_to, moved.error()));
      return r;
    }
    target = std::move(*moved);
  }
  auto written = detail::write_replacing(target, *changed);
  if (!written) {
    r.errors.push_back(patch_io_failure("write", op.path, written.error().ec, confine_target));
    return r;
  }
  ++r.files_updated;
  if (!op.move_to) return r;
  if (target.full() != source->full()) {
    // The move is done only once the old name is gone; a file left under both names is reported.
    if (auto removed = detail::remove_file(*source); !removed) {
      r.errors.push_back(patch_io_failure("remove", op.path, removed.error(), confine_source));
      return r;
    }
  }
  ++r.files_moved;
  return r;
}

PatchResult apply_delete_op(const PatchDeleteFile& op, const fs::path& root) {
  PatchResult r;
  auto confine = [&] { return confine_sandbox_path(op.path, root); };
  auto target = confine();
  if (!target) {
    r.errors.push_back(patch_op_message("", op.path, target.error()));
    return r;
  }
  if (auto removed = detail::remove_file(*target); !removed) {
    r.errors.push_back(patch_io_failure("delete", op.path, removed.error(), confine));
    return r;
  }
  ++r.files_deleted;
  return r;
}

void merge_patch_result(PatchResult& total, PatchResult&& part) {
  for (auto& e : part.errors) total.errors.push_back(std::move(e));
  total.files_added += part.files_added;
  total.files_updated += part.files_updated;
  total.files_deleted += part.files_deleted;
  total.files_moved += part.files_moved;
}

}  // namespace

std::string PatchResult::summary() const {
  std::vector<std::string> parts;
  auto add = [&](std::uint64_t n, std::string_view word) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, word));
  };
  add(files_added, "added");
  add(files_updated, "updated");
  add(files_deleted, "deleted");
  add(files_moved, "moved");
  add(errors.size(), "errors");
  if (parts.empty()) return "No changes applied";
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::expected<std::vector<PatchOp>, std::string> parse_patch(std::string_view text) {
  auto lines = patch_split_lines(text);
  std::optional<std::size_t> begin;
  for (std::size_t i = 0; i < lines.size() && !begin; ++i)
    if (base::utf8::trim(lines[i]) == "*** Begin Patch") begin = i;
  if (!begin) return std::unexpected(std::string("Missing '*** Begin Patch' marker"));
  std::optional<std::size_t> end;
  for (std::size_t i = lines.size(); i-- > 0 && !end;)
    if (base::utf8::trim(lines[i]) == "*** End Patch") end = i;
  if (!end) return std::unexpected(std::string("Missing '*** End Patch' marker"));
  if (*end <= *begin) return std::unexpected(std::string("'*** End Patch' must come after '*** Begin Patch'"));
  if (*end == *begin + 1) return std::unexpected(std::string("Patch contains no operations"));
  return PatchParser({lines.begin() + static_cast<std::ptrdiff_t>(*begin + 1),
                      lines.begin() + static_cast<std::ptrdiff_t>(*end)})
      .run();
}

std::expected<std::string, std::string> apply_hunks(std::string_view content, const std::vector<Hunk>& hunks) {
  std::vector<std::string_view> lines = patch_split_lines(content);
  const bool ended_with_newline = content.ends_with('\n');
  // The file's own line end, judged by its first line.
  const std::size_t first_nl = content.find('\n');
  const std::string_view eol = first_nl != std::string_view::npos && first_nl > 0 && content[first_nl - 1] == '\r'
                                   ? std::string_view("\r\n")
                                   : std::string_view("\n");
  std::size_t cursor = 0;
  for (std::size_t n = 0; n < hunks.size(); ++n) {
    const Hunk& h = hunks[n];
    std::vector<std::string_view> old(h.context_before.begin(), h.context_before.end());
    old.insert(old.end(), h.removed.begin(), h.removed.end());
    std::vector<std::string_view> fresh(h.context_before.begin(), h.context_before.end());
    fresh.insert(fresh.end(), h.added.begin(), h.added.end());
    if (old.empty()) {
      lines.insert(lines.end(), fresh.begin(), fresh.end());
      cursor = lines.size();
      continue;
    }
    auto at = locate_hunk(lines, old, cursor);
    if (!at) return std::unexpected(fmt::format("Hunk {} failed: could not find context/old lines in file", n + 1));
    auto pos = lines.begin() + static_cast<std::ptrdiff_t>(*at);
    const std::size_t common = std::min(old.size(), fresh.size());
    std::copy(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(common), pos);
    if (fresh.size() > old.size()) {
      lines.insert(pos + static_cast<std::ptrdiff_t>(common), fresh.begin() + static_cast<std::ptrdiff_t>(common),
                   fresh.end());
    } else if (old.size() > fresh.size()) {
      lines.erase(pos + static_cast<std::ptrdiff_t>(common), pos + static_cast<std::ptrdiff_t>(old.size()));
    }
    cursor = *at + fresh.size();
  }
  std::size_t total = 0;
  for (auto l : lines) total += l.size() + eol.size();
  std::string out;
  out.reserve(total + eol.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += eol;
    out += lines[i];
  }
  if (ended_with_newline && !out.ends_with('\n')) out += eol;
  return out;
}

boost::asio::awaitable<PatchResult> apply_patch(std::vector<PatchOp> ops, fs::path workspace_root) {
  PatchResult total;
  for (auto& op : ops) {
    auto work = [op = std::move(op), root = workspace_root] {
      return std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, PatchAddFile>)
              return apply_add_op(o, root);
            else if constexpr (std::is_same_v<T, PatchUpdateFile>)
              return apply_update_op(o, root);
            else
              return apply_delete_op(o, root);
          },
          op);
    };
    auto part = co_await base::run_blocking(std::move(work));
    if (part) {
      merge_patch_result(total, std::move(*part));
    } else {
      total.errors.push_back(part.error().message);
    }
  }
  co_return total;
}

boost::asio::awaitable<ToolOutcome> tool_apply_patch(const nlohmann::json& input,
                                                     std::optional<fs::path> workspace_root) {
  auto patch = detail::input_string(input, "patch");
  if (!patch) co_return std::unexpected(std::string("Missing 'patch' parameter"));
  if (!workspace_root) co_return std::unexpected(std::string("apply_patch requires a workspace root"));
  auto ops = parse_patch(*patch);
  if (!ops) co_return std::unexpected(ops.error());
  patch->clear();
  PatchResult result = co_await apply_patch(std::move(*ops), std::move(*workspace_root));
  if (result.errors.empty()) co_return result.summary();
  co_return std::unexpected(
      fmt::format("Patch partially applied: {}. Errors: {}", result.summary(), fmt::join(result.errors, "; ")));
}

}  // namespace kestovan::runtime::tools
