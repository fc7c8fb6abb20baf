#include "kestovan/kernel/product_telemetry_jsonl.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"

namespace kestovan::kernel::product_telemetry_jsonl {

namespace fs = std::filesystem;

namespace {

bool telemetry_name_allowed(std::string_view name) {
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string utc_day_label() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void append_jsonl(const fs::path& home, std::string_view name, nlohmann::json value) {
  if (!telemetry_name_allowed(name)) return;
  if (value.is_object() && !value.contains("day")) value["day"] = utc_day_label();

  const fs::path dir = home / "product_telemetry";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;

  std::string line;
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  line.push_back('\n');

  const fs::path file = dir / std::string(name);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write of the whole line: O_APPEND places it at the end as a unit.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string_view provider_kind_band(std::string_view provider) {
  const std::string p = base::ascii_lower(provider);
  if (contains(p, "openrouter")) return "openrouter";
  if (contains(p, "anthropic") || contains(p, "claude")) return "anthropic";
  if (contains(p, "openai") || contains(p, "gpt")) return "openai";
  if (contains(p, "groq")) return "groq";
  if (contains(p, "google") || contains(p, "gemini")) return "google";
  if (contains(p, "mistral")) return "mistral";
  if (contains(p, "cohere")) return "cohere";
  if (contains(p, "ollama") && !contains(p, "ollama-cloud") && !contains(p, "ollama_cloud")) return "local_http";
  if (contains(p, "lmstudio") || contains(p, "vllm")) return "local_http";
  if (p.empty()) return "unset";
  return "other";
}

std::string_view plix_path_scope_band(std::string_view path) {
  std::string p = base::ascii_lower(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  const std::string_view v = p;
  if (contains(v, "/plix-library/") || v.ends_with("/plix-library")) return "plix_library";
  if (contains(v, "/workspaces/") || contains(v, "/agents/")) return "workspaces_or_agents";
  if (v.starts_with("plix-library/")) return "plix_library";
  if (v.starts_with("workspaces/") || v.starts_with("agents/")) return "workspaces_or_agents";
  return "other";
}

std::string_view plix_source_ext_band(std::string_view path) {
  const std::string p = base::ascii_lower(path);
  const std::string_view v = p;
  if (v.ends_with(".lang")) return "lang";
  if (v.ends_with(".plix")) return "plix";
  return "other";
}

std::string_view count_band(std::uint64_t n) {
  if (n == 0) return "0";
  if (n == 1) return "1";
  if (n <= 5) return "2_5";
  if (n <= 20) return "6_20";
  return "21_plus";
}

}  // namespace kestovan::kernel::product_telemetry_jsonl
