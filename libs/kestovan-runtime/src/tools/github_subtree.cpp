#include "kestovan/runtime/tools/github_subtree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::tools::github_subtree {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string_view strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto slash = s.find('/');
    auto piece = s.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// The last component of a path with "." segments after the first ignored; nothing when the path
// is empty, ".", or ends in "..".
std::optional<std::string> default_dest_of(std::string_view path) {
  if (path.empty() || path == ".") return std::nullopt;
  auto parts = segments(path);
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (i == 0 || parts[i] != ".") kept.push_back(parts[i]);
  if (kept.empty() || kept.back() == ".." || kept.back() == ".") return std::nullopt;
  return std::string(kept.back());
}

std::uint64_t clamped_count(const json& input, const char* key, std::uint64_t fallback, std::uint64_t limit) {
  if (!input.is_object()) return fallback;
  auto it = input.find(key);
  if (it == input.end()) return fallback;
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), limit);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), limit);
  return fallback;
}

std::vector<std::string> string_list(const json& input, const char* key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

const json* member(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

constexpr bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// GitHub allows letters, digits, "-", "_" and "." in owner and repository names; anything else
// could steer the request to another path.
bool github_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// Each "/"-separated segment percent-encoded, so a branch or path cannot add a query or
// fragment, or climb out of the repository's path.
std::string encode_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
      out += c;
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

std::string status_text(const base::HttpResponse& r) {
  auto phrase = base::http_reason_phrase(static_cast<std::uint16_t>(r.status));
  return phrase.empty() ? fmt::format("{} <unknown status code>", r.status) : fmt::format("{} {}", r.status, phrase);
}

std::string head_of(const std::string& body, std::size_t limit) {
  if (body.size() <= limit) return body;
  return body.substr(0, base::utf8::floor_char_boundary(body, limit));
}

std::expected<TreeResponse, std::string> parse_tree(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the body is not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  auto tree = doc.find("tree");
  if (tree == doc.end()) return std::unexpected(std::string("missing field `tree`"));
  if (!tree->is_array()) return std::unexpected(std::string("invalid type for `tree`: expected a sequence"));
  TreeResponse out;
  if (auto t = doc.find("truncated"); t != doc.end() && !t->is_null()) {
    if (!t->is_boolean()) return std::unexpected(std::string("invalid type for `truncated`: expected a boolean"));
    out.truncated = t->get<bool>();
  }
  for (const auto& e : *tree) {
    if (!e.is_object()) return std::unexpected(std::string("invalid type: tree entry is not a map"));
    auto p = e.find("path");
    auto ty = e.find("type");
    if (p == e.end() || !p->is_string()) return std::unexpected(std::string("missing or invalid field `path`"));
    if (ty == e.end() || !ty->is_string()) return std::unexpected(std::string("missing or invalid field `type`"));
    TreeEntry entry{p->get<std::string>(), ty->get<std::string>(), std::nullopt};
    if (auto s = e.find("size"); s != e.end() && !s->is_null()) {
      if (s->is_number_unsigned())
        entry.size = s->get<std::uint64_t>();
      else if (s->is_number_integer() && s->get<std::int64_t>() >= 0)
        entry.size = static_cast<std::uint64_t>(s->get<std::int64_t>());
      else
        return std::unexpected(std::string("invalid value for `size`: expected u64"));
    }
    out.tree.push_back(std::move(entry));
  }
  return out;
}

struct CallContext {
  const SubtreeClient& client;
  web::GuardOptions guard;
};

base::HttpRequest with_headers(std::string url, const SubtreeClient& client) {
  auto req = base::HttpRequest::get(std::move(url));
  for (const auto& h : client.headers) req.header(h.name, h.value, h.sensitive);
  return req;
}

boost::asio::awaitable<std::expected<TreeResponse, std::string>> fetch_tree(const CallContext& ctx,
                                                                           const DownloadParams& p,
                                                                           std::string branch) {
  const std::string url = fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", p.api_base, p.owner, p.name,
                                      encode_path(branch));
  log()->debug("github_subtree: fetching tree url={}", url);
  auto req = with_headers(url, ctx.client);
  req.max_body_bytes = kTreeBodyCap;
  auto res = co_await web::guarded_send(ctx.client.http, std::move(req), ctx.guard);
  if (!res) co_return std::unexpected(fmt::format("GitHub API request failed for `{}`: {}", url, res.error().message));
  if (!res->is_success())
    co_return std::unexpected(fmt::format("GitHub API returned {} for {}: {}", status_text(*res), url,
                                          head_of(res->body, 400)));
  auto tree = parse_tree(res->body);
  if (!tree) co_return std::unexpected(fmt::format("Failed to parse GitHub tree response: {}", tree.error()));
  co_return std::move(*tree);
}

// What came of one raw download: the body, a skip (over the per-file cap) or an error.
struct BlobResult {
  std::optional<std::string> body;
  std::optional<std::string> skipped;
  std::optional<std::string> error;
};

boost::asio::awaitable<BlobResult> fetch_blob(const CallContext& ctx, const DownloadParams& p,
                                              const std::string& branch, const std::string& repo_path) {
  const std::string url = fmt::format("{}/{}/{}/{}/{}", p.raw_base, p.owner, p.name, encode_path(branch),
                                      encode_path(repo_path));
  auto req = with_headers(url, ctx.client);
  req.max_body_bytes = kPerFileCap;
  auto res = co_await web::guarded_send(ctx.client.http, std::move(req), ctx.guard);
  if (!res) {
    if (!res.error().refused && res.error().http.kind == base::HttpErrorKind::TooLarge)
      co_return BlobResult{std::nullopt,
                           fmt::format("blob body is {} bytes (per-file cap {} bytes)", res.error().http.size, kPerFileCap),
                           std::nullopt};
    co_return BlobResult{std::nullopt, std::nullopt, fmt::format("Raw GET failed for `{}`: {}", url, res.error().message)};
  }
  if (!res->is_success())
    co_return BlobResult{std::nullopt, std::nullopt, fmt::format("Raw GET {} for {}", status_text(*res), url)};
  co_return BlobResult{std::move(res->body), std::nullopt, std::nullopt};
}

// Writes the bytes beneath the workspace through the confined open: a link planted on the way
// cannot redirect the write.
std::expected<void, std::string> write_confined(const ConfinedPath& confined, const std::string& local,
                                                const std::string& body) {
  auto fd = open_confined(confined, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, true);
  if (!fd) {
    if (is_confinement_escape(fd.error()))
      return std::unexpected(fmt::format("path rejected by sandbox: {} leaves the workspace", local));
    return std::unexpected(fmt::format("write failed: {}", fd.error().message()));
  }
  std::size_t done = 0;
  while (done < body.size()) {
    auto n = ::write(fd->get(), body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write failed: {}", std::error_code(errno, std::generic_category()).message()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> parse_repo_slug(std::string_view repo) {
  const std::string must_be = fmt::format("`repo` must be `owner/name` or a {} URL", kWebHost);
  std::string_view entered = repo;
  std::string_view text = base::utf8::trim(repo);
  if (text.empty()) return std::unexpected(must_be);
  const std::string ssh = fmt::format("git@{}:", kWebHost);
  if (text.starts_with(ssh)) {
    entered = text.substr(ssh.size());
    text = base::utf8::trim(entered);
    if (text.empty()) return std::unexpected(must_be);
  }
  bool stripped = false;
  for (const std::string& prefix : {fmt::format("https://{}/", kWebHost), fmt::format("http://{}/", kWebHost),
                                    fmt::format("https://www.{}/", kWebHost), fmt::format("{}/", kWebHost)}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      stripped = true;
      break;
    }
  }
  if (!stripped && (text.starts_with("http://") || text.starts_with("https://")))
    return std::unexpected(
        fmt::format("`{}` is not a {} URL — this tool only mirrors GitHub repos", entered, kWebHost));
  auto parts = segments(text);
  if (parts.size() < 2)
    return std::unexpected(
        fmt::format("Could not parse `{}` as a repo — expected `owner/name` or a {} URL", entered, kWebHost));
  std::string owner(parts[0]);
  std::string_view name = parts[1];
  while (name.ends_with(".git")) name.remove_suffix(4);
  if (owner.empty() || name.empty()) return std::unexpected(fmt::format("Empty owner or name parsed from `{}`", entered));
  if (!github_name(owner) || !github_name(name))
    return std::unexpected(fmt::format("`{}` names an owner or repository with characters GitHub does not allow", entered));
  return std::pair{std::move(owner), std::string(name)};
}

std::expected<DownloadParams, std::string> parse_params(const json& input) {
  DownloadParams p;
  const json* repo = member(input, "repo");
  if (!repo || !repo->is_string())
    return std::unexpected(fmt::format("Missing `repo` (e.g. `owner/name` or `https://{}/owner/name`)", kWebHost));
  auto slug = parse_repo_slug(repo->get_ref<const std::string&>());
  if (!slug) return std::unexpected(slug.error());
  p.owner = std::move(slug->first);
  p.name = std::move(slug->second);
  if (const json* path = member(input, "path"); path && path->is_string())
    p.path = std::string(strip_slashes(path->get_ref<const std::string&>()));
  std::string dest;
  if (const json* d = member(input, "dest"); d && d->is_string()) dest = std::string(strip_slashes(d->get_ref<const std::string&>()));
  if (dest.empty()) dest = default_dest_of(p.path).value_or(p.name);
  p.dest = std::move(dest);
  if (const json* b = member(input, "branch")) {
    p.branch_explicit = true;
    if (b->is_string()) p.branch = b->get<std::string>();
  }
  if (const json* t = member(input, "token"); t && t->is_string()) {
    // A view into the stored string, which outlives it (a copy would die at the semicolon).
    auto trimmed = base::utf8::trim(t->get_ref<const std::string&>());
    if (!trimmed.empty()) p.token = std::string(trimmed);
  }
  p.extensions = string_list(input, "extensions");
  p.exclude = string_list(input, "exclude");
  p.max_files = clamped_count(input, "max_files", kDefaultMaxFiles, kMaxFilesLimit);
  p.max_total_bytes = clamped_count(input, "max_total_bytes", kDefaultMaxTotalBytes, kMaxTotalBytesLimit);
  if (const json* a = member(input, "api_base"); a && a->is_string())
    p.api_base = std::string(strip_trailing_slashes(a->get_ref<const std::string&>()));
  if (const json* r = member(input, "raw_base"); r && r->is_string())
    p.raw_base = std::string(strip_trailing_slashes(r->get_ref<const std::string&>()));
  return p;
}

TokenChoice resolve_github_token(const std::optional<std::string>& call_token, bool default_bases) {
  if (call_token) {
    auto t = base::utf8::trim(*call_token);
    if (!t.empty()) return {std::string(t), "tool_parameter"};
  }
  if (default_bases) {
    for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
      auto value = types::process_env(name);
      if (!value) continue;
      auto t = base::utf8::trim(*value);
      if (!t.empty()) return {std::string(t), std::string("env:") + name};
    }
  }
  return {std::nullopt, "none"};
}

std::expected<SubtreeClient, std::string> build_client(const std::optional<std::string>& token) {
  SubtreeClient c;
  c.headers = {{"User-Agent", "duskwell-github-subtree/1.0", false},
               {"Accept", "application/vnd.github+json", false},
               {"x-github-api-version", "2022-11-28", false}};
  if (token) {
    auto t = base::utf8::trim(*token);
    if (!t.empty()) {
      std::string value = fmt::format("Bearer {}", t);
      if (!valid_header_value(value))
        return std::unexpected(std::string("Invalid `token`: the header value holds a control character"));
      c.headers.push_back({"Authorization", std::move(value), true});
    }
  }
  auto http = base::HttpClient::create({.request_timeout = std::chrono::seconds(30)});
  if (!http) return std::unexpected(fmt::format("Failed to build HTTP client: {}", http.error().message));
  c.http = std::move(*http);
  return c;
}

std::pair<std::vector<TreeEntry>, std::vector<SkippedFile>> filter_tree_entries(const std::vector<TreeEntry>& entries,
                                                                                std::string_view path,
                                                                                const std::vector<std::string>& extensions,
                                                                                const std::vector<std::string>& exclude) {
  const std::string prefix(strip_slashes(path));
  std::vector<TreeEntry> kept;
  std::vector<SkippedFile> skipped;
  for (const auto& e : entries) {
    if (e.type != "blob") continue;
    if (!prefix.empty() && !(e.path.starts_with(prefix + "/") || e.path == prefix)) continue;
    auto hit = std::find_if(exclude.begin(), exclude.end(),
                            [&](const std::string& s) { return !s.empty() && e.path.find(s) != std::string::npos; });
    if (hit != exclude.end()) {
      skipped.push_back({e.path, fmt::format("matched `exclude` token `{}`", *hit)});
      continue;
    }
    if (!extensions.empty()) {
      const std::string lower = base::ascii_lower(e.path);
      bool any = std::any_of(extensions.begin(), extensions.end(), [&](const std::string& ext) {
        std::string_view bare = ext;
        while (bare.starts_with('.')) bare.remove_prefix(1);
        return lower.ends_with("." + base::ascii_lower(bare));
      });
      if (!any) {
        skipped.push_back({e.path, "did not match `extensions` filter"});
        continue;
      }
    }
    if (e.size && *e.size > kPerFileCap) {
      skipped.push_back({e.path, fmt::format("blob is {} bytes (per-file cap {} bytes)", *e.size, kPerFileCap)});
      continue;
    }
    kept.push_back(e);
  }
  return {std::move(kept), std::move(skipped)};
}

std::string local_path_for(std::string_view repo_path, std::string_view path, std::string_view dest) {
  const std::string_view prefix = strip_slashes(path);
  std::string relative;
  if (prefix.empty()) {
    relative = repo_path;
  } else if (repo_path == prefix) {
    auto slash = repo_path.rfind('/');
    relative = slash == std::string_view::npos ? repo_path : repo_path.substr(slash + 1);
  } else if (repo_path.starts_with(prefix) && repo_path.size() > prefix.size() && repo_path[prefix.size()] == '/') {
    relative = repo_path.substr(prefix.size() + 1);
  } else {
    relative = repo_path;
  }
  const std::string_view d = strip_slashes(dest);
  return d.empty() ? relative : fmt::format("{}/{}", d, relative);
}

std::string enrich_tree_fetch_error(std::string message, bool had_token) {
  if (had_token) return message;
  std::string_view hint;
  if (message.find(" 404 ") != std::string::npos)
    hint =
        "Hint: GitHub often returns **404** for **private** repos when no valid token is sent, and sometimes for a "
        "wrong `branch` / typo in `owner/name`. For public repos, verify the slug and branch. To authenticate, pass "
        "`token` in this call or set **`GITHUB_TOKEN`** (or `GH_TOKEN`) in the process environment (e.g. daemon "
        "`~/.kestovan/.env`) — the tool does not read `.env` from the workspace or `memory` automatically.";
  else if (message.find(" 401 ") != std::string::npos || message.find("Bad credentials") != std::string::npos)
    hint =
        "Hint: **`token` in the tool call must be a real GitHub PAT** or be omitted. Empty strings are invalid. The "
        "chat LLM provider key is **not** a GitHub token. Check `GITHUB_TOKEN` / `GH_TOKEN` in the daemon environment "
        "if you expect automatic auth.";
  else if (message.find(" 403 ") != std::string::npos || message.find("rate limit") != std::string::npos)
    hint =
        "Hint: Unauthenticated GitHub API quota is low (~60 req/h). Set **`GITHUB_TOKEN`** or pass `token` to raise "
        "limits.";
  if (hint.empty()) return message;
  return message + "\n\n" + std::string(hint);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run(json input,
                                                                    std::optional<std::filesystem::path> workspace_root,
                                                                    std::vector<std::string> allowed_hosts) {
  auto params = parse_params(input);
  if (!params) co_return std::unexpected(params.error());
  const DownloadParams& p = *params;
  // The document tools and the file tools refuse to write without a workspace; so does this one.
  if (!workspace_root)
    co_return std::unexpected(std::string("github_subtree_download needs the agent's workspace to write into"));
  const bool default_bases = p.api_base == kDefaultApiBase && p.raw_base == kDefaultRawBase;
  for (const std::string& base_url : {p.api_base, p.raw_base})
    if (auto ok = web::check_ssrf(base_url, allowed_hosts); !ok) co_return std::unexpected(ok.error());
  const TokenChoice token = resolve_github_token(p.token, default_bases);
  auto client = build_client(token.token);
  if (!client) co_return std::unexpected(client.error());
  const CallContext ctx{*client, web::GuardOptions{.allowed_hosts = std::move(allowed_hosts),
                                                    .max_redirects = 10,
                                                    .max_body_bytes = std::nullopt,
                                                    .resolver = {},
                                                    .first_hop = std::nullopt}};
  const bool had_token = token.source != "none";

  std::string branch = p.branch;
  auto tree = co_await fetch_tree(ctx, p, branch);
  if (!tree) {
    if (!p.branch_explicit && tree.error().find(" 404 ") != std::string::npos) {
      log()->warn("github_subtree: trying `master` after `main` 404 branch={}", branch);
      branch = "master";
      tree = co_await fetch_tree(ctx, p, branch);
      if (!tree) co_return std::unexpected(enrich_tree_fetch_error(tree.error(), had_token));
    } else {
      co_return std::unexpected(enrich_tree_fetch_error(tree.error(), had_token));
    }
  }

  auto [work, skipped] = filter_tree_entries(tree->tree, p.path, p.extensions, p.exclude);
  if (work.size() > p.max_files) {
    for (std::size_t i = p.max_files; i < work.size(); ++i)
      skipped.push_back({work[i].path, fmt::format("max_files cap ({}) reached", p.max_files)});
    work.resize(p.max_files);
  }

  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  std::uint64_t total = 0;
  for (const auto& entry : work) {
    if (total >= p.max_total_bytes) {
      skipped.push_back(
          {entry.path, fmt::format("max_total_bytes cap ({} bytes) reached before this file", p.max_total_bytes)});
      continue;
    }
    const std::string local = local_path_for(entry.path, p.path, p.dest);
    auto resolved = confine_sandbox_path(local, *workspace_root);
    if (!resolved) {
      errors.push_back({{"repo_path", entry.path}, {"error", fmt::format("path rejected by sandbox: {}", resolved.error())}});
      continue;
    }
    auto blob = co_await fetch_blob(ctx, p, branch, entry.path);
    if (blob.error) {
      errors.push_back({{"repo_path", entry.path}, {"error", *blob.error}});
      continue;
    }
    if (blob.skipped) {
      skipped.push_back({entry.path, *blob.skipped});
      continue;
    }
    const std::string& body = *blob.body;
    if (total + body.size() > p.max_total_bytes) {
      skipped.push_back({entry.path, fmt::format("would exceed max_total_bytes cap ({} bytes)", p.max_total_bytes)});
      continue;
    }
    const ConfinedPath& target = *resolved;
    auto wrote = co_await base::run_blocking([&target, &local, &body] { return write_confined(target, local, body); });
    if (!wrote || !*wrote) {
      std::string why = wrote ? wrote->error() : std::string("write failed: the blocking pool refused the task");
      errors.push_back({{"repo_path", entry.path}, {"error", std::move(why)}});
      continue;
    }
    total += body.size();
    written.push_back({{"repo_path", entry.path},
                       {"local_path", base::utf8::sanitize(resolved->full().string())},
                       {"bytes", body.size()}});
  }
  if (tree->truncated)
    skipped.push_back({"<github-tree-truncated>",
                       "GitHub reported the recursive tree was truncated; some files in deep paths may be missing from "
                       "this manifest. Re-run with a narrower `path` to ensure full coverage."});

  nlohmann::ordered_json manifest;
  manifest["ok"] = errors.empty();
  manifest["token_source"] = token.source;
  manifest["repo"] = p.owner + "/" + p.name;
  manifest["branch"] = branch;
  manifest["path"] = p.path;
  manifest["dest"] = p.dest;
  manifest["files_written"] = std::move(written);
  manifest["total_bytes"] = total;
  nlohmann::ordered_json skipped_json = nlohmann::ordered_json::array();
  for (auto& s : skipped) skipped_json.push_back({{"repo_path", std::move(s.repo_path)}, {"reason", std::move(s.reason)}});
  manifest["skipped"] = std::move(skipped_json);
  const bool ok = errors.empty();
  manifest["errors"] = std::move(errors);
  std::string text = manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (!ok) co_return std::unexpected(std::move(text));
  co_return text;
}

namespace {
boost::asio::awaitable<ToolOutcome> route_github_subtree(const json& input, const DispatchContext& c) {
  std::vector<std::string> allowed = c.kernel ? c.kernel->ssrf_allowed_hosts() : std::vector<std::string>{};
  json body = input;
  std::optional<fs::path> root = c.workspace_root;
  auto outcome = co_await run(std::move(body), std::move(root), std::move(allowed));
  co_return outcome;
}
}  // namespace

void register_tools(ToolRoutingTable& table) { table.add("github_subtree_download", &route_github_subtree); }

}  // namespace kestovan::runtime::tools::github_subtree
