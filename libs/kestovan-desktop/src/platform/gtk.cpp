// The Linux desktop platform: GTK 3 with a WebKitGTK 4.1 web view, an Ayatana AppIndicator
// tray, libnotify notifications, keybinder global shortcuts (X11), GIO's default handlers
// and the XDG autostart entry.

#include "kestovan/desktop/platform.hpp"

#if KESTOVAN_DESKTOP_GTK

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop_log.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/file.hpp"
#include "platform/control_socket.hpp"
#include "platform/xdg.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// What the page gets: invoke and listen, on the window's own message handler.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__KESTOVAN_DESKTOP__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestovan;
  if (!handler) return;
  const listeners = new Map();
  let next = 1;
  const post = (message) => handler.postMessage(message);
  window.__KESTOVAN_DESKTOP__ = Object.freeze({
    invoke(cmd, args) {
      return post({ cmd: String(cmd), args: args === undefined ? {} : args })
        .then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    listen(event, callback) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return Promise.resolve(() => listeners.get(event).delete(id));
    },
    emit(event, payload) {
      const l = listeners.get(event);
      if (l) for (const cb of l.values()) { try { cb({ event, payload }); } catch (e) { console.error(e); } }
    },
  });
  // Links meant for a new tab go to the desktop's default handler instead of the web view.
  document.addEventListener('click', (ev) => {
    const a = ev.target && ev.target.closest ? ev.target.closest('a[target="_blank"]') : null;
    if (!a) return;
    const href = a.href || '';
    if (/^(https?:|mailto:|tel:)/.test(href)) { ev.preventDefault(); post({ cmd: '__open_link', args: { url: href } }); }
  }, true);
})();)JS";

struct Idle {
  std::function<void()> fn;
};

gboolean run_idle(gpointer data) {
  std::unique_ptr<Idle> idle(static_cast<Idle*>(data));
  idle->fn();
  return G_SOURCE_REMOVE;
}

std::string shortcut_accelerator(const std::string& text) {
  // "ctrl+alt+space" -> "<Ctrl><Alt>space"
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      out += part;
      break;
    }
    if (part == "ctrl")
      out += "<Ctrl>";
    else if (part == "alt")
      out += "<Alt>";
    else if (part == "shift")
      out += "<Shift>";
    else if (part == "super")
      out += "<Super>";
    else
      return {};
    start = plus + 1;
  }
  return out;
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  }
  g_object_unref(loader);
  return out;
}

