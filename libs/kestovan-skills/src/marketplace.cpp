#include "kestovan/skills/marketplace.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/skills/marrowix_compat.hpp"
#include "kestovan/skills/verify.hpp"
#include "skill_staging.hpp"

namespace kestovan::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarketplaceLog = "kestovan_skills::marketplace";
auto market_log() { return base::logger(kMarketplaceLog); }

SkillError network(std::string text) { return SkillError{SkillError::Kind::Network, std::move(text)}; }

std::string status_text(const base::HttpResponse& r) { return fmt::format("{} {}", r.status, r.reason); }

std::string text_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The prompt scan of a staged SKILL.md and the manifest scan of a staged skill.toml; the
// refusal when either has a Critical finding.
std::optional<SkillError> scan_staged(const fs::path& dir, const std::string& name) {
  auto log = market_log();
  if (marrowix_compat::detect_skillmd(dir)) {
    auto converted = marrowix_compat::convert_skillmd(dir);
    if (!converted) {
      log->warn("Could not parse SKILL.md for security scan skill_name={} error={}", name,
                converted.error().to_string());
    } else {
      const auto findings = SkillVerifier::scan_prompt_content(converted->prompt_context);
      if (has_critical(findings))
        return SkillError{SkillError::Kind::SecurityBlocked,
                          fmt::format("Kestovan Appstore skill '{}' blocked — prompt injection detected: {}", name,
                                      critical_messages(findings))};
      for (const auto& f : findings) log->warn("{} skill_name={}", finding_text(f), name);
    }
  }
  std::error_code ec;
  if (fs::exists(dir / "skill.toml", ec)) {
    auto text = base::read_file(dir / "skill.toml");
    auto manifest = text ? parse_manifest(*text) : SkillResult<SkillManifest>(std::unexpected(SkillError{}));
    if (!manifest) {
      log->warn("Could not parse skill.toml for manifest security scan skill_name={}", name);
    } else {
      const auto findings = SkillVerifier::security_scan(*manifest);
      if (has_critical(findings))
        return SkillError{
            SkillError::Kind::SecurityBlocked,
            fmt::format("Kestovan Appstore skill '{}' manifest blocked: {}", name, critical_messages(findings))};
      for (const auto& f : findings) log->warn("{} skill_name={}", finding_text(f), name);
    }
  }
  return std::nullopt;
}

std::string meta_json(const std::string& name, const std::string& sha, const std::string& source,
                      const std::string& version) {
  std::string installed_at = base::Timestamp::now().to_rfc3339();
  if (installed_at.ends_with("Z")) installed_at = installed_at.substr(0, installed_at.size() - 1) + "+00:00";
  nlohmann::json meta{
      {"installed_at", installed_at}, {"name", name}, {"sha256", sha}, {"source", source}, {"version", version}};
  return meta.dump(2);
}

}  // namespace

