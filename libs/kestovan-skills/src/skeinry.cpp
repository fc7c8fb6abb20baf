#include "kestovan/skills/skeinry.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/skills/marketplace.hpp"
#include "kestovan/skills/marrowix_compat.hpp"
#include "skill_staging.hpp"

namespace kestovan::skills {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSkeinryLog = "kestovan_skills::skeinry";
auto skeinry_log() { return base::logger(kSkeinryLog); }
SkillError net_error(std::string text) { return SkillError{SkillError::Kind::Network, std::move(text)}; }
std::string status_of(const base::HttpResponse& r) { return fmt::format("{} {}", r.status, r.reason); }

// ---- readers of the registry's answers -------------------------------------------------------

struct Unreadable {
  std::string text;
};
[[noreturn]] void unreadable(std::string text) { throw Unreadable{std::move(text)}; }

const json& object_of(const json& j, std::string_view what) {
  if (!j.is_object()) unreadable(fmt::format("invalid type: expected {} object", what));
  return j;
}
const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
std::string text_or(const json& o, const char* key, std::string fallback = {}) {
  const json* v = member(o, key);
  if (!v) return fallback;
  if (!v->is_string()) unreadable(fmt::format("invalid type for `{}`: expected a string", key));
  return v->get<std::string>();
}
std::string required_text(const json& o, const char* key) {
  if (!member(o, key)) unreadable(fmt::format("missing field `{}`", key));
  return text_or(o, key);
}
std::optional<std::string> optional_text(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return text_or(o, key);
}
std::uint64_t u64_or(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return 0;
  if (!v->is_number_unsigned()) unreadable(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
  return v->get<std::uint64_t>();
}
std::int64_t i64_or(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  unreadable(fmt::format("invalid type for `{}`: expected an integer", key));
}

SkeinryVersionInfo read_version(const json& j) {
  const json& o = object_of(j, "a version");
  return {text_or(o, "version"), i64_or(o, "createdAt"), text_or(o, "changelog"), text_or(o, "sha256")};
}
std::optional<SkeinryVersionInfo> optional_version(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return read_version(*v);
}

void read_skill_info(const json& o, SkeinrySkillInfo& s) {
  s.slug = required_text(o, "slug");
  s.display_name = text_or(o, "displayName");
  s.summary = text_or(o, "summary");
  if (const json* tags = member(o, "tags")) {
    if (!tags->is_object()) unreadable("invalid type for `tags`: expected an object");
    for (const auto& [k, v] : tags->items()) {
      if (!v.is_string()) unreadable("invalid type in `tags`: expected strings");
      s.tags.emplace(k, v.get<std::string>());
    }
  }
  if (const json* st = member(o, "stats")) {
    const json& so = object_of(*st, "a stats");
    s.stats = {u64_or(so, "comments"),        u64_or(so, "downloads"), u64_or(so, "installsAllTime"),
               u64_or(so, "installsCurrent"), u64_or(so, "stars"),     u64_or(so, "versions")};
  }
  s.created_at = i64_or(o, "createdAt");
  s.updated_at = i64_or(o, "updatedAt");
}

const json& required_array(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) unreadable(fmt::format("missing field `{}`", key));
  if (!v->is_array()) unreadable(fmt::format("invalid type for `{}`: expected an array", key));
  return *v;
}

template <class T, class F>
SkillResult<T> read_answer(std::string_view body, std::string_view failure, F&& read) {
  if (base::json_text_nesting(body) > base::kJsonDepthLimit)
    return std::unexpected(net_error(fmt::format(fmt::runtime(failure), "nested too deeply")));
  // A key given twice in one object makes the answer unreadable; the parser alone keeps the last.
  std::vector<std::set<std::string>> keys_at;
  auto no_duplicates = [&keys_at](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys_at.emplace_back();
    if (event == json::parse_event_t::object_end && !keys_at.empty()) keys_at.pop_back();
    if (event == json::parse_event_t::key && !keys_at.empty() &&
        !keys_at.back().insert(parsed.get<std::string>()).second)
      unreadable(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
    return true;
  };
  try {
    json j = json::parse(body, no_duplicates, false);
    if (j.is_discarded()) return std::unexpected(net_error(fmt::format(fmt::runtime(failure), "invalid JSON")));
    return read(j);
  } catch (const Unreadable& u) {
    return std::unexpected(net_error(fmt::format(fmt::runtime(failure), u.text)));
  }
}

// ---- the retry policy ------------------------------------------------------------------------

std::chrono::milliseconds backoff_delay(unsigned attempt, std::chrono::system_clock::time_point now) {
  const std::uint64_t base = std::min<std::uint64_t>(1500ull << std::min(attempt, 5u), 30000);
  std::uint64_t jitter = 0;
  const auto since = now.time_since_epoch();
  if (since.count() >= 0) {
    const auto nanos = static_cast<std::uint32_t>(
        (std::chrono::duration_cast<std::chrono::nanoseconds>(since) % std::chrono::seconds(1)).count());
    const std::uint32_t mixed = nanos * 0x9e3779b1u;
    jitter = static_cast<std::uint64_t>(static_cast<double>(mixed) / 4294967295.0 * static_cast<double>(base) * 0.25);
  }
  return std::chrono::milliseconds(base + jitter);
}

// The seconds of a Retry-After value of plain digits (one leading "+" allowed).
std::optional<std::uint64_t> retry_after_secs(std::string_view v) {
  for (char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::string_view sort_debug_name(SkeinrySort s) {
  static constexpr std::string_view names[] = {"Trending", "Updated", "Downloads", "Stars", "Rating"};
  return names[static_cast<int>(s)];
}
std::string_view sort_wire_name(SkeinrySort s) {
  static constexpr std::string_view names[] = {"trending", "updated", "downloads", "stars", "rating"};
  return names[static_cast<int>(s)];
}

namespace skeinry {

std::string urlencoded(std::string_view text) { return percent_encode_component(text, true); }

std::optional<std::string> which_check(std::string_view program) {
  base::ChildSpec child_cmd;
  child_cmd.program = "which";
  child_cmd.args = {std::string(program)};
  child_cmd.env = base::current_environment();
  base::ChildRunOptions options;
  options.timeout = std::chrono::seconds(10);
  const base::ChildRunResult r = base::run_child(child_cmd, options);
  if (!r.success()) return std::nullopt;
  std::string out = base::utf8::sanitize(r.out.bytes);
  std::string_view line = out;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::utf8::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

SkillResult<SkeinryBrowseResponse> parse_browse(std::string_view body) {
  return read_answer<SkeinryBrowseResponse>(body, "Failed to parse Skeinry browse: {}", [](const json& j) {
    const json& o = object_of(j, "a browse");
    SkeinryBrowseResponse r;
    for (const json& e : required_array(o, "items")) {
      SkeinryBrowseEntry entry;
      read_skill_info(object_of(e, "an entry"), entry);
      entry.latest_version = optional_version(e, "latestVersion");
      r.items.push_back(std::move(entry));
    }
    r.next_cursor = optional_text(o, "nextCursor");
    return r;
  });
}

SkillResult<SkeinrySearchResponse> parse_search(std::string_view body) {
  return read_answer<SkeinrySearchResponse>(body, "Failed to parse Skeinry response: {}", [](const json& j) {
    const json& o = object_of(j, "a search");
    SkeinrySearchResponse r;
    for (const json& e : required_array(o, "results")) {
      const json& eo = object_of(e, "a result");
      SkeinrySearchEntry hit;
      if (const json* s = member(eo, "score")) {
        if (!s->is_number()) unreadable("invalid type for `score`: expected a number");
        hit.score = s->get<double>();
      }
      hit.slug = required_text(eo, "slug");
      hit.display_name = text_or(eo, "displayName");
      hit.summary = text_or(eo, "summary");
      hit.version = optional_text(eo, "version");
      hit.updated_at = i64_or(eo, "updatedAt");
      r.results.push_back(std::move(hit));
    }
    return r;
  });
}

SkillResult<SkeinrySkillDetail> parse_detail(std::string_view body) {
  return read_answer<SkeinrySkillDetail>(body, "Failed to parse Skeinry detail: {}", [](const json& j) {
    const json& o = object_of(j, "a detail");
    SkeinrySkillDetail d;
    const json* skill = member(o, "skill");
    if (!skill) unreadable("missing field `skill`");
    read_skill_info(object_of(*skill, "a skill"), d.skill);
    d.latest_version = optional_version(o, "latestVersion");
    if (const json* owner = member(o, "owner"); owner && !owner->is_null()) {
      const json& oo = object_of(*owner, "an owner");
      d.owner =
          SkeinryOwner{text_or(oo, "handle"), text_or(oo, "userId"), text_or(oo, "displayName"), text_or(oo, "image")};
    }
    if (const json* m = member(o, "moderation"); m && !m->is_null()) d.moderation = *m;
    return d;
  });
}

}  // namespace skeinry

SkeinryClient SkeinryClient::with_url(std::string base_url, fs::path cache_dir) {
  while (base_url.ends_with('/')) base_url.pop_back();
  base::HttpClientOptions options;
  options.request_timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  auto http = base::HttpClient::create(std::move(options));
  SkeinryClient client(std::move(base_url), std::move(cache_dir), http ? std::move(*http) : base::HttpClient());
  client.clock_ = {&timer_sleep, [] { return std::chrono::system_clock::now(); }};
  return client;
}

boost::asio::awaitable<SkillResult<base::HttpResponse>> SkeinryClient::get_with_retry(std::string url,
                                                                                      std::string context) const {
  auto log = skeinry_log();
  constexpr unsigned kAttempts = 5;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      const auto delay = backoff_delay(attempt, clock_.now());
      log->debug("retrying Skeinry request after rate limit / server error attempt={} delay_ms={} context={}", attempt,
                 delay.count(), context);
      co_await clock_.sleep(delay);
    }
    base::HttpRequest req = base::HttpRequest::get(url);
    req.headers.push_back({"User-Agent", "Duskwell/0.1"});
    req.max_body_bytes = limits_.max_download_bytes;
    auto r = co_await http_.send(std::move(req));
    const bool last = attempt + 1 == kAttempts;
    if (!r) {
      if (r.error().kind == base::HttpErrorKind::TooLarge)
        co_return std::unexpected(
            net_error(fmt::format("{} exceeds the limit of {} bytes", context, limits_.max_download_bytes)));
      if (!last) {
        log->warn("Skeinry request failed, will retry attempt={} context={} error={}", attempt, context,
                  r.error().message);
        continue;
      }
      co_return std::unexpected(
          net_error(fmt::format("{} failed after {} attempts: {}", context, kAttempts, r.error().message)));
    }
    if (r->is_success()) co_return std::move(*r);
    const bool retryable = r->status == 429 || (r->status >= 500 && r->status <= 599);
    if (!retryable) co_return std::unexpected(net_error(fmt::format("{} returned {}", context, status_of(*r))));
    if (last) {
      if (r->status == 429)
        co_return std::unexpected(SkillError{
            SkillError::Kind::RateLimited,
            fmt::format("{} returned 429 Too Many Requests after {} attempts — the Skeinry API rate limit has been "
                        "exceeded, please wait a few seconds and try again",
                        context, kAttempts)});
      co_return std::unexpected(
          net_error(fmt::format("{} returned {} after {} attempts", context, status_of(*r), kAttempts)));
    }
    if (auto header = r->header("retry-after"))
      if (auto secs = retry_after_secs(*header)) {
        const std::uint64_t ms = *secs > 30 ? 30000 : *secs * 1000;
        log->debug("Skeinry sent Retry-After, sleeping {}ms retry_after_secs={}", ms, *secs);
        co_await clock_.sleep(std::chrono::milliseconds(ms));
      }
  }
  co_return std::unexpected(net_error(context + " failed"));
}

boost::asio::awaitable<SkillResult<SkeinryBrowseResponse>> SkeinryClient::browse(
    SkeinrySort sort, std::uint32_t limit, std::optional<std::string> cursor) const {
  std::string url =
      fmt::format("{}/skills?limit={}&sort={}", base_url_, std::min<std::uint32_t>(limit, 50), sort_wire_name(sort));
  if (cursor) url += "&cursor=" + skeinry::urlencoded(*cursor);
  auto r = co_await get_with_retry(std::move(url), "Skeinry browse");
  if (!r) co_return std::unexpected(r.error());
  co_return skeinry::parse_browse(r->body);
}

boost::asio::awaitable<SkillResult<SkeinrySearchResponse>> SkeinryClient::search(std::string query,
                                                                                 std::uint32_t limit) const {
  std::string url =
      fmt::format("{}/search?q={}&limit={}", base_url_, skeinry::urlencoded(query), std::min<std::uint32_t>(limit, 50));
  auto r = co_await get_with_retry(std::move(url), "Skeinry search");
  if (!r) co_return std::unexpected(r.error());
  co_return skeinry::parse_search(r->body);
}

boost::asio::awaitable<SkillResult<SkeinrySkillDetail>> SkeinryClient::get_skill(std::string slug) const {
  auto r = co_await get_with_retry(fmt::format("{}/skills/{}", base_url_, skeinry::urlencoded(slug)),
                                   "Skeinry skill detail");
  if (!r) co_return std::unexpected(r.error());
  co_return skeinry::parse_detail(r->body);
}

boost::asio::awaitable<SkillResult<std::string>> SkeinryClient::get_file(std::string slug, std::string path) const {
  auto r = co_await get_with_retry(
      fmt::format("{}/skills/{}/file?path={}", base_url_, skeinry::urlencoded(slug), skeinry::urlencoded(path)),
      "Skeinry file fetch");
  if (!r) co_return std::unexpected(r.error());
  co_return base::utf8::sanitize(r->body);
}

bool SkeinryClient::is_installed(std::string_view slug, const fs::path& skills_dir) {
  std::error_code ec;
  return fs::exists(skills_dir / std::string(slug) / "skill.toml", ec);
}

std::string_view SkeinryClient::entry_version(const SkeinryBrowseEntry& entry) {
  if (entry.latest_version) return entry.latest_version->version;
  if (auto it = entry.tags.find("latest"); it != entry.tags.end()) return it->second;
  return {};
}

boost::asio::awaitable<SkillResult<SkeinryInstallResult>> SkeinryClient::install(std::string slug,
                                                                                 fs::path target_dir) const {
  auto log = skeinry_log();
  if (!staging::is_plain_component(slug))
    co_return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "Invalid skill slug: " + slug});
  // Without the registry's digest the download cannot be checked, so it is not installed.
  auto detail = co_await get_skill(slug);
  if (!detail)
    co_return std::unexpected(
        SkillError{SkillError::Kind::SecurityBlocked,
                   fmt::format("Could not fetch the registry's checksum for skill '{}' — installation blocked: {}",
                               slug, detail.error().to_string())});
  const std::string expected = detail->latest_version ? detail->latest_version->sha256 : std::string();
  if (expected.empty())
    co_return std::unexpected(
        SkillError{SkillError::Kind::SecurityBlocked,
                   fmt::format("The registry publishes no checksum for skill '{}' — installation blocked", slug)});

  log->info("Downloading skill from Skeinry slug={}", slug);
  auto got = co_await get_with_retry(fmt::format("{}/download?slug={}", base_url_, skeinry::urlencoded(slug)),
                                     "Skeinry download");
  if (!got) co_return std::unexpected(got.error());
  const std::string sha = SkillVerifier::sha256_hex(got->body);
  log->info("Downloaded skill slug={} sha256={}", slug, sha);
  if (!SkillVerifier::verify_checksum(got->body, expected))
    co_return std::unexpected(SkillError{
        SkillError::Kind::SecurityBlocked,
        fmt::format("SHA256 mismatch for skill '{}': registry expected {}, got {}. The download may have been tampered "
                    "with — installation blocked.",
                    slug, expected, sha)});
  log->info("SHA256 checksum verified against Skeinry registry slug={}", slug);
  if (staging::classify_download(got->body) == staging::DownloadKind::Unknown)
    co_return std::unexpected(
        SkillError{SkillError::Kind::InvalidManifest, "Downloaded content is not a recognized skill format"});

  auto staged = staging::StagedSkill::create(target_dir / slug);
  if (!staged) co_return std::unexpected(staged.error());
  const fs::path dir = staged->dir();
  if (auto u = staged->unpack(got->body, {limits_.max_entries, limits_.max_unpacked_bytes}, kSkeinryLog); !u)
    co_return std::unexpected(u.error());

  SkeinryInstallResult result;
  result.slug = slug;
  SkillManifest manifest;
  if (marrowix_compat::detect_skillmd(dir)) {
    auto converted = marrowix_compat::convert_skillmd(dir);
    if (!converted) co_return std::unexpected(converted.error());
    auto findings = SkillVerifier::scan_prompt_content(converted->prompt_context);
    if (has_critical(findings))
      co_return std::unexpected(SkillError{SkillError::Kind::SecurityBlocked,
                                           "Skill blocked due to prompt injection: " + critical_messages(findings)});
    result.warnings = std::move(findings);
    manifest = converted->manifest;
    result.is_prompt_only = manifest.runtime.type == SkillRuntime::PromptOnly;
    result.tool_translations = converted->tool_mappings;
    if (auto w = marrowix_compat::write_prompt_context(dir, converted->prompt_context); !w)
      co_return std::unexpected(w.error());
    for (const auto& bin : converted->required_bins)
      if (!skeinry::which_check(bin))
        result.warnings.push_back({"Required binary not found: " + bin, WarningSeverity::Warning});
  } else if (marrowix_compat::detect_marrowix_skill(dir)) {
    auto converted = marrowix_compat::convert_marrowix_skill(dir);
    if (!converted) co_return std::unexpected(converted.error());
    manifest = std::move(*converted);
  } else {
    co_return std::unexpected(
        SkillError{SkillError::Kind::InvalidManifest, "Downloaded content is not a recognized skill format"});
  }
  auto manifest_findings = SkillVerifier::security_scan(manifest);
  if (has_critical(manifest_findings))
    co_return std::unexpected(
        SkillError{SkillError::Kind::SecurityBlocked,
                   "Skill manifest blocked due to dangerous capability: " + critical_messages(manifest_findings)});
  result.warnings.insert(result.warnings.end(), manifest_findings.begin(), manifest_findings.end());
  if (auto w = marrowix_compat::write_duskwell_manifest(dir, manifest); !w) co_return std::unexpected(w.error());
  (void)base::write_file_atomic(
      dir / "checksum.toml",
      fmt::format("# Auto-generated by Duskwell at install time\nsha256 = \"{}\"\nverified = true\n", sha));
  if (auto c = staged->commit(); !c) co_return std::unexpected(c.error());
  result.name = manifest.skill.name;
  result.version = manifest.skill.version;
  log->info("Installed skill from Skeinry slug={} skill_name={} warnings={}", slug, result.name,
            result.warnings.size());
  co_return result;
}

}  // namespace kestovan::skills
