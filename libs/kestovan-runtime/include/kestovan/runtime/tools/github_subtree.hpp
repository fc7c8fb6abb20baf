#pragma once
// github_subtree_download: one directory of a GitHub repository (or all of it) mirrored into
// the agent's workspace in one call — the recursive tree listed once, each file fetched from
// the raw-content host, a JSON manifest of what landed, what was skipped and what failed.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/http_client.hpp"

namespace kestovan::runtime::tools {
class ToolRoutingTable;
}

namespace kestovan::runtime::tools::github_subtree {

inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kDefaultApiBase = "https://api.github.com";
inline constexpr std::string_view kDefaultRawBase = "https://raw.githubusercontent.com";
inline constexpr std::uint64_t kDefaultMaxFiles = 500;
inline constexpr std::uint64_t kMaxFilesLimit = 5000;
inline constexpr std::uint64_t kDefaultMaxTotalBytes = 52428800;
inline constexpr std::uint64_t kMaxTotalBytesLimit = 209715200;
inline constexpr std::uint64_t kPerFileCap = 10485760;
// The tree listing of a very large repository runs to tens of MiB; anything past this is refused.
inline constexpr std::uint64_t kTreeBodyCap = 64u * 1024u * 1024u;

struct DownloadParams {
  std::string owner;
  std::string name;
  std::string path;
  std::string dest;
  std::string branch = "main";
  bool branch_explicit = false;
  std::optional<std::string> token;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude;
  std::uint64_t max_files = kDefaultMaxFiles;
  std::uint64_t max_total_bytes = kDefaultMaxTotalBytes;
  std::string api_base = std::string(kDefaultApiBase);
  std::string raw_base = std::string(kDefaultRawBase);
};

struct TreeEntry {
  std::string path;
  std::string type;
  std::optional<std::uint64_t> size;
};

struct TreeResponse {
  std::vector<TreeEntry> tree;
  bool truncated = false;
};

struct SkippedFile {
  std::string repo_path;
  std::string reason;
};

struct TokenChoice {
  std::optional<std::string> token;
  std::string source;  // "tool_parameter", "env:GITHUB_TOKEN", "env:GH_TOKEN" or "none"
};

std::expected<DownloadParams, std::string> parse_params(const nlohmann::json& input);
std::expected<std::pair<std::string, std::string>, std::string> parse_repo_slug(std::string_view repo);
TokenChoice resolve_github_token(const std::optional<std::string>& call_token, bool default_bases);
// The one client of a call: its headers (the token's as a sensitive one) and the 30 s limit.
struct SubtreeClient {
  base::HttpClient http;
  std::vector<base::HttpHeader> headers;
};
std::expected<SubtreeClient, std::string> build_client(const std::optional<std::string>& token);
std::pair<std::vector<TreeEntry>, std::vector<SkippedFile>> filter_tree_entries(const std::vector<TreeEntry>& entries,
                                                                                std::string_view path,
                                                                                const std::vector<std::string>& extensions,
                                                                                const std::vector<std::string>& exclude);
std::string local_path_for(std::string_view repo_path, std::string_view path, std::string_view dest);
std::string enrich_tree_fetch_error(std::string message, bool had_token);

// The tool's body: the manifest as the success text, or as the failure text when a file failed;
// other failures are their own texts. `allowed_hosts` is the operator's SSRF allow-list.
boost::asio::awaitable<std::expected<std::string, std::string>> run(nlohmann::json input,
                                                                    std::optional<std::filesystem::path> workspace_root,
                                                                    std::vector<std::string> allowed_hosts);

void register_tools(ToolRoutingTable& table);

}  // namespace kestovan::runtime::tools::github_subtree
