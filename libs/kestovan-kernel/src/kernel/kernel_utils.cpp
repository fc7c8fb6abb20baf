#include "kestovan/kernel/kernel_utils.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

std::string rfc3339_utc_offset_now() {
  std::string text = base::Timestamp::now().to_rfc3339();
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::string workspace_stamp_json(const fs::path& workspace) {
  nlohmann::json stamp = nlohmann::json::object();  // std::map ordering: keys sorted
  stamp["created_at"] = rfc3339_utc_offset_now();
  stamp["workspace"] = base::utf8::sanitize(workspace.string());
  return stamp.dump(2);
}

KernelResult<void> ensure_workspace(const fs::path& workspace) {
  static constexpr std::array<std::string_view, 6> kFolders = {"data",   "output", "sessions",
                                                               "skills", "logs",   "memory"};
  for (std::string_view folder : kFolders) {
    std::error_code ec;
    const fs::path dir = workspace / folder;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::file_exists);
    if (ec)
      return std::unexpected(types::DuskwellError::Internal(
          fmt::format("Failed to create workspace dir {}/{}: {}", workspace.string(), folder, ec.message())));
  }
  // The folders' entries reach the disk before the agent's row is stored, so a stored agent
  // never lacks its workspace after a crash. A stamp that cannot be written is no failure.
  base::sync_directory(workspace);
  base::sync_directory(workspace.parent_path());
  (void)base::write_file_atomic(workspace / "AGENT.json", workspace_stamp_json(workspace));
  return {};
}

bool which_binary(std::string_view name) {
  const std::string path = types::process_env("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(std::string(entry)) / std::string(name), ec)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> first_uvx_command() {
  if (which_binary("uvx")) return std::string("uvx");
  if (auto home = types::process_env("HOME")) {
    const fs::path candidate = fs::path(*home) / ".local/bin/uvx";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && base::utf8::is_valid(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> gethostname() {
  base::ChildSpec plan;
  plan.program = "hostname";
  plan.env = base::current_environment();
  const base::ChildRunResult run = base::run_child(plan);
  if (!run.started || !run.exit || !base::utf8::is_valid(run.out.bytes)) return std::nullopt;
  return std::string(base::utf8::trim(run.out.bytes));
}

std::string_view default_embedding_model_for_provider(std::string_view provider) {
  struct Row {
    std::string_view provider, model;
  };
  static constexpr std::array<Row, 11> kRows = {{
      {"openai", "text-embedding-3-small"},
      {"ollama", "nomic-embed-text"},
      {"ollama-cloud", "nomic-embed-text"},
      {"ollama_cloud", "nomic-embed-text"},
      {"lmstudio", "nomic-embed-text"},
      {"vllm", "nomic-embed-text"},
      {"groq", "nomic-embed-text"},
      {"cohere", "embed-english-v3.0"},
      {"mistral", "mistral-embed"},
      {"together", "togethercomputer/m2-bert-80M-8k-retrieval"},
      {"fireworks", "nomic-ai/nomic-embed-text-v1.5"},
  }};
  for (const Row& r : kRows)
    if (r.provider == provider) return r.model;
  return "text-embedding-3-small";
}

bool env_switch_on(std::string_view name) {
  auto value = types::process_env(std::string(name));
  if (!value) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace kestovan::kernel
