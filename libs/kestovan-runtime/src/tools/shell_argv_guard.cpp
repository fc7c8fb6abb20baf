#include "kestovan/runtime/tools/shell_argv_guard.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/path_canon_cache.hpp"
#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/shell_guard_metrics.hpp"
#include "kestovan/runtime/tools/shell_words.hpp"
#include "runtime_log.hpp"
#include "tools/decimal.hpp"
#include "tools/path_rules.hpp"
#include "tools/unicode_regex.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;
using types::ShellPathGuardMode;
using types::ShellPidGuardMode;

namespace {

#define PATH_TAIL "(/[^" KESTOVAN_RE_S_CHARS "\";|,)]+)"

const re2::RE2& re_long_opt_eq() {
  static const re2::RE2 re("--[" KESTOVAN_RE_W_CHARS ".-]+=" PATH_TAIL);
  return re;
}
const re2::RE2& re_short_i() {
  static const re2::RE2 re("^-I(/.*)$");
  return re;
}
const re2::RE2& re_raw_i_flag() {
  static const re2::RE2 re("(?:^|" KESTOVAN_RE_S ")-I" PATH_TAIL);
  return re;
}
const re2::RE2& re_shell_pkill() {
  static const re2::RE2 re("(?i)(?:^|[" KESTOVAN_RE_S_CHARS ";&|])pkill(?:" KESTOVAN_RE_S "|$)");
  return re;
}
const re2::RE2& re_shell_killall() {
  static const re2::RE2 re("(?i)(?:^|[" KESTOVAN_RE_S_CHARS ";&|])killall(?:" KESTOVAN_RE_S "|$)");
  return re;
}
const re2::RE2& re_shell_taskkill() {
  static const re2::RE2 re("(?i)taskkill");
  return re;
}
const re2::RE2& re_taskkill_pid() {
  static const re2::RE2 re("(?i)/pid" KESTOVAN_RE_S "+(" KESTOVAN_RE_D "+)");
  return re;
}
const re2::RE2& re_shell_kill_pids() {
  static const re2::RE2 re("(?i)(?:^|[" KESTOVAN_RE_S_CHARS ";&|])(?:/[" KESTOVAN_RE_W_CHARS
                           "./-]+/)?(?:kill)" KESTOVAN_RE_S "+(?:(?:-[a-zA-Z0-9]+" KESTOVAN_RE_S "+)+)?(" KESTOVAN_RE_D
                           "+)");
  return re;
}

#undef PATH_TAIL

struct PathCheckContext {
  std::vector<std::string> extra_prefixes;     // trimmed, non-empty
  std::vector<fs::path> roots;                 // resolved: workspace, library, extra prefixes, data home
  std::optional<fs::path> workspace_resolved;  // for telling the agent's own files from the data home's
  std::optional<fs::path> data_home_resolved;
  fs::path base_dir;  // where relative words resolve: the child's working directory
};

// A root resolves through the cache; one that does not exist yet resolves as far as it exists.
std::optional<fs::path> resolve_root(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return std::nullopt;
  if (auto c = cached_canonicalize(abs)) return c;
  return detail::effective_path(abs);
}

PathCheckContext build_context(const ShellExecPreflight& in) {
  PathCheckContext ctx;
  if (in.workspace_root) {
    ctx.workspace_resolved = resolve_root(*in.workspace_root);
    if (ctx.workspace_resolved) ctx.roots.push_back(*ctx.workspace_resolved);
  }
  if (in.library_dir)
    if (auto r = resolve_root(*in.library_dir)) ctx.roots.push_back(*r);
  for (const auto& p : in.extra_prefixes) {
    std::string_view t = base::utf8::trim(p);
    if (t.empty()) continue;
    ctx.extra_prefixes.emplace_back(t);
    if (auto r = resolve_root(fs::path(std::string(t)))) ctx.roots.push_back(*r);
  }
  if (auto home = detail::lookup_data_home()) {
    ctx.data_home_resolved = resolve_root(*home);
    if (ctx.data_home_resolved) ctx.roots.push_back(*ctx.data_home_resolved);
  }
  std::error_code ec;
  ctx.base_dir = in.workspace_root ? fs::absolute(*in.workspace_root, ec) : fs::current_path(ec);
  return ctx;
}

enum class Verdict { Allowed, Outside, Protected };

Verdict judge(const fs::path& candidate, const PathCheckContext& ctx) {
  auto eff = detail::effective_path(candidate);
  if (!eff) return Verdict::Outside;
  if (ctx.data_home_resolved && detail::path_within(*eff, *ctx.data_home_resolved) &&
      !(ctx.workspace_resolved && detail::path_within(*eff, *ctx.workspace_resolved)) &&
      detail::is_protected_data_home_entry(*eff, *ctx.data_home_resolved))
    return Verdict::Protected;
  for (const auto& root : ctx.roots)
    if (detail::path_within(*eff, root)) return Verdict::Allowed;
  return system_prefix_ok(detail::display_path(*eff)) ? Verdict::Allowed : Verdict::Outside;
}

std::string_view strip_quotes(std::string_view w) {
  while (!w.empty() && w.front() == '"') w.remove_prefix(1);
  while (!w.empty() && w.back() == '"') w.remove_suffix(1);
  while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
  while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
  return w;
}

bool looks_like_regex(std::string_view w) {
  if (w.contains("\\.") || w.contains(".*") || w.contains('[') || w.contains('(')) return true;
  if (base::utf8::char_count(w) >= 3 && w.ends_with('/')) {
    std::size_t first = 0;
    base::utf8::decode(w, first);
    std::string_view middle = w.substr(first, w.size() - 1 - first);
    if (middle.find_first_of("\\.^$[(*+?|") != std::string_view::npos) return true;
  }
  return false;
}

bool has_parent_part(std::string_view w) {
  for (const auto& c : fs::path(std::string(w)))
    if (c == "..") return true;
  return false;
}

void add_candidate(std::vector<std::string>& out, std::string c) {
  c = base::utf8::sanitize(c);
  if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
}

void add_matches(const re2::RE2& re, std::string_view text, std::vector<std::string>& out) {
  detail::for_each_match(
      re, text, [](std::string_view, std::string_view) { return true; },
      [&](std::string_view, std::string_view g1) {
        add_candidate(out, std::string(g1));
        return true;
      });
}

std::vector<std::string> word_candidates(const std::vector<std::string>& words, const PathCheckContext& ctx) {
  std::vector<std::string> out;
  const char* home = std::getenv("HOME");
  for (const auto& raw : words) {
    std::string_view w = strip_quotes(raw);
    if (w.empty() || looks_like_regex(w)) continue;
    if (w.starts_with('/')) {
      add_candidate(out, std::string(w));
    } else if ((w == "~" || w.starts_with("~/")) && home != nullptr && *home != '\0') {
      // A shell expands "~/" to the home folder.
      add_candidate(out, std::string(home) + std::string(w.substr(1)));
    } else if (has_parent_part(w)) {
      add_candidate(out, (ctx.base_dir / std::string(w)).string());
    }
    add_matches(re_long_opt_eq(), w, out);
    re2::StringPiece group;
    if (re2::RE2::FullMatch(re2::StringPiece(w.data(), w.size()), re_short_i(), &group))
      add_candidate(out, std::string(group.data(), group.size()));
  }
  return out;
}

struct GuardEvents {
  const std::optional<std::string>& agent_id;
  KernelHandle* kernel;
  void report(std::string_view kind, std::string_view detail, std::string_view outcome) const {
    if (kernel == nullptr) return;
    std::optional<std::string_view> agent;
    if (agent_id) agent = *agent_id;
    kernel->record_shell_guard_event(agent, kind, detail, outcome);
  }
};

std::string path_refusal(const std::string& candidate, std::string_view context, const PathCheckContext& ctx,
                         Verdict verdict) {
  if (verdict == Verdict::Protected)
    return "shell_path_guard[PROTECTED_DATA_HOME_ENTRY] path=" + base::utf8::debug_quoted(candidate) +
           " context=" + std::string(context) +
           " | hint: the data home's secrets, keys, configuration and databases are not open to shell_exec.";
  return "shell_path_guard[PATH_OUTSIDE_ALLOWLIST] path=" + base::utf8::debug_quoted(candidate) +
         " context=" + std::string(context) + " extra_prefix_rules=" + std::to_string(ctx.extra_prefixes.size()) +
         " | hint: use workspace-relative paths, `plix-library/...` in file tools, or add a root to "
         "[exec_policy].extra_allowed_path_prefixes in config.toml or the agent manifest.";
}

std::optional<std::string> check_candidates(const std::vector<std::string>& candidates, const PathCheckContext& ctx,
                                            ShellPathGuardMode mode, std::string_view context, std::string_view suffix,
                                            const GuardEvents& events) {
  for (const auto& c : candidates) {
    const Verdict v = judge(fs::path(c), ctx);
    if (v == Verdict::Allowed) continue;
    const std::string refusal = path_refusal(c, context, ctx, v);
    const std::string detail_text = refusal + " " + std::string(suffix);
    if (mode == ShellPathGuardMode::Enforce) {
      count_shell_guard(ShellGuardCounter::PathEnforceDenied);
      events.report("path_enforce", detail_text, "denied");
      return refusal;
    }
    count_shell_guard(ShellGuardCounter::PathWarn);
    log()->warn("shell_path_guard warn mode detail={}", detail_text);
    events.report("path_warn", detail_text, "warn_only");
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_pid(std::string_view w) { return detail::parse_positive_decimal<std::uint32_t>(w); }

std::string pid_not_owned(std::uint32_t pid, bool with_hint) {
  std::string text =
      "shell_pid_guard: PID " + std::to_string(pid) + " is not a `process_start` child owned by this agent.";
  if (with_hint) text += " Use `process_kill` with the `process_id` from `process_list`.";
  return text;
}

std::string pid_guard_fail(const GuardEvents& events, std::string refusal) {
  count_shell_guard(ShellGuardCounter::PidEnforceDenied);
  events.report("pid_enforce", refusal, "denied");
  return refusal;
}

// The kill targets must all be the agent's own managed processes.
std::optional<std::string> check_kill_targets(const std::vector<std::uint32_t>& pids, const ShellExecPreflight& in,
                                              const GuardEvents& events) {
  if (pids.empty()) return std::nullopt;
  if (!in.agent_id)
    return pid_guard_fail(events, "shell_pid_guard: cannot verify `kill` targets without an agent context.");
  if (in.process_manager == nullptr)
    return pid_guard_fail(events, "shell_pid_guard: process manager unavailable; cannot verify `kill` targets.");
  for (auto pid : pids)
    if (!in.process_manager->agent_owns_os_pid(*in.agent_id, pid))
      return pid_guard_fail(events, pid_not_owned(pid, true));
  return std::nullopt;
}

std::optional<std::string> pid_guard_argv(const std::vector<std::string>& words, const ShellExecPreflight& in,
                                          const GuardEvents& events) {
  const std::string name = argv0_basename(words.front());
  if (name == "kill") return check_kill_targets(parse_kill_pids_from_kill_argv(words), in, events);
  if (name == "pkill" || name == "killall")
    return pid_guard_fail(events,
                          "shell_pid_guard: `pkill` / `killall` are blocked in shell_exec — they can terminate "
                          "unrelated host processes. Use `process_kill` with a `process_id` from `process_start` / "
                          "`process_list`.");
  return std::nullopt;
}

bool any_match(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::optional<std::string> pid_guard_shell(std::string_view command, const ShellExecPreflight& in,
                                           const GuardEvents& events) {
  if (any_match(re_shell_pkill(), command) || any_match(re_shell_killall(), command))
    return pid_guard_fail(events,
                          "shell_pid_guard: `pkill` / `killall` are blocked in unrestricted shell_exec. Use "
                          "`process_kill` with a `process_id` from `process_start` / `process_list`.");
  bool taskkill = false;
  detail::for_each_match(
      re_shell_taskkill(), command,
      [&](std::string_view whole, std::string_view) {
        auto at = detail::offset_in(command, whole);
        return detail::word_boundary_at(command, at) && detail::word_boundary_at(command, at + whole.size());
      },
      [&](std::string_view, std::string_view) {
        taskkill = true;
        return false;
      });
  if (taskkill) {
    if (!in.agent_id)
      return pid_guard_fail(events, "shell_pid_guard: cannot verify `taskkill` without an agent context.");
    if (in.process_manager == nullptr)
      return pid_guard_fail(events, "shell_pid_guard: process manager unavailable; cannot verify `taskkill`.");
    std::optional<std::string> refusal;
    detail::for_each_match(
        re_taskkill_pid(), command,
        [&](std::string_view, std::string_view digits) {
          return detail::word_boundary_at(command, detail::offset_in(command, digits) + digits.size());
        },
        [&](std::string_view, std::string_view digits) {
          auto pid = read_pid(digits);
          if (pid && !in.process_manager->agent_owns_os_pid(*in.agent_id, *pid)) {
            refusal = pid_guard_fail(events, pid_not_owned(*pid, false));
            return false;
          }
          return true;
        });
    if (refusal) return refusal;
  }
  if (auto words = split_shell_words(command); words && !words->empty() && argv0_basename(words->front()) == "kill")
    return check_kill_targets(parse_kill_pids_from_kill_argv(*words), in, events);
  std::vector<std::uint32_t> pids;
  detail::for_each_match(
      re_shell_kill_pids(), command,
      [&](std::string_view, std::string_view digits) {
        return detail::word_boundary_at(command, detail::offset_in(command, digits) + digits.size());
      },
      [&](std::string_view, std::string_view digits) {
        if (auto pid = read_pid(digits)) pids.push_back(*pid);
        return true;
      });
  return check_kill_targets(pids, in, events);
}

}  // namespace

bool system_prefix_ok(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {
      "/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/",  "/opt/homebrew/", "/opt/local/",   "/nix/",
      "/etc/", "/var/", "/tmp/",  "/dev/", "/System/", "/Library/",      "/Applications/"};
  for (auto p : kPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::string argv0_basename(std::string_view word) {
  fs::path p{std::string(word)};
  fs::path last = p.filename();
  std::string name = (last.empty() || last == "." || last == "..") ? std::string(word) : last.string();
  return base::ascii_lower(name);
}

std::vector<std::uint32_t> parse_kill_pids_from_kill_argv(const std::vector<std::string>& words) {
  std::vector<std::uint32_t> pids;
  if (words.size() < 2) return pids;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = base::utf8::trim(words[i]);
    if (w == "--") {
      for (std::size_t k = i + 1; k < words.size(); ++k)
        if (auto pid = read_pid(words[k])) pids.push_back(*pid);
      break;
    }
    if (w == "-l" || w == "-L" || w == "-V" || w == "--list" || w == "--version") return {};
    if (w == "-s" || w == "-n" || w == "--signal") {
      ++i;
      continue;
    }
    if (w == "-p") {
      if (i + 1 < words.size())
        if (auto pid = read_pid(words[i + 1])) pids.push_back(*pid);
      ++i;
      continue;
    }
    if (w.empty() || w.starts_with("--signal=") || w.starts_with('-')) continue;
    if (auto pid = read_pid(w)) pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::string> preflight_shell_exec(const ShellExecPreflight& in) {
  const GuardEvents events{in.agent_id, in.kernel};
  std::optional<std::vector<std::string>> words;
  if (in.argv_form) {
    words = split_shell_words(in.command);
    if (!words) return "Command contains unmatched quotes or invalid shell syntax";
    if (words->empty()) return "Empty command after parsing";
  }
  if (in.path_guard != ShellPathGuardMode::Off) {
    const PathCheckContext ctx = build_context(in);
    if (!in.argv_form) words = split_shell_words(in.command);
    if (words) {
      if (auto r = check_candidates(word_candidates(*words, ctx), ctx, in.path_guard, "argv_token",
                                    "argv_token_context", events))
        return r;
    } else {
      std::vector<std::string> candidates;
      add_matches(re_long_opt_eq(), in.command, candidates);
      add_matches(re_raw_i_flag(), in.command, candidates);
      if (auto r = check_candidates(candidates, ctx, in.path_guard, "raw_shell", "raw_shell_fallback", events))
        return r;
    }
  }
  if (in.pid_guard == ShellPidGuardMode::Enforce) {
    if (in.argv_form) return pid_guard_argv(*words, in, events);
    return pid_guard_shell(in.command, in, events);
  }
  return std::nullopt;
}

}  // namespace kestovan::runtime::tools
