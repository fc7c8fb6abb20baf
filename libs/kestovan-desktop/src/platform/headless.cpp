// The headless platform: windows, tray, menus and dialogs as models, effects as records, all
// driven and read through the control socket. Machines without a display run the desktop
// this way, and tests drive it as a user would drive the real one.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop_log.hpp"
#include "kestovan/desktop/platform.hpp"
#include "platform/control_socket.hpp"
#include "platform/xdg.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string theme_name(WindowTheme t) {
  switch (t) {
    case WindowTheme::Light:
      return "light";
    case WindowTheme::Dark:
      return "dark";
    default:
      return "system";
  }
}

json item_json(const MenuItem& i) {
  const char* kind = i.kind == MenuItem::Kind::Separator ? "separator"
                     : i.kind == MenuItem::Kind::Check   ? "check"
                                                         : "normal";
  return json{{"kind", kind}, {"id", i.id}, {"text", i.text}, {"enabled", i.enabled}, {"checked", i.checked}};
}

struct Window {
  WindowOptions options;
  bool visible = true, minimized = false, focused = false;
  WindowTheme theme = WindowTheme::FollowSystem;
  std::function<void()> on_close;
  bool has_icon = false;
};

struct Dialog {
  std::string kind, title, message;
  std::optional<json> answer;
};

class HeadlessPlatform final : public DesktopPlatform {
 public:
  HeadlessPlatform(std::string app_id, fs::path state_dir) : app_id_(std::move(app_id)), dir_(std::move(state_dir)) {}

  bool claim_single_instance() override {
    auto bound = ControlServer::bind(dir_);
    if (bound) {
      control_ = std::move(*bound);
      return true;
    }
    (void)ControlServer::request(dir_, json{{"op", "activate"}});
    return false;
  }

