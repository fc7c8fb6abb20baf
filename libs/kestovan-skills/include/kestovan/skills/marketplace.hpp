#pragma once
// The release marketplace: every skill is a repository of one organisation on a GitHub-style
// REST API. Installing fetches the latest release's archive, unpacks it beside the skills
// folder, scans it and only then moves it into place with a metadata file. Created per request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills {

struct MarketplaceConfig {
  std::string registry_url = "https://api.github.com";  // no trailing slash
  std::string github_org = "kestovan-skills";
  // What a download may be and unpack to.
  std::uint64_t max_download_bytes = 64ull * 1024 * 1024;
  std::uint64_t max_entries = 10000;
  std::uint64_t max_unpacked_bytes = 256ull * 1024 * 1024;
};

struct SkillSearchResult {
  std::string name;
  std::string description;
  std::uint64_t stars = 0;
  std::string url;
  friend bool operator==(const SkillSearchResult&, const SkillSearchResult&) = default;
};

class MarketplaceClient {
 public:
  static SkillResult<MarketplaceClient> create(MarketplaceConfig config = {});

  const MarketplaceConfig& config() const { return config_; }
  boost::asio::awaitable<SkillResult<std::vector<SkillSearchResult>>> search(std::string query) const;
  // Installs into `target_dir`/`name`; the installed version.
  boost::asio::awaitable<SkillResult<std::string>> install(std::string name, std::filesystem::path target_dir) const;

 private:
  MarketplaceClient(MarketplaceConfig config, base::HttpClient http)
      : config_(std::move(config)), http_(std::move(http)) {}
  MarketplaceConfig config_;
  base::HttpClient http_;
};

// Text as one URL query component: unreserved ASCII kept, every other byte as %XX (a space
// as "+" when asked).
std::string percent_encode_component(std::string_view text, bool space_as_plus = false);

}  // namespace kestovan::skills
