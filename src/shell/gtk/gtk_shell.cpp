/*
 * Runs the tray icon, its menu and the web windows on GTK, and carries calls between pages and the
 * program. Window pages come from embedded files through a custom URI scheme. A page's message
 * passes an origin check, is dispatched by its kind, and is answered by a script evaluated in the
 * same view. Widgets and their maps belong to the main thread, so work from other threads goes
 * through run_on_main(), while a mutex covers the event listeners and the command handler. The web
 * library is loaded when the first window is built.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "shell/embedded_files.hpp"
#include "shell/gtk/webkit_library.hpp"
#include "shell/xdg_autostart.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::shell");
  return l;
}

// WebKit's functions, once the first window loaded the library: only code that runs for a window
// calls this.
const WebKitLibrary& wk() { return *webkit_library(); }

constexpr const char* kScheme = "tavrin";
constexpr const char* kBridgeName = "tavrin";

// Callers splice the result into a script as a complete literal and add no quotes of their own, so
// page text and selectors cannot end the literal early.
std::string js_string(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// Hands a std::function to the GLib main loop.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the source after one run; GLib then calls free_function, which deletes the heap copy
  // made in run_on_main().
  return G_SOURCE_REMOVE;
}
void free_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Serves the files compiled into the program: tavrin://<folder>/<file> is the embedded file
// "<folder>/<file>".
void serve_embedded(WebKitURISchemeRequest* request, gpointer) {
  std::string path = wk().webkit_uri_scheme_request_get_path(request);
  const char* host_c = nullptr;
  const char* uri = wk().webkit_uri_scheme_request_get_uri(request);
  std::string host;
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    host_c = g_uri_get_host(parsed);
    if (host_c) host = host_c;
    g_uri_unref(parsed);
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto file = find_embedded(host + "/" + path);
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    wk().webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes live as long as the program: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      wk().webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  std::string mime(file->mime_type);
  // The response's content type takes the bare type, the header below the full value: "text/html;
  // charset=utf-8" is cut to "text/html" here. Without a semicolon, find() returns npos and
  // substr() keeps everything.
  std::string content_type = mime.substr(0, mime.find(';'));
  wk().webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = wk().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  wk().soup_message_headers_append(headers, "Content-Type", mime.c_str());
  wk().soup_message_headers_append(headers, "Cache-Control", "no-store");
  wk().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  wk().webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references made here; the request holds its own for as long as it still reads the
  // stream.
  g_object_unref(response);
  g_object_unref(stream);
}

// The gate for both navigation and page calls. A null URI, as a view has before it loads anything,
// counts as foreign.
bool is_own_page(const char* uri) { return uri && g_str_has_prefix(uri, "tavrin://"); }

// Writes the tray icon where the indicator can load it by name. The artwork is a black template
// image; on a dark theme it is drawn white so it stays visible, as a template image would be.
Result<std::string> install_tray_icon(const std::string& png, const std::string& name) {
  fs::path dir = fs::path(g_get_user_cache_dir()) / "tavrin" / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::Io, "cannot create " + dir.string() + ": " + ec.message());
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // The theme name comes back as a copy that must be freed. Either sign is enough for dark: the
  // preference flag, or a name such as "Adwaita-dark".
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  if (theme && g_str_has_suffix(theme, "-dark")) dark = TRUE;
  g_free(theme);
  std::string bytes = png;
  if (dark) {
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
    GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    // Only four-channel pictures can be recoloured with the four-byte step below. If the picture
    // does not load, has no alpha or cannot be saved again, `bytes` keeps the original artwork.
    if (pb && gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4) {
      int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
      int stride = gdk_pixbuf_get_rowstride(pb);
      guchar* px = gdk_pixbuf_get_pixels(pb);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Rows may be padded, so the row offset uses the stride, not w * 4. With a stride of 96,
          // pixel (2, 1) starts at byte 96 + 8 = 104.
          guchar* p = px + y * stride + x * 4;
          // The fourth byte, alpha, is left alone because it carries the shape of the icon.
          p[0] = p[1] = p[2] = 255;
        }
      gchar* buf = nullptr;
      gsize len = 0;
      if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) {
        bytes.assign(buf, len);
        g_free(buf);
      }
    }
    if (pb) g_object_unref(pb);
  }
  TRY_VOID(atomic_write(dir / (name + ".png"), bytes, false));
  // Returns the folder, not the file: the indicator finds the icon by a search path plus a name
  // without extension.
  return dir.string();
}

// The indicator, with a fallback of our own for panels that only offer the older system tray
// (XEmbed): a status icon drawn from the same picture, with a tooltip, whose clicks open the same
// menu. (The library's own fallback reads past the icon theme's search path when the theme
// changes.)
struct TavrinIndicator {
  // The parent structure must be the first member; GObject casts between the two types by reusing
  // the same address.
  AppIndicator parent;
};
struct TavrinIndicatorClass {
  AppIndicatorClass parent_class;
};
// Generates tavrin_indicator_get_type() and expects the functions tavrin_indicator_class_init and
// tavrin_indicator_init under exactly these names.
G_DEFINE_TYPE(TavrinIndicator, tavrin_indicator, APP_INDICATOR_TYPE)

void popup_indicator_menu(GtkStatusIcon*, gpointer indicator) {
  // Without a menu set on the indicator, a click does nothing.
  if (GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator)))
    gtk_menu_popup_at_pointer(menu, nullptr);
}

// The library calls this through the class slot when it wants a status icon instead of an
// indicator. Picture and tooltip come from the object data that create_tray() attaches; without a
// picture the icon is empty, without a tooltip it has none. The caller gets the new reference,
// which tavrin_indicator_unfallback() drops.
GtkStatusIcon* tavrin_indicator_fallback(AppIndicator* self) {
  // GtkStatusIcon is deprecated in GTK 3, so its use is bracketed to keep the build free of
  // warnings.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* pixbuf = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(self), "tavrin-pixbuf"));
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (auto* tip = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "tavrin-tooltip")))
    gtk_status_icon_set_tooltip_text(icon, tip);
  g_signal_connect(icon, "activate", G_CALLBACK(popup_indicator_menu), self);
  // This signal passes a button and a time as well, so a small adapter drops them before the
  // shared handler is called.
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* i, guint, guint, gpointer self) {
                     popup_indicator_menu(i, self);
                   }),
                   self);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return icon;
}

void tavrin_indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void tavrin_indicator_class_init(TavrinIndicatorClass* klass) {
  AppIndicatorClass* base = reinterpret_cast<AppIndicatorClass*>(klass);
  // Replaces the parent class's two hooks for this subclass. They work as a pair: what one
  // creates, the other hides and releases.
  base->fallback = tavrin_indicator_fallback;
  base->unfallback = tavrin_indicator_unfallback;
}

// Nothing to set up per instance, but G_DEFINE_TYPE needs the function to exist.
void tavrin_indicator_init(TavrinIndicator*) {}

// Held by shared_ptr because page replies and the autostart thread capture shared_from_this() and
// may outlive the call that began them. `items_` and `windows_` have no lock and are for the main
// thread; `mu_` guards `listeners_` and `commands_`.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // The constructing thread is recorded as the main thread, so the shell must be made on the
  // thread that will call run().
  GtkShell() : main_thread_(std::this_thread::get_id()) {}

  std::string_view backend_name() const override { return "gtk"; }

  Result<int> run(std::function<Status()> setup) override {
    g_set_application_name("Tavrin");
    // Started before setup() so that threads created there inherit the blocked signal mask and
    // leave SIGINT and SIGTERM to the waiter.
    std::thread waiter = start_signal_waiter();
    Status st = setup();
    if (st) {
      // A quit() made inside setup() finds no loop to stop, so the flag is checked here and the
      // loop is not entered.
      if (!quit_requested_.load()) gtk_main();
    }
    // Runs on the failure path too: destroying a std::thread that is still joinable would
    // terminate the program.
    stop_signal_waiter(waiter);
    if (!st) return std::unexpected(st.error());
    return exit_status_.load();
  }

  void quit(int status) override {
    bool expected = false;
    // The first call wins. After quit(3), a later quit(0) returns here and the exit status stays
    // 3.
    if (!quit_requested_.compare_exchange_strong(expected, true)) return;
    exit_status_.store(status);
    run_on_main([] {
      // gtk_main_quit() needs a running loop; before gtk_main() the level is 0 and
      // `quit_requested_` does the work instead.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void run_on_main(std::function<void()> fn) override {
    // On the main thread the function runs at once and has finished when this returns; callers
    // must not count on it being deferred.
    if (std::this_thread::get_id() == main_thread_) return fn();
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function,
                               new std::function<void()>(std::move(fn)), free_function);
  }

  Status create_tray(TraySpec spec, std::function<void(const std::string& id)> on_menu) override {
    on_menu_ = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.items) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new()
                                    : gtk_menu_item_new_with_label(item.text.c_str());
      if (!w) return fail(ErrorKind::Unavailable, "cannot create the tray menu item " + item.id);
      if (!item.separator) {
        gtk_widget_set_sensitive(w, item.enabled);
        auto* id = new std::string(item.id);
        // The widget owns its id string and deletes it when destroyed; on_menu_activate() reads it
        // back under the same key.
        g_object_set_data_full(G_OBJECT(w), "tavrin-id", id,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        g_signal_connect(w, "activate", G_CALLBACK(&GtkShell::on_menu_activate), this);
        // A borrowed pointer for set_item_text() and choose_item(). Separators get no entry, and
        // if two items share an id the later one is the one found.
        items_[item.id] = w;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    // Menu items start hidden, so the whole tree is shown here; the menu itself opens on a click.
    gtk_widget_show_all(menu);

    auto dir = install_tray_icon(spec.icon_png, spec.identifier);
    if (!dir) return fail(dir.error().kind, "cannot install the tray icon: " + dir.error().message);
    std::string icon_file = *dir + "/" + spec.identifier + ".png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
    if (!pixbuf) return fail(ErrorKind::Unavailable, "cannot load the tray icon");
    // Built with g_object_new because the library's own constructor would make the parent type,
    // without the fallback hooks above.
    auto* ind = static_cast<AppIndicator*>(g_object_new(
        tavrin_indicator_get_type(), "id", spec.identifier.c_str(), "category", "ApplicationStatus",
        "icon-name", spec.identifier.c_str(), "icon-theme-path", dir->c_str(), nullptr));
    if (!ind) {
      g_object_unref(pixbuf);
      return fail(ErrorKind::Unavailable, "cannot create the tray icon");
    }
    // Hands the pixbuf reference to the indicator, which drops it when destroyed. The fallback
    // hook looks up this key and the tooltip's by name, so the strings must match.
    g_object_set_data_full(G_OBJECT(ind), "tavrin-pixbuf", pixbuf, g_object_unref);
    g_object_set_data_full(G_OBJECT(ind), "tavrin-tooltip", g_strdup(spec.tooltip.c_str()), g_free);
    app_indicator_set_icon_full(ind, spec.identifier.c_str(), spec.tooltip.c_str());
    // Indicators have no tooltip of their own; hosts show the title in its place.
    app_indicator_set_title(ind, spec.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // An indicator starts passive and hidden, so it is activated last, once icon, title and menu
    // are in place.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = ind;  // kept for the life of the program
    return {};
  }

  void set_item_text(const std::string& id, std::string text) override {
    auto it = items_.find(id);
    // Changes the widget directly, so this belongs on the main thread. Unknown ids are ignored.
    if (it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }

  void choose_item(const std::string& id) override {
    run_on_main([this, id] {
      // The lookup happens inside the posted function, not before it, since `items_` has no lock.
      auto it = items_.find(id);
      // A disabled item is refused, as it would be for a user's click.
      if (it == items_.end() || !gtk_widget_is_sensitive(it->second)) return;
      // Emits the same signal as a real click, so the choice reaches `on_menu_` through
      // on_menu_activate().
      gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    });
  }

  void activate() override {
    // A tray program has nothing to raise but its windows; show_window() presents them.
  }

  // True means the window was built by this call, false that an existing one was shown again with
  // its page as it was left. A failed build stores nothing, so the next call tries afresh.
  Result<bool> show_window(const WindowSpec& spec) override {
    auto it = windows_.find(spec.label);
    bool built = false;
    if (it == windows_.end()) {
      auto win = build_window(spec);
      if (!win) return std::unexpected(win.error());
      it = windows_.emplace(spec.label, *win).first;
      built = true;
    }
    gtk_widget_show_all(it->second.window);
    gtk_window_present_with_time(GTK_WINDOW(it->second.window), GDK_CURRENT_TIME);
    return built;
  }

  void hide_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_widget_hide(it->second.window);
  }

  void emit(const std::string& event, const json::value& payload) override {
    std::vector<EventListener> listeners;
    {
      std::lock_guard lk(mu_);
      // Listeners are called on a copy, outside the lock, so one of them may call add_listener()
      // without deadlock. They run on the caller's thread.
      listeners = listeners_;
    }
    for (auto& l : listeners) l(event, payload);
    // The guard makes the script do nothing in a page that has no bridge yet. The payload travels
    // as a string holding JSON text, not as a script object.
    std::string script = "window.__tavrinBridge&&window.__tavrinBridge.event(" + js_string(event) +
                         "," + js_string(json::to_compact(payload)) + ")";
    run_on_main([this, script = std::move(script)] {
      // Hidden windows receive events too, because closing a window keeps its view in the map.
      for (auto& [label, w] : windows_) evaluate(w.view, script);
    });
  }

  void add_listener(EventListener listener) override {
    std::lock_guard lk(mu_);
    listeners_.push_back(std::move(listener));
  }

  void set_command_handler(CommandHandler handler) override {
    std::lock_guard lk(mu_);
    commands_ = std::move(handler);
  }

  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    pick_folder_from("", std::move(done));
  }

  // The folder picker, opened on `start` when that names a folder (else the toolkit's default).
  void pick_folder_from(const std::string& start,
                        std::function<void(std::optional<std::string>)> done) {
    GtkWindow* parent = nullptr;
    // The dialog is attached to the settings window if that has been built; otherwise it has no
    // parent.
    if (auto it = windows_.find("settings"); it != windows_.end())
      parent = GTK_WINDOW(it->second.window);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    // The callback must outlive this function, as the dialog answers later. The response handler
    // runs it, then deletes it and releases the dialog.
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> path;
          // Cancelling or closing the dialog, or choosing a folder without a local path, leaves
          // `path` empty, so `done` is still called.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          (*fn)(std::move(path));
          delete fn;
          g_object_unref(d);
        }),
        cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  Result<bool> autostart_enabled() override { return autostart_entry_exists(); }
  Status set_autostart(bool enabled) override {
    return enabled ? enable_autostart() : disable_autostart();
  }

  Status open_url(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "cannot open " + url;
      if (err) g_error_free(err);
      return fail(ErrorKind::Unavailable, msg);
    }
    return {};
  }

  void click_in_page(const std::string& label, const std::string& selector) override {
    // A selector that matches nothing is ignored by the script, and a label without a window is
    // ignored below. Neither is reported to the caller.
    std::string script =
        "(()=>{const e=document.querySelector(" + js_string(selector) + ");if(e)e.click();})()";
    run_on_main([this, label, script = std::move(script)] {
      if (auto it = windows_.find(label); it != windows_.end()) evaluate(it->second.view, script);
    });
  }

 private:
  // Plain pointers, valid because closing a window hides it instead of destroying it.
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  static void on_menu_activate(GtkMenuItem* item, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "tavrin-id"));
    if (id && shell->on_menu_) shell->on_menu_(*id);
  }

  static void evaluate(WebKitWebView* view, const std::string& script) {
    // No callback is passed, so the script's result and its errors are dropped.
    wk().webkit_web_view_evaluate_javascript(view, script.c_str(),
                                             static_cast<gssize>(script.size()), nullptr, nullptr,
                                             nullptr, nullptr, nullptr);
  }

  WebKitWebContext* context() {
    // Set up once, on first use: the scheme must be known before a view loads its first page and
    // may be registered just once per context. The default context belongs to WebKit, so no
    // reference is released here.
    if (!context_) {
      context_ = wk().webkit_web_context_get_default();
      wk().webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      wk().webkit_web_context_register_uri_scheme(context_, kScheme, serve_embedded, nullptr,
                                                  nullptr);
      // Marks the scheme as secure, so that WebKit does not treat the embedded pages as insecure
      // content.
      wk().webkit_security_manager_register_uri_scheme_as_secure(
          wk().webkit_web_context_get_security_manager(context_), kScheme);
    }
    return context_;
  }

  Result<Window> build_window(const WindowSpec& spec) {
    std::string why;
    // Must come first: wk() dereferences the loaded library, so none of the calls below may run
    // without it. `why` carries the load error to the caller.
    if (!webkit_library(&why)) return fail(ErrorKind::Unavailable, why);
    auto bridge = find_embedded("bridge.js");
    if (!bridge) return fail(ErrorKind::Unavailable, "the page bridge is missing from the program");
    Window w;
    WebKitUserContentManager* ucm = wk().webkit_user_content_manager_new();
    // Limits the bridge script to the program's own pages. It is also injected in the top frame
    // only, and at document start, so it is there before the page's scripts run.
    const gchar* allow[] = {"tavrin://*/*", nullptr};
    std::string source(bridge->bytes);
    WebKitUserScript* script =
        wk().webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    wk().webkit_user_content_manager_add_script(ucm, script);
    wk().webkit_user_script_unref(script);
    // The context and the content manager can be given only at construction, hence g_object_new
    // with properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(wk().webkit_web_view_get_type(), "web-context",
                                              context(), "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);  // the view holds it
    if (!view) return fail(ErrorKind::Unavailable, "cannot create the web view");
    w.view = reinterpret_cast<WebKitWebView*>(view);
    // Connected before the handler is registered, so no message can arrive unheard. The signal's
    // detail must equal kBridgeName, and the MessageTarget is deleted along with the connection.
    g_signal_connect_data(
        ucm, "script-message-received::tavrin", G_CALLBACK(&GtkShell::on_script_message),
        new MessageTarget{this, w.view},
        [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }, GConnectFlags(0));
    if (!wk().webkit_user_content_manager_register_script_message_handler(ucm, kBridgeName)) {
      gtk_widget_destroy(view);
      return fail(ErrorKind::Unavailable, "cannot register the page bridge");
    }
    WebKitSettings* settings = wk().webkit_web_view_get_settings(w.view);
    wk().webkit_settings_set_enable_developer_extras(settings, FALSE);
    wk().webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    wk().webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), nullptr);
    // Returning TRUE suppresses WebKit's own context menu.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w.window) return fail(ErrorKind::Unavailable, "cannot create the window");
    gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
    gtk_window_set_role(GTK_WINDOW(w.window), spec.label.c_str());
    gtk_container_add(GTK_CONTAINER(w.window), view);
    // Closing only hides: the page keeps its state and subscriptions.
    g_signal_connect(w.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       // TRUE stops GTK's default handler, which would destroy the window and
                       // leave dangling pointers in `windows_`.
                       return TRUE;
                     }),
                     nullptr);
    std::string uri = std::string(kScheme) + "://" + spec.page;
    wk().webkit_web_view_load_uri(w.view, uri.c_str());
    return w;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Every decision but a response's is about a navigation.
    auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
    WebKitNavigationAction* action =
        wk().webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = wk().webkit_navigation_action_get_request(action);
    // Both conditions are needed: a request for a new window is ignored even when it points to an
    // own page, and so is a navigation to a foreign address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        is_own_page(wk().webkit_uri_request_get_uri(req)))
      wk().webkit_policy_decision_use(decision);
    else
      wk().webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit the decision has been made here.
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED)
      logger().debug("Page loaded: {}", wk().webkit_web_view_get_uri(view));
  }

  // The signal names just the content manager, so this carries the view the message came from,
  // which is where the reply must go.
  struct MessageTarget {
    GtkShell* shell;
    WebKitWebView* view;
  };

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    JSCValue* value = wk().webkit_javascript_result_get_js_value(result);
    // The bridge sends JSON as text; a message of another type is dropped without a reply.
    if (!wk().jsc_value_is_string(value)) return;
    gchar* text = wk().jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    target->shell->handle_message(target->view, message);
  }

  // Answers a call from a page. Only pages the program serves itself may call.
  void handle_message(WebKitWebView* view, const std::string& message) {
    // Checked on each message, against the address the view shows at that moment.
    if (!is_own_page(wk().webkit_web_view_get_uri(view))) return;
    auto parsed = json::parse_strict(message);
    if (!parsed || !parsed->is_object()) return;
    const json::object& o = parsed->as_object();
    const json::value* id = json::find(o, "id");
    const json::value* kind = json::find(o, "kind");
    // Without an integer id there is nothing to address a reply to, so such messages are dropped.
    // From here on, problems are answered with an error.
    if (!id || !id->is_int64() || !kind || !kind->is_string()) return;
    json::value args = json::object();
    if (const json::value* a = json::find(o, "args")) args = *a;
    std::string id_text = json::to_compact(*id);
    // Keeps the view alive until the answer is delivered. The matching unref is in the reply, so
    // each path below must call it exactly once: a second call would release too much, a missing
    // one would leak the view. Copying `reply` takes no further reference.
    g_object_ref(view);
    auto reply = [self = shared_from_this(), view, id_text](Result<json::value> r) {
      // For id 7, a null result gives reply(7,true,"null"), with the value as JSON text. A failure
      // passes false and the error message.
      std::string script = "window.__tavrinBridge&&window.__tavrinBridge.reply(" + id_text + "," +
                           (r ? "true," + js_string(json::to_compact(*r, true))
                              : "false," + js_string(r.error().message)) +
                           ")";
      // A handler may answer from another thread, so the evaluation and the unref are posted
      // together.
      self->run_on_main([view, script = std::move(script)] {
        evaluate(view, script);
        g_object_unref(view);
      });
    };
    std::string k(kind->as_string());
    logger().debug("Page call {} {}", k, message);
    if (k == "invoke") {
      const json::value* name = json::find(o, "name");
      CommandHandler handler;
      {
        std::lock_guard lk(mu_);
        // Copied so that the handler runs outside the lock; it may emit events, and emit() takes
        // the same mutex. It is empty until set_command_handler() has been called.
        handler = commands_;
      }
      if (!name || !name->is_string() || !handler)
        return reply(fail(ErrorKind::Invalid, "unknown command"));
      handler(std::string(name->as_string()), std::move(args), std::move(reply));
    } else if (k == "pick_folder") {
      std::string start;
      if (const json::value* st =
              args.is_object() ? json::find(args.as_object(), "start") : nullptr;
          st && st->is_string())
        start = std::string(st->as_string());
      // A cancelled dialog counts as success with a null value, not as an error.
      pick_folder_from(start, [reply](std::optional<std::string> path) {
        reply(path ? json::value(*path) : json::value(nullptr));
      });
    } else if (k == "autostart_state") {
      Result<bool> enabled = autostart_enabled();
      if (enabled)
        reply(json::value(*enabled));
      else
        reply(std::unexpected(enabled.error()));
    } else if (k == "autostart") {
      const json::value* en = args.is_object() ? json::find(args.as_object(), "enabled") : nullptr;
      // Only a JSON boolean is accepted: 1, "true" or a missing member gets an error and changes
      // nothing.
      if (!en || !en->is_bool())
        return reply(fail(ErrorKind::Invalid, "`enabled` must be a boolean"));
      bool enabled = en->as_bool();
      // File work, off the main thread; the answer comes back through reply().
      std::thread([self = shared_from_this(), enabled, reply] {
        // The captured `self` keeps the shell alive while this detached thread works.
        Status st = self->set_autostart(enabled);
        if (st)
          reply(json::value(nullptr));
        else
          reply(std::unexpected(st.error()));
      }).detach();
    } else {
      reply(fail(ErrorKind::Invalid, "unknown call " + k));
    }
  }

  std::thread start_signal_waiter() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // wakes the waiter at the end of run()
    // Blocks the signals in this thread and in those it starts later, so they stay pending for
    // sigwait() instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::thread([this, set] {
      int sig = 0;
      // Waits for one signal, then the thread ends. This is ordinary code, not a signal handler,
      // so logging and locking are allowed.
      sigwait(&set, &sig);
      if (sig == SIGUSR2) return;
      logger().info("Received signal {}; quitting", sig);
      quit(0);
    });
  }

  void stop_signal_waiter(std::thread& waiter) {
    // Wakes a waiter that has seen no signal. If one has already ended it, the handle stays valid
    // until the join.
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
  }

  const std::thread::id main_thread_;
  // Atomic because quit() is also called from the signal waiter's thread.
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_status_{0};
  std::function<void(const std::string&)> on_menu_;
  std::map<std::string, GtkWidget*> items_;
  std::map<std::string, Window> windows_;
  AppIndicator* indicator_ = nullptr;
  WebKitWebContext* context_ = nullptr;

  std::mutex mu_;
  std::vector<EventListener> listeners_;
  CommandHandler commands_;
};

}  // namespace

Result<std::shared_ptr<Shell>> make_gtk_shell() {
  // The settings page is small; WebKit's DMA-BUF renderer draws nothing on displays without GPU
  // buffer sharing (plain X servers, remote sessions), so use its shared-memory path unless the
  // user chose otherwise.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Unlike gtk_init(), this returns false without a display instead of ending the program. It
  // comes before the shell is made, whose constructor records the current thread as the main one.
  if (!gtk_init_check(nullptr, nullptr))
    return fail(ErrorKind::Unavailable, "cannot open the display");
  return std::shared_ptr<Shell>(std::make_shared<GtkShell>());
}

}  // namespace tavrin
