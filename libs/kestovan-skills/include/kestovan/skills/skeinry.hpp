#pragma once
// The Skeinry skill hub's client: browse, search, skill detail, single files and downloads, all
// GET requests with one retry policy; installing verifies the download against the digest the
// registry publishes, unpacks it into a bounded staging folder beside the target, converts and
// scans it, and only then moves it into place. Created per request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/skills/manifest.hpp"
#include "kestovan/skills/verify.hpp"

namespace kestovan::skills {

enum class SkeinrySort : std::uint8_t { Trending, Updated, Downloads, Stars, Rating };
std::string_view sort_debug_name(SkeinrySort);
std::string_view sort_wire_name(SkeinrySort);

struct SkeinryStats {
  std::uint64_t comments = 0, downloads = 0, installs_all_time = 0, installs_current = 0, stars = 0, versions = 0;
  friend bool operator==(const SkeinryStats&, const SkeinryStats&) = default;
};

struct SkeinryVersionInfo {
  std::string version;
  std::int64_t created_at = 0;
  std::string changelog;
  std::string sha256;
  friend bool operator==(const SkeinryVersionInfo&, const SkeinryVersionInfo&) = default;
};

struct SkeinryOwner {
  std::string handle, user_id, display_name, image;
};

struct SkeinrySkillInfo {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::map<std::string, std::string> tags;
  SkeinryStats stats;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct SkeinryBrowseEntry : SkeinrySkillInfo {
  std::optional<SkeinryVersionInfo> latest_version;
};

struct SkeinrySearchEntry {
  double score = 0.0;
  std::string slug;
  std::string display_name;
  std::string summary;
  std::optional<std::string> version;
  std::int64_t updated_at = 0;
};

struct SkeinrySkillDetail {
  SkeinrySkillInfo skill;
  std::optional<SkeinryVersionInfo> latest_version;
  std::optional<SkeinryOwner> owner;
  std::optional<nlohmann::json> moderation;
};

struct SkeinryBrowseResponse {
  std::vector<SkeinryBrowseEntry> items;
  std::optional<std::string> next_cursor;
};

struct SkeinrySearchResponse {
  std::vector<SkeinrySearchEntry> results;
};

struct SkeinryInstallResult {
  std::string name;
  std::string version;
  std::string slug;
  std::vector<SkillWarning> warnings;
  std::vector<std::pair<std::string, std::string>> tool_translations;
  bool is_prompt_only = false;
};

// What the client waits with and reads the time from; tests replace both.
struct SkeinryClock {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
};

struct SkeinryLimits {
  std::uint64_t max_download_bytes = 64ull * 1024 * 1024;
  std::uint64_t max_entries = 10000;
  std::uint64_t max_unpacked_bytes = 256ull * 1024 * 1024;
};

inline constexpr std::string_view kSkeinryDefaultBaseUrl = "https://skeinry.dev/api/v1";

class SkeinryClient {
 public:
  static SkeinryClient with_url(std::string base_url, std::filesystem::path cache_dir);

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  void set_clock(SkeinryClock clock) { clock_ = std::move(clock); }
  void set_limits(SkeinryLimits limits) { limits_ = limits; }

  boost::asio::awaitable<SkillResult<SkeinryBrowseResponse>> browse(SkeinrySort sort, std::uint32_t limit,
                                                                    std::optional<std::string> cursor) const;
  boost::asio::awaitable<SkillResult<SkeinrySearchResponse>> search(std::string query, std::uint32_t limit) const;
  boost::asio::awaitable<SkillResult<SkeinrySkillDetail>> get_skill(std::string slug) const;
  boost::asio::awaitable<SkillResult<std::string>> get_file(std::string slug, std::string path) const;
  boost::asio::awaitable<SkillResult<SkeinryInstallResult>> install(std::string slug,
                                                                    std::filesystem::path target_dir) const;
  // The successful response, body read (bounded); retries 429 and 5xx answers and transport
  // failures up to five attempts.
  boost::asio::awaitable<SkillResult<base::HttpResponse>> get_with_retry(std::string url, std::string context) const;

  static bool is_installed(std::string_view slug, const std::filesystem::path& skills_dir);
  static std::string_view entry_version(const SkeinryBrowseEntry& entry);

 private:
  SkeinryClient(std::string base_url, std::filesystem::path cache_dir, base::HttpClient http)
      : base_url_(std::move(base_url)), cache_dir_(std::move(cache_dir)), http_(std::move(http)) {}
  std::string base_url_;
  std::filesystem::path cache_dir_;
  base::HttpClient http_;
  SkeinryClock clock_;
  SkeinryLimits limits_;
};

namespace skeinry {
std::string urlencoded(std::string_view text);
// The program's path as `which` prints it, or nothing.
std::optional<std::string> which_check(std::string_view program);
// The readers of the registry's answers; the reason when unreadable.
SkillResult<SkeinryBrowseResponse> parse_browse(std::string_view body);
SkillResult<SkeinrySearchResponse> parse_search(std::string_view body);
SkillResult<SkeinrySkillDetail> parse_detail(std::string_view body);
}  // namespace skeinry

}  // namespace kestovan::skills
