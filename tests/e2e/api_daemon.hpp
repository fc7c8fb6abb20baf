#pragma once
// A daemon with an API key on 127.0.0.1:0, found through the daemon.json it writes.

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "daemon.hpp"
#include "http.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {

inline constexpr const char* kKey = "e2e-secret-key";

// The daemon and the port it bound.
struct ApiDaemon {
  test::TempDir root;
  std::optional<Daemon> daemon;
  std::uint16_t port = 0;
  nlohmann::json info;

  explicit ApiDaemon(std::map<std::string, std::string> env = {}) {
    env.emplace("DUSKWELL_API_KEY", kKey);
    daemon.emplace(root.path(), "daemon.log", std::move(env));
    if (!daemon->wait_for_log("Kestovan daemon running")) return;
    std::ifstream in(root.path() / "home" / "daemon.json");
    std::stringstream text;
    text << in.rdbuf();
    info = nlohmann::json::parse(text.str(), nullptr, false);
    if (!info.is_object() || !info["listen_addr"].is_string()) return;
    const std::string addr = info["listen_addr"];
    port = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  }
  std::filesystem::path daemon_json() const { return root.path() / "home" / "daemon.json"; }
  HttpAnswer get(std::string target, bool with_key = true) {
    HttpCall c{"GET", std::move(target), {}, {}};
    if (with_key) c.headers.emplace_back("Authorization", std::string("Bearer ") + kKey);
    return http(port, c);
  }
};

}  // namespace kestovan::e2e
