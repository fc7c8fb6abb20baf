#pragma once
// A daemon with an API key on 127.0.0.1:0, found through the daemon.json it writes.

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "http.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {

inline constexpr const char* kKey = "e2e-secret-key";

// A daemon with an API key on 127.0.0.1:0, and the port it bound.
struct ApiDaemon {
  test::TempDir root;
  std::optional<Daemon> daemon;
  std::uint16_t port = 0;
  nlohmann::json info;

  // `config`: the text of config.toml, written before the start when not empty.
  explicit ApiDaemon(std::map<std::string, std::string> env = {}, const std::string& config = {}) {
    env.emplace("DUSKWELL_API_KEY", kKey);
    env.emplace("TMPDIR", (root.path() / "tmp").string());
    std::filesystem::create_directories(root.path() / "tmp");
    if (!config.empty()) {
      std::filesystem::create_directories(root.path() / "home");
      std::ofstream(root.path() / "home" / "config.toml") << config;
    }
    env_ = std::move(env);
    start("daemon.log");
  }
  // Starts the daemon again on the same data home once the previous one has exited.
  void restart(const std::string& log_name) { start(log_name); }
  std::filesystem::path daemon_json() const { return root.path() / "home" / "daemon.json"; }
  HttpAnswer get(std::string target, bool with_key = true) {
    HttpCall c{"GET", std::move(target), {}, {}};
    if (with_key) c.headers.emplace_back("Authorization", std::string("Bearer ") + kKey);
    return http(port, c);
  }
  HttpAnswer send(std::string method, std::string target, std::string body,
                  std::string content_type = "application/json") {
    return http(port, {std::move(method),
                       std::move(target),
                       {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", std::move(content_type)}},
                       std::move(body)});
  }
  // The id of the agent the daemon spawned at its first start.
  std::string assistant_id() {
    auto status = nlohmann::json::parse(get("/api/status").body, nullptr, false);
    if (!status.is_object() || status["agents"].empty()) return {};
    return status["agents"][0]["id"];
  }

 private:
  void start(const std::string& log_name) {
    port = 0;
    info = nlohmann::json();
    daemon.reset();
    daemon.emplace(root.path(), log_name, env_);
    if (!daemon->wait_for_log("Kestovan daemon running")) return;
    std::ifstream in(root.path() / "home" / "daemon.json");
    std::stringstream text;
    text << in.rdbuf();
    info = nlohmann::json::parse(text.str(), nullptr, false);
    if (!info.is_object() || !info["listen_addr"].is_string()) return;
    const std::string addr = info["listen_addr"];
    port = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  }
  std::map<std::string, std::string> env_;
};

// The daemon's default model is the fake provider's OpenAI-compatible endpoint.
inline std::string fake_model_config(const test::FakeProvider& provider) {
  return "[default_model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\napi_key_env = \"E2E_FAKE_KEY\"\n"
         "base_url = \"" +
         provider.openai_base_url() + "\"\n";
}

// The daemon's default model is the local inference service; its address goes in
// TESSIK_NATIVE_INFER_URL (infer_service_env).
inline std::string infer_service_model_config() {
  return "[default_model]\nprovider = \"plixlang\"\nmodel = \"plixlang\"\n";
}

inline std::map<std::string, std::string> infer_service_env(const std::string& base_url) {
  // The planner path stays off: these turns go through the service's model-driver face.
  return {{"TESSIK_NATIVE_INFER_URL", base_url}, {"TESSIK_PLANNER_MODE", "off"}};
}

// Every tool result text the model was sent in its last call, in order.
inline std::vector<std::string> tool_results(const test::FakeProvider& provider) {
  std::vector<std::string> out;
  auto calls = provider.model_calls();
  if (calls.empty()) return out;
  auto last = nlohmann::json::parse(calls.back().body, nullptr, false);
  if (!last.is_object() || !last["messages"].is_array()) return out;
  for (const auto& m : last["messages"])
    if (m.value("role", "") == "tool" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  return out;
}

}  // namespace kestovan::e2e