  int run(std::function<void()> on_ready, std::function<void()> on_second_instance) override {
    on_second_ = std::move(on_second_instance);
    if (control_)
      control_->start([this](const json& req, ControlServer::Respond respond) { handle(req, std::move(respond)); });
    post_to_ui(std::move(on_ready));
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
      if (exit_code_ && tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    const int code = *exit_code_;
    lock.unlock();
    control_.reset();
    return code;
  }

  void quit(int code) override {
    {
      std::lock_guard lock(mu_);
      if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
    // A dialog still open when the application ends answers as cancelled.
    {
      std::lock_guard lock(model_mu_);
      closing_ = true;
    }
    dialog_cv_.notify_all();
  }

  void post_to_ui(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (exit_code_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  std::expected<void, std::string> create_window(const WindowOptions& options,
                                                 std::function<void()> on_close) override {
    std::lock_guard lock(model_mu_);
    Window w;
    w.options = options;
    w.visible = !options.start_hidden;
    w.focused = w.visible;
    w.theme = options.theme;
    w.on_close = std::move(on_close);
    windows_[options.label] = std::move(w);
    return {};
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(model_mu_);
    return windows_.contains(std::string(label));
  }
  template <class F>
  std::expected<void, std::string> with_window(std::string_view label, F f) {
    std::lock_guard lock(model_mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    f(it->second);
    return {};
  }
  std::expected<void, std::string> show_window(std::string_view l) override {
    return with_window(l, [](Window& w) { w.visible = true; });
  }
  std::expected<void, std::string> hide_window(std::string_view l) override {
    return with_window(l, [](Window& w) { w.visible = false, w.focused = false; });
  }
  std::expected<void, std::string> unminimize_window(std::string_view l) override {
    return with_window(l, [](Window& w) { w.minimized = false; });
  }
  std::expected<void, std::string> focus_window(std::string_view l) override {
    return with_window(l, [](Window& w) { w.focused = w.visible; });
  }
  std::expected<void, std::string> set_window_theme(std::string_view l, WindowTheme t) override {
    return with_window(l, [t](Window& w) { w.theme = t; });
  }
  std::expected<void, std::string> set_window_icon_png(std::string_view l, std::string_view png) override {
    return with_window(l, [&](Window& w) { w.has_icon = !png.empty(); });
  }

  void set_bridge_handler(std::function<void(BridgeCall)> handler) override { bridge_ = std::move(handler); }
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    record("events", json{{"event", event}, {"payload", json::parse(payload)}});
    return {};
  }

  std::expected<void, std::string> set_help_menu(std::vector<MenuItem> items,
                                                 std::function<void(const std::string&)> on_item) override {
    std::lock_guard lock(model_mu_);
    help_items_ = std::move(items);
    on_help_ = std::move(on_item);
    return {};
  }

  std::expected<void, std::string> create_tray(std::string_view icon, std::string tooltip, std::vector<MenuItem> items,
                                               std::function<void(const std::string&)> on_item,
                                               std::function<void()> on_activate) override {
    if (icon.empty()) return std::unexpected(std::string("Failed to decode tray icon PNG"));
    std::lock_guard lock(model_mu_);
    tray_ = true;
    tooltip_ = std::move(tooltip);
    tray_items_ = std::move(items);
    on_tray_ = std::move(on_item);
    on_tray_activate_ = std::move(on_activate);
    return {};
  }
  MenuItem* tray_item(std::string_view id) {
    for (auto& i : tray_items_)
      if (i.id == id) return &i;
    return nullptr;
  }
  std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(model_mu_);
    auto* i = tray_item(id);
    if (!i) return std::unexpected(std::string("menu item not found"));
    i->text = std::move(text);
    return {};
  }
  std::expected<void, std::string> set_tray_item_checked(std::string_view id, bool checked) override {
    std::lock_guard lock(model_mu_);
    auto* i = tray_item(id);
    if (!i) return std::unexpected(std::string("menu item not found"));
    i->checked = checked;
    return {};
  }
  std::expected<void, std::string> set_tray_tooltip(std::string tooltip) override {
    std::lock_guard lock(model_mu_);
    tooltip_ = std::move(tooltip);
    return {};
  }

  json wait_dialog(std::string kind, std::string title, std::string message) {
    std::unique_lock lock(model_mu_);
    const std::size_t id = next_dialog_++;
    dialogs_[id] = Dialog{std::move(kind), std::move(title), std::move(message), std::nullopt};
    dialog_cv_.wait(lock, [&] { return dialogs_[id].answer.has_value() || closing_; });
    json answer = dialogs_[id].answer.value_or(json(nullptr));
    dialogs_.erase(id);
    return answer;
  }
  std::optional<fs::path> pick_file(std::string title, FileFilter filter) override {
    std::string exts;
    for (auto& e : filter.extensions) exts += (exts.empty() ? "" : ",") + e;
    json a = wait_dialog("open_file", std::move(title), filter.name + " (" + exts + ")");
    if (!a.is_string()) return std::nullopt;
    return fs::path(a.get<std::string>());
  }
  bool confirm(std::string title, std::string message) override {
    json a = wait_dialog("confirm", std::move(title), std::move(message));
    return a.is_boolean() && a.get<bool>();
  }

  std::expected<void, std::string> notify(std::string app_id, std::string title, std::string body,
                                          std::optional<std::string> icon) override {
    record("notifications",
           json{{"app_id", app_id}, {"title", title}, {"body", body}, {"icon", icon ? json(*icon) : json(nullptr)}});
    return {};
  }

  std::expected<bool, std::string> autostart_enabled() override { return xdg::autostart_enabled(app_id_); }
  std::expected<void, std::string> set_autostart(bool enabled) override {
    return xdg::set_autostart(app_id_, enabled, {"--minimized"});
  }

  std::expected<void, std::string> register_shortcuts(std::vector<std::string> shortcuts,
                                                      std::function<void(const std::string&)> on_pressed) override {
    std::lock_guard lock(model_mu_);
    shortcuts_ = std::move(shortcuts);
    on_shortcut_ = std::move(on_pressed);
    return {};
  }

  std::expected<void, std::string> open_url(std::string url) override {
    record("opened", json{{"kind", "url"}, {"target", url}});
    return {};
  }
  std::expected<void, std::string> open_folder(fs::path folder) override {
    record("opened", json{{"kind", "folder"}, {"target", folder.string()}});
    return {};
  }
  std::expected<void, std::string> compose_mail_with_attachment(std::string to, std::string subject, std::string body,
                                                                fs::path attachment) override {
    if (std::getenv("KESTOVAN_HEADLESS_NO_MAIL_CLIENT")) return std::unexpected(std::string("no mail client"));
    record("mails", json{{"to", to}, {"subject", subject}, {"body", body}, {"attachment", attachment.string()}});
    return {};
  }
  std::expected<void, std::string> open_notification_settings() override {
    record("opened", json{{"kind", "notification_settings"}, {"target", ""}});
    return {};
  }
  std::expected<fs::path, std::string> config_dir() override { return xdg::app_config_dir(app_id_); }
  std::optional<fs::path> downloads_dir() override { return xdg::downloads_dir(); }

 private:
  void record(const char* list, json entry) {
    std::lock_guard lock(model_mu_);
    records_[list].push_back(std::move(entry));
  }

  json state() {
    std::lock_guard lock(model_mu_);
    json windows = json::array();
    for (auto& [label, w] : windows_)
      windows.push_back(json{{"label", label},
                             {"title", w.options.title},
                             {"url", w.options.url},
                             {"width", w.options.width},
                             {"height", w.options.height},
                             {"min_width", w.options.min_width},
                             {"min_height", w.options.min_height},
                             {"visible", w.visible},
                             {"minimized", w.minimized},
                             {"focused", w.focused},
                             {"icon", w.has_icon},
                             {"theme", theme_name(w.theme)}});
    json tray_items = json::array(), help = json::array(), dialogs = json::array();
    for (auto& i : tray_items_) tray_items.push_back(item_json(i));
    for (auto& i : help_items_) help.push_back(item_json(i));
    for (auto& [id, d] : dialogs_)
      if (!d.answer) dialogs.push_back(json{{"id", id}, {"kind", d.kind}, {"title", d.title}, {"message", d.message}});
    json out{{"windows", windows},
             {"tray", tray_ ? json{{"tooltip", tooltip_}, {"items", tray_items}} : json(nullptr)},
             {"help_menu", help},
             {"shortcuts", shortcuts_},
             {"dialogs", dialogs}};
    for (const char* k : {"notifications", "events", "opened", "mails"}) out[k] = records_[k];
    return out;
  }

  void handle(const json& req, ControlServer::Respond respond) {
    const std::string op = req.value("op", "");
    auto ok = [&](json value = nullptr) { respond(json{{"ok", true}, {"value", std::move(value)}}); };
    if (op == "state") return ok(state());
    if (op == "invoke") {
      BridgeCall call;
      call.window_label = req.value("window", "main");
      call.page_url = req.value("url", "");
      call.command = req.value("command", "");
      call.args_json = req.contains("raw") ? req["raw"].get<std::string>() : req.value("args", json::object()).dump();
      call.reply = [respond](std::expected<std::string, std::string> r) {
        if (r)
          respond(json{{"ok", true}, {"value", json::parse(*r)}});
        else
          respond(json{{"ok", false}, {"error", r.error()}});
      };
      // Page calls arrive on the UI thread, as the web view delivers them.
      return post_to_ui([this, call = std::move(call)]() mutable {
        if (bridge_) bridge_(std::move(call));
      });
    }
    if (op == "answer_dialog") {
      {
        std::lock_guard lock(model_mu_);
        auto it = dialogs_.find(req.value("id", std::size_t{0}));
        if (it == dialogs_.end()) return respond(json{{"ok", false}, {"error", "no such dialog"}});
        it->second.answer = req.value("answer", json(nullptr));
      }
      dialog_cv_.notify_all();
      return ok();
    }
    // The rest are user actions on the UI thread.
    post_to_ui([this, req, op, respond] {
      auto done = [&](json v = nullptr) { respond(json{{"ok", true}, {"value", std::move(v)}}); };
      if (op == "activate") {
        if (on_second_) on_second_();
      } else if (op == "close_window") {
        std::function<void()> f;
        {
          std::lock_guard lock(model_mu_);
          auto it = windows_.find(req.value("label", "main"));
          if (it != windows_.end()) f = it->second.on_close;
        }
        if (f) f();
      } else if (op == "minimize_window") {
        (void)with_window(req.value("label", "main"), [](Window& w) { w.minimized = true, w.focused = false; });
      } else if (op == "tray_click") {
        if (on_tray_) on_tray_(req.value("id", ""));
      } else if (op == "tray_activate") {
        if (on_tray_activate_) on_tray_activate_();
      } else if (op == "help_click") {
        if (on_help_) on_help_(req.value("id", ""));
      } else if (op == "shortcut") {
        bool known = false;
        {
          std::lock_guard lock(model_mu_);
          for (auto& s : shortcuts_) known = known || s == req.value("text", "");
        }
        if (known && on_shortcut_) on_shortcut_(req.value("text", ""));
      } else {
        return respond(json{{"ok", false}, {"error", "unknown op " + op}});
      }
      done();
    });
  }

  std::string app_id_;
  fs::path dir_;
  std::unique_ptr<ControlServer> control_;
  std::function<void()> on_second_;
  std::function<void(BridgeCall)> bridge_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;

  mutable std::mutex model_mu_;
  std::condition_variable dialog_cv_;
  bool closing_ = false;
  std::map<std::string, Window> windows_;
  bool tray_ = false;
  std::string tooltip_;
  std::vector<MenuItem> tray_items_, help_items_;
  std::function<void(const std::string&)> on_tray_, on_help_, on_shortcut_;
  std::function<void()> on_tray_activate_;
  std::vector<std::string> shortcuts_;
  std::map<std::size_t, Dialog> dialogs_;
  std::size_t next_dialog_ = 1;
  std::map<std::string, json> records_ = {
      {"notifications", json::array()}, {"events", json::array()}, {"opened", json::array()}, {"mails", json::array()}};
};

}  // namespace

std::unique_ptr<DesktopPlatform> make_headless_platform(std::string app_id, fs::path state_dir) {
  return std::make_unique<HeadlessPlatform>(std::move(app_id), std::move(state_dir));
}

}  // namespace kestovan::desktop
