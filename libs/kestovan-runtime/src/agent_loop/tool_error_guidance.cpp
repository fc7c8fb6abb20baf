#include "kestovan/runtime/agent_loop/tool_error_guidance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/plix_authoring.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using std::string_view;

bool text_has(string_view text, string_view part) { return text.find(part) != string_view::npos; }

bool text_has_any(string_view text, std::initializer_list<string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](string_view p) { return text_has(text, p); });
}

bool ends_with_code(string_view lower, string_view code) { return lower.ends_with(code); }

// GitHub's public hosts and URL forms.
constexpr string_view kGithubWeb = "github.com";
constexpr string_view kGithubApi = "api.github.com";
constexpr string_view kGithubRaw = "raw.githubusercontent.com";
constexpr string_view kRawFileUrl = "https://raw.githubusercontent.com/<owner>/<repo>/<branch>/<path>";
constexpr string_view kHttpsCloneUrl = "https://github.com/<owner>/<repo>.git";

bool mentions_github(string_view lower) { return text_has_any(lower, {kGithubWeb, kGithubApi, kGithubRaw}); }

struct Failure {
  string_view tool;
  string_view error;
};

// The hint for one failure, or nothing; `lower` is its error text lowercased.
std::optional<std::string> hint_for(const Failure& f, string_view lower) {
  const string_view tool = f.tool;
  if (tool == "web" || tool == "http" || tool == "mcp_http") {
    if (text_has_any(lower, {"not in allow_hosts", "host not allowed", "not in allowlist"}))
      return fmt::format(
          "the host is not on this agent's HTTP allowlist. Add it (e.g. `allow_hosts = [\"{}\", \"{}\", \"{}\"]`) or "
          "use a different already-allowed host.",
          kGithubWeb, kGithubRaw, kGithubApi);
    if (!mentions_github(lower)) return std::nullopt;
    if (text_has_any(lower, {"rate limit", " 403 "}) || ends_with_code(lower, "403"))
      return std::string(
          "GitHub rate limit / 403. Authenticate with a token (`Authorization: Bearer $GITHUB_TOKEN`; store the PAT in "
          "Settings \u2192 Vault) \u2014 unauthenticated quota is ~60 req/h.");
    if (text_has_any(lower, {" 401 ", "bad credentials"}) || ends_with_code(lower, "401"))
      return std::string(
          "GitHub returned 401. The token is missing, expired, or lacks scope. Ask the user for a fresh PAT with "
          "`repo` scope (or `public_repo` for public).");
    if (text_has(lower, " 404 ") || ends_with_code(lower, "404"))
      return fmt::format(
          "GitHub 404. Either the path is wrong or the repo is private \u2014 for raw files use `{}`; for private "
          "repos add a token.",
          kRawFileUrl);
    return std::nullopt;
  }
  if (tool == "web_fetch") {
    if (!mentions_github(lower)) return std::nullopt;
    if (text_has_any(lower, {"403", "rate limit"}))
      return std::string(
          "GitHub rate limit / 403 on web_fetch. Switch to the `github_subtree_download` tool (one call enumerates "
          "the whole subdir and returns a manifest), and pass `token` for higher quota.");
    if (text_has(lower, "404"))
      return std::string(
          "GitHub 404 on web_fetch. To pull a directory, do not loop web_fetch \u2014 call `github_subtree_download` "
          "with `repo` and `path`; it lists every file via the Trees API and returns a manifest of what was actually "
          "written.");
    return std::string(
        "fetching GitHub via web_fetch is brittle \u2014 use `github_subtree_download` for whole subdirectories so "
        "the manifest tells you exactly which files landed and which did not.");
  }
  if (tool == "file_read") {
    if (text_has_any(lower, {"no such file", "not found"}))
      return std::string(
          "the path does not exist. Run file_list on the parent directory first to confirm the exact name "
          "(case-sensitive).");
    if (text_has_any(lower, {"escapes allowed root", "path traversal"}))
      return std::string("the path escaped the workspace root. Use a relative path inside the agent workspace.");
    return std::nullopt;
  }
  if (tool == "file_write") {
    if (text_has_any(lower, {"placeholder/truncation", "truncated for brevity"}))
      return std::string(
          "you wrote a placeholder like '... truncated for brevity ...' instead of the real content. Re-issue "
          "file_write with the FULL file body.");
    if (text_has_any(lower, {"escapes allowed root", "path traversal"}))
      return std::string(
          "the path escaped the workspace root. Use a path relative to the agent workspace (no absolute paths, no "
          "'..').");
    if (text_has_any(lower, {"missing 'content'", "'content' parameter"}))
      return std::string(
          "file_write needs both `path` and `content`. An empty body is treated as an error \u2014 pass the actual "
          "file text.");
    return std::nullopt;
  }
  if (tool == "shell_exec") {
    if (text_has_any(lower, {"missing 'command'", "'command' parameter"}))
      return std::string(
          "shell_exec requires a single string `command` field \u2014 do not pass an empty object or a list of "
          "arguments.");
    if (text_has_any(lower, {"not in allowlist", "not allowed"}))
      return std::string(
          "the binary is not in the agent's shell allowlist. Either pick an already-allowed command (curl, ls, jq, "
          "\u2026) or surface this to the user.");
    if (text_has_any(lower, {"address already in use", "eaddrinuse", "only one usage of each socket address",
                             "preflight bind check"}))
      return std::string(
          "the command failed because a TCP listen port is already in use (or the runtime preflight detected it). "
          "Before starting another dev server, pick a free port, stop the existing listener, or probe with `lsof -nP "
          "-iTCP:<port> -sTCP:LISTEN` (macOS/Linux). Do not auto-start servers that bind ports unless the user "
          "asked.");
    // The shell guard's own job-control message already says what to do instead.
    if (!text_has(lower, "shell job-control or background syntax") && text_has(lower, "syntax error") &&
        text_has(lower, "&"))
      return std::string(
          "the shell rejected the command (often `&` / `nohup` under `sh -c` in Full mode). Prefer `process_start` "
          "with `command` + `args` + optional `cwd` for daemons; in Allowlist mode use a single argv-safe command "
          "without shell list operators.");
    if (text_has_any(lower, {"permission denied (publickey)", "could not read from remote repository"}))
      return fmt::format(
          "git refused over SSH (publickey). Switch the URL to HTTPS ({}) or surface the missing key to the user.",
          kHttpsCloneUrl);
    if (text_has(lower, "repository not found") || (text_has(lower, "remote:") && text_has(lower, "not found")))
      return std::string(
          "GitHub returned 'Repository not found'. The repo may be private or the URL is wrong \u2014 verify the slug "
          "and, if private, ask the user for a token (Settings \u2192 Vault: GITHUB_TOKEN / GH_TOKEN, or `gh auth "
          "login`).");
    if (text_has_any(lower, {"could not resolve host", "name or service not known"}))
      return std::string(
          "DNS / network failure reaching the host. Re-check the URL spelling and confirm the agent has outbound "
          "network for that domain.");
    if (text_has(lower, "fatal: not a git repository"))
      return std::string(
          "you ran a git command outside of a clone. cd into (or pass `-C`) the cloned directory, or `git clone` the "
          "repo first.");
    if (text_has(lower, "authentication failed") && text_has(lower, "github"))
      return std::string(
          "GitHub auth failed for HTTPS. Use a token: `git -c http.extraheader=\"AUTHORIZATION: bearer "
          "$GITHUB_TOKEN\" clone \u2026`, `gh auth login`, or store a PAT under Settings \u2192 Vault (GITHUB_TOKEN / "
          "GH_TOKEN).");
    if (text_has(lower, "did you mean") && text_has(lower, "git"))
      return std::string(
          "git rejected the subcommand. Use `git --help` to confirm the spelling (common typos: `git colne`, `git "
          "statuts`).");
    if (text_has_any(lower, {"curl:", "wget:"}) && text_has_any(lower, {"404", "403", "401"}))
      return fmt::format(
          "HTTP fetch failed with an auth/not-found code. For GitHub raw files use `{}` and add `-H \"Authorization: "
          "Bearer $GITHUB_TOKEN\"` for private repos (token in Settings \u2192 Vault).",
          kRawFileUrl);
    return std::nullopt;
  }
  if (tool == "github_subtree_download") {
    if (text_has_any(lower, {"could not parse", "missing `repo`"}))
      return fmt::format(
          "`github_subtree_download` needs a real `repo` \u2014 `owner/name` or a {} URL. The optional `path` is the "
          "subdirectory inside the repo.",
          kGithubWeb);
    if (text_has_any(lower, {" 404 ", "returned 404"}))
      return std::string(
          "GitHub returned 404 \u2014 usually a wrong branch (try `branch: \"master\"`), a private repo (add "
          "`token`), or a typo in the slug. The tool already falls back from `main` to `master` when no branch was "
          "specified.");
    if (text_has_any(lower, {" 403 ", "rate limit"}))
      return std::string(
          "GitHub rate limit hit before the manifest finished. Pass `token` (a PAT with `public_repo` is enough for "
          "public repos) and re-run, or set GITHUB_TOKEN / GH_TOKEN in Settings \u2192 Vault so the tool can pick it "
          "up.");
    if (text_has_any(lower, {" 401 ", "401 unauthorized", "bad credentials"}))
      return std::string(
          "GitHub returned 401 (bad credentials). If the tool input had `\"token\": \"\"` or a placeholder, **omit** "
          "`token` entirely \u2014 an empty string is not a valid PAT and makes GitHub reject the request. Public "
          "repos work unauthenticated. For private repos or higher rate limits, set a real GitHub PAT in Settings "
          "\u2192 Vault (this is **not** the chat LLM provider API key).");
    return std::nullopt;
  }
  if (tool.size() >= 9 && tool.starts_with("mcp_plix_")) {
    if (text_has(lower, "include") && text_has_any(lower, {"not found", "missing"}))
      return std::string(
          "an include directive points at a file that does not exist on disk. file_write the missing module first "
          "(or fix the include path), then re-run validate.");
    if (looks_like_plix_adapter_registration_failure(f.error))
      return std::string(
          "this is an MCP runtime registration issue: copy `suggested_adapters` from the JSON (or build "
          "`adapters.enable` + per-adapter config) and pass it on the next `mcp_plix_plix_run` call. Do not delete "
          "`fs`/`http`/`cache`/`sqlite` lines from the source just to make validate pass \u2014 fix configuration "
          "instead.");
    if (text_has(lower, "adapter") && text_has(lower, "not registered"))
      return std::string(
          "an adapter referenced in the IR is not registered. Pass the adapter set in the `adapters` argument of "
          "mcp_plix_plix_run (e.g. enable: [\"http\", \"fs\"]).");
    if (text_has(lower, "strict") && text_has(lower, "validate"))
      return std::string(
          "validation failed under --strict. Fix the diagnostic instead of re-running with the same source; check "
          "the suggested_fix field on the first error.");
  }
  return std::nullopt;
}