std::string take_gerror(GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

class GtkPlatform;

struct MenuEntry {
  GtkWidget* widget = nullptr;
  gulong handler = 0;
  std::string id;
  GtkPlatform* owner = nullptr;
};

class GtkPlatform final : public DesktopPlatform {
 public:
  GtkPlatform(std::string app_id, std::vector<std::string> autostart_args)
      : app_id_(std::move(app_id)), autostart_args_(std::move(autostart_args)) {
    app_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  }
  ~GtkPlatform() override {
    control_.reset();
    if (app_) g_object_unref(app_);
  }

  bool claim_single_instance() override {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      desktop_log()->warn("Cannot register the application on the session bus: {}", take_gerror(err));
      return true;  // no bus: this process is the only one it can know of
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      g_application_activate(G_APPLICATION(app_));  // the running instance comes forward
      // The request goes out before this process ends.
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      return false;
    }
    if (std::getenv("KESTOVAN_DESKTOP_CONTROL")) {
      const char* dir = std::getenv("KESTOVAN_DESKTOP_CONTROL_DIR");
      if (dir && *dir) {
        if (auto bound = ControlServer::bind(dir)) control_ = std::move(*bound);
      }
    }
    return true;
  }

  int run(std::function<void()> on_ready, std::function<void()> on_second_instance) override {
    on_ready_ = std::move(on_ready);
    on_second_ = std::move(on_second_instance);
    if (control_)
      control_->start([this](const json& req, ControlServer::Respond respond) { handle(req, std::move(respond)); });
    g_application_hold(G_APPLICATION(app_));
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    control_.reset();
    return exit_code_;
  }

  void quit(int code) override {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  }

  void post_to_ui(std::function<void()> task) override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_idle, new Idle{std::move(task)}, nullptr);
  }

  std::expected<void, std::string> create_window(const WindowOptions& options,
                                                 std::function<void()> on_close) override {
    if (window_) return std::unexpected(std::string("a window labelled ") + options.label + " exists");
    label_ = options.label;
    on_close_ = std::move(on_close);
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestovan", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestovan", G_CALLBACK(on_script_message), this);
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    (void)set_window_theme(options.label, options.theme);
    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(window_);
    if (options.start_hidden) gtk_widget_hide(window_);
    return {};
  }

  bool has_window(std::string_view label) const override { return window_ && label == label_; }
  std::expected<void, std::string> check(std::string_view label) const {
    if (!has_window(label)) return std::unexpected(std::string("window not found"));
    return {};
  }
  std::expected<void, std::string> show_window(std::string_view l) override {
    if (auto c = check(l); !c) return c;
    gtk_widget_show(window_);
    return {};
  }
  std::expected<void, std::string> hide_window(std::string_view l) override {
    if (auto c = check(l); !c) return c;
    gtk_widget_hide(window_);
    return {};
  }
  std::expected<void, std::string> unminimize_window(std::string_view l) override {
    if (auto c = check(l); !c) return c;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, std::string> focus_window(std::string_view l) override {
    if (auto c = check(l); !c) return c;
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_focus(gw, GDK_CURRENT_TIME);
    return {};
  }
  std::expected<void, std::string> set_window_theme(std::string_view l, WindowTheme theme) override {
    if (auto c = check(l); !c) return c;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::unexpected(std::string("no GTK settings"));
    if (theme == WindowTheme::FollowSystem)
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == WindowTheme::Dark ? TRUE : FALSE, nullptr);
    return {};
  }
  std::expected<void, std::string> set_window_icon_png(std::string_view l, std::string_view png) override {
    if (auto c = check(l); !c) return c;
    GdkPixbuf* pix = pixbuf_from_png(png);
    if (!pix) return std::unexpected(std::string("the icon is not a PNG image"));
    gtk_window_set_icon(GTK_WINDOW(window_), pix);
    g_object_unref(pix);
    return {};
  }

  void set_bridge_handler(std::function<void(BridgeCall)> handler) override { bridge_ = std::move(handler); }

  std::expected<void, std::string> emit(std::string_view event, const std::string& payload_json) override {
    if (!view_) return std::unexpected(std::string("no web view"));
    const std::string script = fmt::format("window.__KESTOVAN_DESKTOP__ && window.__KESTOVAN_DESKTOP__.emit({}, {});",
                                           json(std::string(event)).dump(), payload_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  std::expected<void, std::string> set_help_menu(std::vector<MenuItem> items,
                                                 std::function<void(const std::string&)> on_item) override {
    on_help_ = std::move(on_item);
    GMenu* bar = g_menu_new();
    GMenu* app_menu = g_menu_new();
    g_menu_append(app_menu, "Quit Kestovan", "app.quit");
    GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit_action, "activate", G_CALLBACK(on_quit_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit_action));
    g_object_unref(quit_action);
    g_menu_append_submenu(bar, "Kestovan", G_MENU_MODEL(app_menu));
    GMenu* help = g_menu_new();
    GMenu* section = g_menu_new();
    for (const auto& item : items) {
      if (item.kind == MenuItem::Kind::Separator) {
        g_menu_append_section(help, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      std::string action = "help-" + item.id;
      std::replace(action.begin(), action.end(), '_', '-');
      GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
      help_ids_[action] = item.id;
      g_signal_connect(a, "activate", G_CALLBACK(on_help_action), this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
      g_object_unref(a);
      g_menu_append(section, item.text.c_str(), ("app." + action).c_str());
    }
    g_menu_append_section(help, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(help);
    g_object_unref(app_menu);
    g_object_unref(bar);
    return {};
  }

  std::expected<void, std::string> create_tray(std::string_view icon_png, std::string tooltip,
                                               std::vector<MenuItem> items,
                                               std::function<void(const std::string&)> on_item,
                                               std::function<void()> on_activate) override {
    GdkPixbuf* pix = pixbuf_from_png(icon_png);
    if (!pix) return std::unexpected(std::string("Failed to decode tray icon PNG"));
    g_object_unref(pix);
    on_tray_ = std::move(on_item);
    (void)on_activate;  // the indicator has no click event: its secondary activation runs "show"
    // The indicator names its icon; the icon file goes into a folder of the user's own.
    const char* runtime = g_get_user_runtime_dir();
    icon_dir_ = fs::path(runtime ? runtime : g_get_tmp_dir()) / (app_id_ + "-icons");
    std::error_code ec;
    fs::create_directories(icon_dir_, ec);
    if (auto w = base::write_file_atomic(icon_dir_ / "kestovan-tray.png", icon_png); !w)
      return std::unexpected(w.error().message());
    indicator_ = app_indicator_new_with_path(app_id_.c_str(), "kestovan-tray",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (!indicator_) return std::unexpected(std::string("cannot create the tray indicator"));
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = nullptr;
      if (item.kind == MenuItem::Kind::Separator) {
        w = gtk_separator_menu_item_new();
      } else if (item.kind == MenuItem::Kind::Check) {
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      } else {
        w = gtk_menu_item_new_with_label(item.text.c_str());
      }
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.id.empty()) {
        auto entry = std::make_unique<MenuEntry>();
        entry->widget = w;
        entry->id = item.id;
        entry->owner = this;
        entry->handler = g_signal_connect(w, "activate", G_CALLBACK(on_tray_item), entry.get());
        tray_entries_[item.id] = std::move(entry);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (auto it = tray_entries_.find("show"); it != tray_entries_.end())
      app_indicator_set_secondary_activate_target(indicator_, it->second->widget);
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }
  std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string text) override {
    auto it = tray_entries_.find(std::string(id));
    if (it == tray_entries_.end()) return std::unexpected(std::string("menu item not found"));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second->widget), text.c_str());
    return {};
  }
  std::expected<void, std::string> set_tray_item_checked(std::string_view id, bool checked) override {
    auto it = tray_entries_.find(std::string(id));
    if (it == tray_entries_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second->widget))
      return std::unexpected(std::string("menu item not found"));
    g_signal_handler_block(it->second->widget, it->second->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second->widget), checked);
    g_signal_handler_unblock(it->second->widget, it->second->handler);
    return {};
  }
  std::expected<void, std::string> set_tray_tooltip(std::string tooltip) override {
    if (!indicator_) return std::unexpected(std::string("no tray"));
    app_indicator_set_title(indicator_, tooltip.c_str());
    return {};
  }

  template <class T, class F>
  T on_ui_and_wait(F f) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    post_to_ui([done, f = std::move(f)]() mutable { done->set_value(f()); });
    return fut.get();
  }

  std::optional<fs::path> pick_file(std::string title, FileFilter filter) override {
    return on_ui_and_wait<std::optional<fs::path>>([this, title, filter]() -> std::optional<fs::path> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                      GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
      std::optional<fs::path> out;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          out = fs::path(name);
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      return out;
    });
  }

  bool confirm(std::string title, std::string message) override {
    return on_ui_and_wait<bool>([this, title, message] {
      GtkWidget* dialog =
          gtk_message_dialog_new(window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
                                 GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
      gtk_widget_destroy(dialog);
      return ok;
    });
  }

  std::expected<void, std::string> notify(std::string app_id, std::string title, std::string body,
                                          std::optional<std::string> icon) override {
    {
      std::lock_guard lock(notify_mu_);
      if (!notify_is_initted() && !notify_init("Kestovan"))
        return std::unexpected(std::string("cannot reach the notification service"));
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), icon ? icon->c_str() : nullptr);
    notify_notification_set_hint_string(n, "desktop-entry", app_id.c_str());
    GError* err = nullptr;
    const gboolean shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!shown) return std::unexpected(take_gerror(err));
    return {};
  }

  std::expected<bool, std::string> autostart_enabled() override { return xdg::autostart_enabled(app_id_); }
  std::expected<void, std::string> set_autostart(bool enabled) override {
    return xdg::set_autostart(app_id_, enabled, autostart_args_);
  }

  std::expected<void, std::string> register_shortcuts(std::vector<std::string> shortcuts,
                                                      std::function<void(const std::string&)> on_pressed) override {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
      return std::unexpected(std::string("global shortcuts need an X11 display"));
    on_shortcut_ = std::move(on_pressed);
    keybinder_init();
    std::vector<std::string> accels;
    for (const auto& s : shortcuts) {
      const std::string accel = shortcut_accelerator(s);
      if (accel.empty()) return std::unexpected("cannot parse shortcut " + s);
      accels.push_back(accel);
    }
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
      shortcut_texts_[accels[i]] = shortcuts[i];
      if (!keybinder_bind(accels[i].c_str(), on_key, this))
        desktop_log()->warn("The desktop refused the shortcut {}", shortcuts[i]);
    }
    return {};
