#pragma once
// A headless desktop for tests: the platform's event loop on a thread, a Shell over a temp
// data home, and a blocking call through the command dispatcher as the page makes it.

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/desktop/commands.hpp"
#include "kestovan/desktop/platform.hpp"
#include "kestovan/desktop/shell.hpp"
#include "platform/control_socket.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::desktop::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class HeadlessDesktop {
 public:
  explicit HeadlessDesktop(const std::filesystem::path& root, std::uint16_t port = 4321)
      : config_guard_("XDG_CONFIG_HOME", (root / "config").string()),
        downloads_guard_("XDG_DOWNLOAD_DIR", (root / "Downloads").string()),
        platform_(make_headless_platform("ai.kestovan.test", root / "control")),
        shell_(std::make_shared<Shell>(*platform_, ShellSettings{}, root / "home" / ".kestovan")),
        port_(port),
        control_dir_(root / "control") {
    std::filesystem::create_directories(root / "Downloads");
    platform_->claim_single_instance();
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, &ready] { platform_->run([&ready] { ready.set_value(); }, [] {}); });
    started.wait();
  }
  ~HeadlessDesktop() {
    shell_->stop_executors();
    platform_->quit(0);
    loop_.join();
  }

  void manage(KernelState ks = {}) {
    if (ks.port == 0) ks.port = port_;
    shell_->manage(std::move(ks));
  }
  Shell& shell() { return *shell_; }
  DesktopPlatform& platform() { return *platform_; }
  std::string own_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?kestovan_theme=dark"; }

  // What the platform shows and recorded, as its control socket answers it.
  nlohmann::json state() { return control({{"op", "state"}})["value"]; }
  nlohmann::json control(const nlohmann::json& request) {
    auto r = ControlServer::request(control_dir_, request);
    return r ? *r : nlohmann::json{{"ok", false}, {"error", r.error()}};
  }
  // Waits for the dialog the application opened and answers it.
  void answer_dialog(const nlohmann::json& answer) {
    for (;;) {
      auto dialogs = state()["dialogs"];
      if (!dialogs.empty()) {
        control({{"op", "answer_dialog"}, {"id", dialogs[0]["id"]}, {"answer", answer}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Answer call(const std::string& command, const std::string& args_json = "{}", std::string window = "main",
              std::optional<std::string> url = std::nullopt) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    BridgeCall c;
    c.window_label = std::move(window);
    c.page_url = url.value_or(own_url());
    c.command = command;
    c.args_json = args_json;
    c.reply = [done](std::expected<std::string, std::string> r) {
      if (r)
        done->set_value(Answer{true, nlohmann::json::parse(*r), {}});
      else
        done->set_value(Answer{false, nullptr, r.error()});
    };
    platform_->post_to_ui([this, c = std::move(c)]() mutable { dispatch_command(*shell_, std::move(c)); });
    return fut.get();
  }

 private:
  kestovan::test::EnvGuard config_guard_, downloads_guard_;
  std::unique_ptr<DesktopPlatform> platform_;
  std::shared_ptr<Shell> shell_;
  std::uint16_t port_;
  std::filesystem::path control_dir_;
  std::thread loop_;
};

}  // namespace kestovan::desktop::test