std::string percent_encode_component(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

SkillResult<MarketplaceClient> MarketplaceClient::create(MarketplaceConfig config) {
  base::HttpClientOptions options;
  options.user_agent = "kestovan-skills/0.1";
  options.follow_redirects = true;
  auto http = base::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(network("Failed to build HTTP client"));
  return MarketplaceClient(std::move(config), std::move(*http));
}

boost::asio::awaitable<SkillResult<std::vector<SkillSearchResult>>> MarketplaceClient::search(std::string query) const {
  base::HttpRequest req =
      base::HttpRequest::get(fmt::format("{}/search/repositories?q={}+org:{}&sort=stars", config_.registry_url,
                                         percent_encode_component(query), config_.github_org));
  req.headers.push_back({"Accept", "application/vnd.github.v3+json"});
  req.max_body_bytes = config_.max_download_bytes;
  auto r = co_await http_.send(std::move(req));
  if (!r) co_return std::unexpected(network("Search request failed: " + r.error().message));
  if (!r->is_success()) co_return std::unexpected(network("Search returned status " + status_text(*r)));
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(r->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(network(std::string("Parse search response: ") + e.what()));
  }
  std::vector<SkillSearchResult> out;
  if (body.is_object() && body.contains("items") && body["items"].is_array())
    for (const auto& item : body["items"]) {
      SkillSearchResult hit{text_member(item, "name"), text_member(item, "description"), 0,
                            text_member(item, "html_url")};
      if (item.is_object())
        if (auto it = item.find("stargazers_count"); it != item.end() && it->is_number_unsigned())
          hit.stars = it->get<std::uint64_t>();
      out.push_back(std::move(hit));
    }
  co_return out;
}

boost::asio::awaitable<SkillResult<std::string>> MarketplaceClient::install(std::string name,
                                                                            fs::path target_dir) const {
  auto log = market_log();
  if (!staging::is_plain_component(name))
    co_return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "Invalid skill name: " + name});
  const std::string url = fmt::format("{}/repos/{}/{}/releases/latest", config_.registry_url, config_.github_org, name);
  log->info("Fetching skill info from {}", url);
  base::HttpRequest req = base::HttpRequest::get(url);
  req.headers.push_back({"Accept", "application/vnd.github.v3+json"});
  req.max_body_bytes = config_.max_download_bytes;
  auto release = co_await http_.send(std::move(req));
  if (!release) co_return std::unexpected(network("Fetch release: " + release.error().message));
  if (!release->is_success())
    co_return std::unexpected(
        SkillError{SkillError::Kind::NotFound,
                   fmt::format("Skill '{}' not found in marketplace (status {})", name, status_text(*release))});
  nlohmann::json rel;
  try {
    rel = nlohmann::json::parse(release->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(network(std::string("Parse release: ") + e.what()));
  }
  std::string version = text_member(rel, "tag_name");
  if (version.empty() && !(rel.is_object() && rel.contains("tag_name") && rel["tag_name"].is_string()))
    version = "unknown";
  const std::string tarball = text_member(rel, "tarball_url");
  if (!(rel.is_object() && rel.contains("tarball_url") && rel["tarball_url"].is_string()))
    co_return std::unexpected(network("No tarball URL in release"));
  log->info("Downloading skill {} {}...", name, version);

  base::HttpRequest download = base::HttpRequest::get(tarball);
  download.max_body_bytes = config_.max_download_bytes;
  auto got = co_await http_.send(std::move(download));
  if (!got) {
    if (got.error().kind == base::HttpErrorKind::TooLarge)
      co_return std::unexpected(
          network(fmt::format("Download exceeds the limit of {} bytes", config_.max_download_bytes)));
    co_return std::unexpected(network("Download tarball: " + got.error().message));
  }
  if (!got->is_success()) co_return std::unexpected(network("Download failed: " + status_text(*got)));
  const std::string sha = base::sha256_hex(got->body);
  log->info("Downloaded Kestovan Appstore skill skill_name={} sha256={} version={}", name, sha, version);

  // Everything happens in a staging folder beside the target, which goes on any failure.
  auto staged = staging::StagedSkill::create(target_dir / name);
  if (!staged) co_return std::unexpected(staged.error());
  if (auto u = staged->unpack(got->body, {config_.max_entries, config_.max_unpacked_bytes}, kMarketplaceLog); !u)
    co_return std::unexpected(u.error());
  if (auto refused = scan_staged(staged->dir(), name)) co_return std::unexpected(*refused);
  if (auto w = base::write_file_atomic(staged->dir() / "marketplace_meta.json", meta_json(name, sha, tarball, version));
      !w)
    co_return std::unexpected(SkillError{SkillError::Kind::Io, w.error().message()});
  if (auto c = staged->commit(); !c) co_return std::unexpected(c.error());
  log->info("Installed Kestovan Appstore skill: {} {}", name, version);
  co_return version;
}

}  // namespace kestovan::skills