#else
    (void)shortcuts, (void)on_pressed;
    return std::unexpected(std::string("global shortcuts need an X11 display"));
#endif
  }

  std::expected<void, std::string> open_url(std::string url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::unexpected(take_gerror(err));
    return {};
  }
  std::expected<void, std::string> open_folder(fs::path folder) override {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected(std::string("not a local folder"));
    auto r = open_url(uri);
    g_free(uri);
    return r;
  }
  std::expected<void, std::string> compose_mail_with_attachment(std::string to, std::string subject, std::string body,
                                                                fs::path attachment) override {
    base::ChildSpec options;
    options.program = "xdg-email";
    options.args = {"--subject", subject, "--body", body, "--attach", attachment.string(), to};
    options.env = base::current_environment();
    auto r = base::run_child(options);
    if (!r.started) return std::unexpected(r.start_error.message());
    if (!r.success()) return std::unexpected(std::string(r.err.bytes.empty() ? "xdg-email failed" : r.err.bytes));
    return {};
  }
  std::expected<void, std::string> open_notification_settings() override {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string d = desktop ? desktop : "";
    std::vector<std::string> argv;
    if (d.find("GNOME") != std::string::npos || d.find("Unity") != std::string::npos)
      argv = {"gnome-control-center", "notifications"};
    else if (d.find("KDE") != std::string::npos)
      argv = {"systemsettings", "kcm_notifications"};
    else if (d.find("XFCE") != std::string::npos)
      argv = {"xfce4-notifyd-config"};
    else if (d.find("MATE") != std::string::npos)
      argv = {"mate-notification-properties"};
    if (argv.empty()) return std::unexpected(std::string("No notification settings program is known for this desktop"));
    gchar* found = g_find_program_in_path(argv[0].c_str());
    if (!found) return std::unexpected(argv[0] + " is not installed");
    g_free(found);
    base::ChildSpec options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = base::current_environment();
    auto child = base::ChildProcess::spawn(options);
    if (!child) return std::unexpected(child.error().message());
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
  std::expected<fs::path, std::string> config_dir() override { return xdg::app_config_dir(app_id_); }
  std::optional<fs::path> downloads_dir() override { return xdg::downloads_dir(); }

 private:
  static void on_activate(GtkApplication*, gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    if (!p->ready_) {
      p->ready_ = true;
      if (p->on_ready_) p->on_ready_();
    } else if (p->on_second_) {
      p->on_second_();
    }
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    if (p->on_close_) p->on_close_();
    return TRUE;
  }
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkPlatform*>(self)->quit(0); }
  static void on_help_action(GSimpleAction* action, GVariant*, gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    auto it = p->help_ids_.find(g_action_get_name(G_ACTION(action)));
    if (it != p->help_ids_.end() && p->on_help_) p->on_help_(it->second);
  }
  static void on_tray_item(GtkMenuItem*, gpointer data) {
    auto* e = static_cast<MenuEntry*>(data);
    if (e->owner->on_tray_) e->owner->on_tray_(e->id);
  }
  static void on_key(const char* keystring, void* self) {
    auto* p = static_cast<GtkPlatform*>(self);
    auto it = p->shortcut_texts_.find(keystring);
    if (it != p->shortcut_texts_.end() && p->on_shortcut_) p->on_shortcut_(it->second);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    gchar* text = jsc_value_to_json(value, 0);
    json message;
    try {
      message = json::parse(text ? text : "null");
    } catch (const std::exception&) {
    }
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    auto settle = [p, reply, ctx](json envelope) {
      p->post_to_ui([reply, ctx, envelope = std::move(envelope)] {
        JSCValue* v = jsc_value_new_from_json(ctx, envelope.dump().c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    };
    const std::string uri = p->view_ && webkit_web_view_get_uri(p->view_) ? webkit_web_view_get_uri(p->view_) : "";
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      settle(json{{"ok", false}, {"error", "malformed call"}});
      return TRUE;
    }
    const std::string cmd = message["cmd"];
    const json args = message.contains("args") ? message["args"] : json::object();
    if (cmd == "__open_link") {
      // Only the page of the window, on the API's own origin, hands links over.
      if (args.is_object() && args.contains("url") && args["url"].is_string() && uri.starts_with("http://127.0.0.1:")) {
        const std::string url = args["url"];
        if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
            url.starts_with("tel:"))
          (void)p->open_url(url);
      }
      settle(json{{"ok", true}, {"value", nullptr}});
      return TRUE;
    }
    BridgeCall call;
    call.window_label = p->label_;
    call.page_url = uri;
    call.command = cmd;
    call.args_json = args.dump();
    call.reply = [settle](std::expected<std::string, std::string> r) {
      if (r)
        settle(json{{"ok", true}, {"value", json::parse(*r)}});
      else
        settle(json{{"ok", false}, {"error", r.error()}});
    };
    if (p->bridge_) p->bridge_(std::move(call));
    return TRUE;
  }

  // Test and automation hook (KESTOVAN_DESKTOP_CONTROL): runs a script in the page and
  // answers its (awaited) value.
  void handle(const json& req, ControlServer::Respond respond) {
    const std::string op = req.value("op", "");
    if (op != "eval") return respond(json{{"ok", false}, {"error", "unknown op " + op}});
    post_to_ui([this, body = req.value("body", std::string("return null;")), respond] {
      if (!view_) return respond(json{{"ok", false}, {"error", "no web view"}});
      auto* r = new ControlServer::Respond(respond);
      webkit_web_view_call_async_javascript_function(
          view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer data) {
            std::unique_ptr<ControlServer::Respond> answer(static_cast<ControlServer::Respond*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            if (!v) return (*answer)(json{{"ok", false}, {"error", take_gerror(err)}});
            gchar* text = jsc_value_to_json(v, 0);
            json value = nullptr;
            try {
              if (text) value = json::parse(text);
            } catch (const std::exception&) {
            }
            g_free(text);
            g_object_unref(v);
            (*answer)(json{{"ok", true}, {"value", value}});
          },
          r);
    });
  }

  std::string app_id_;
  std::vector<std::string> autostart_args_;
  GtkApplication* app_ = nullptr;
  bool ready_ = false;
  int exit_code_ = 0;
  std::function<void()> on_ready_, on_second_, on_close_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string label_;
  std::function<void(BridgeCall)> bridge_;
  std::function<void(const std::string&)> on_help_, on_tray_, on_shortcut_;
  std::map<std::string, std::string> help_ids_, shortcut_texts_;
  AppIndicator* indicator_ = nullptr;
  fs::path icon_dir_;
  std::map<std::string, std::unique_ptr<MenuEntry>> tray_entries_;
  std::mutex notify_mu_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> make_gtk_platform(std::string app_id, std::vector<std::string> autostart_args) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkPlatform>(std::move(app_id), std::move(autostart_args));
}

}  // namespace kestovan::desktop

#else

namespace kestovan::desktop {
std::unique_ptr<DesktopPlatform> make_gtk_platform(std::string, std::vector<std::string>) { return nullptr; }
}  // namespace kestovan::desktop

#endif