bool is_missing_parameter_failure(string_view error) {
  if (error.size() < 10) return false;
  return (text_has(error, "Missing '") && text_has(error, "' parameter")) || text_has(error, "Missing required") ||
         text_has(error, "missing required");
}

}  // namespace

std::optional<std::string> ToolErrorTracker::compute_guidance(std::span<const types::ContentBlock> blocks,
                                                              std::size_t approval_denied) {
  std::vector<Failure> failures;
  for (const auto& b : blocks) {
    const auto* r = b.get_if<types::ContentBlock::ToolResult>();
    if (r && r->is_error) failures.push_back({r->tool_name, r->content});
  }
  if (failures.empty()) {
    last_signature_.reset();
    consecutive_count_ = 0;
    return std::nullopt;
  }

  std::vector<std::string> parts;
  parts.reserve(failures.size());
  for (const auto& f : failures) parts.push_back(fmt::format("{}:{}", f.tool, base::utf8::take_chars(f.error, 60)));
  std::sort(parts.begin(), parts.end());
  std::string signature = fmt::format("{}", fmt::join(parts, "|"));
  if (last_signature_ && *last_signature_ == signature) {
    ++consecutive_count_;
  } else {
    last_signature_ = std::move(signature);
    consecutive_count_ = 1;
  }

  if (std::all_of(failures.begin(), failures.end(), [](const Failure& f) {
        return f.error.starts_with("Blocked:") || f.error.starts_with("Circuit breaker:");
      }))
    return std::nullopt;
  if (approval_denied >= failures.size()) return std::nullopt;
  const std::size_t failed = failures.size() - approval_denied;

  // Distinct tool names in the order they first failed, so the note reads the same every time.
  std::vector<string_view> names;
  for (const auto& f : failures)
    if (std::find(names.begin(), names.end(), f.tool) == names.end()) names.push_back(f.tool);
  const std::string name_list = fmt::format("{}", fmt::join(names, ", "));

  if (consecutive_count_ == 1) {
    if (std::any_of(failures.begin(), failures.end(),
                    [](const Failure& f) { return is_missing_parameter_failure(f.error); }))
      return fmt::format(
          "[System: Tool call(s) to [{}] are missing required parameters (received empty or incomplete input). "
          "Re-read the tool schema and supply all required fields \u2014 do not call tools with empty {{}} inputs.]",
          name_list);
    std::string hint;
    for (const auto& f : failures) {
      if (auto h = hint_for(f, base::utf8::to_lower(f.error))) {
        hint = " Hint: " + *h;
        break;
      }
    }
    return fmt::format(
        "[System: {} tool call(s) failed ([{}]). Do not invent results from failed calls or take actions downstream "
        "of failed outputs. If the task is not finished, retry with different parameters, a different tool, or a "
        "different approach.{}]",
        failed, name_list, hint);
  }
  if (consecutive_count_ == 2) {
    const bool all_plix =
        std::all_of(failures.begin(), failures.end(), [](const Failure& f) { return f.tool.starts_with("mcp_plix_"); });
    if (all_plix && std::any_of(failures.begin(), failures.end(),
                                [](const Failure& f) { return looks_like_plix_adapter_registration_failure(f.error); }))
      return std::string(
          "[System: The same PLIX adapter-registration failure repeated. This is not a reason to switch to a totally "
          "different approach: copy `suggested_adapters` from the last MCP JSON into the next `mcp_plix_plix_run` "
          "call, fill host allowlists / sandbox roots, and re-run. Do not delete `fs`/`http`/`cache`/`sqlite` usage "
          "from the graph to \"pass\" unless the user explicitly changes requirements.]");
    return std::string(
        "[System: The same tool error has occurred twice in a row. You are not making progress. Stop using the "
        "failing tool(s), recall your original goal, and switch to a completely different method to accomplish "
        "it.]");
  }
  return std::nullopt;
}

}  // namespace kestovan::runtime::agent_loop
