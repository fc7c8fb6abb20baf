#pragma once
// A Unix-domain control socket for driving the desktop without a screen: one JSON object per
// line in each direction. The socket lives in a private folder (0700) and is itself 0600, so
// only the user who runs the application can reach it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::desktop {

class ControlServer {
 public:
  // `handle` answers each request through `respond`, from any thread, once.
  using Respond = std::function<void(nlohmann::json)>;
  using Handler = std::function<void(const nlohmann::json& request, Respond respond)>;

  // Binds `dir`/control.sock; fails when another live process holds it (a stale socket is
  // replaced).
  static std::expected<std::unique_ptr<ControlServer>, std::string> bind(const std::filesystem::path& dir);
  ~ControlServer();
  void start(Handler handler);
  const std::filesystem::path& path() const { return path_; }

  // Sends one request to a running instance and returns its answer.
  static std::expected<nlohmann::json, std::string> request(const std::filesystem::path& dir,
                                                            const nlohmann::json& req);

 private:
  struct Impl;
  ControlServer() = default;
  std::filesystem::path path_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovan::desktop
