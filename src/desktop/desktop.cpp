/*
 * Runs the application's Linux desktop side on the GTK main thread: a WebKitGTK view in one
 * window, its page served from in-memory compressed assets through the app scheme, and navigation,
 * new views and permission requests refused for that view. Page scripts post JSON command
 * messages; on_message either runs built-in window and app operations directly or hands the
 * command to the dispatcher, whose reply may come from another thread and is routed back through
 * invoke_on_main. Events go the other way as scripts evaluated in the view, and an optional test
 * hook periodically writes a JSON snapshot of the page to a file. create_main_window must run
 * before run(), which enters gtk_main until quit() is called.
 */
#include "desktop/desktop.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include "log/log.hpp"
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context/context.hpp"
#include "desktop/assets.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/open_url.hpp"
#include "desktop/page_text.hpp"
#include "json/strict.hpp"
#include "platform/file_system.hpp"
#include "settings/settings.hpp"

namespace corvane::desktop {

namespace {

// Must equal the detail of the "script-message-with-reply-received::corvane" signal connected in
// create_main_window, or page messages never reach on_message.
constexpr const char* kHandlerName = "corvane";
constexpr std::string_view kBuiltinPrefix = "builtin:";
// The first report period: with test_report_file set, report_tick runs every 50 ms until
// report_settle switches it after REPORT_START_SECONDS.
constexpr guint REPORT_START_MS = 50;
constexpr guint REPORT_START_SECONDS = 15;
// The report period after the start phase, set by report_settle.
constexpr guint REPORT_MS = 200;

// GSource callback for invoke_on_main: runs the heap-allocated function once; returning
// G_SOURCE_REMOVE makes GLib call delete_function on it afterwards.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string origin_of(std::string_view uri) {
  auto r = boost::urls::parse_uri(uri);
  if (!r) return {};
  std::string o = std::string(r->scheme()) + "://" + std::string(r->encoded_host());
  if (r->has_port()) o += ":" + std::string(r->port());
  return o;
}

// Both wrap a value in the reply text the page expects; only the success flag differs.
std::string envelope_ok(const boost::json::value& v) { return reply_text(true, v); }
std::string envelope_err(const boost::json::value& v) { return reply_text(false, v); }

// A page call waiting for its answer; answered once, on the GTK thread.
struct PendingReply {
  // Both members are referenced in the constructor and released in the destructor, so a
  // PendingReply keeps WebKit's reply and JS context alive until it is deleted.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  // Answers the page with `text` as a JS string; the reply object keeps its own hold on the value,
  // so the local one is dropped.
  void send(const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

// Passing nullptr targets the default main context: g_main_context_invoke_full calls the function
// at once when the caller owns that context (the GTK thread), and otherwise queues it there;
// delete_function frees the copied function in either case.
void invoke_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function,
                             new std::function<void()>(std::move(fn)), delete_function);
}

bool is_app_uri(std::string_view uri) {
  auto r = boost::urls::parse_uri(uri);
  if (!r) return false;
  return r->scheme() == context::APP_SCHEME && r->encoded_host() == "localhost" && !r->has_port() &&
         !r->has_userinfo();
}

// State shared by the static GTK/WebKit callbacks, which receive this Impl as their user data;
// `owner` is set by DesktopApp's constructor right after creation.
struct DesktopApp::Impl {
  DesktopApp* owner;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* icon = nullptr;
  int exit_status = 0;
  std::function<Result<void>()> setup;
  // Source id of the running report timer, or 0; report_settle removes it before replacing it.
  guint report_timer = 0;

  // ---- the asset scheme -----------------------------------------------------------------
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    // Refuses requests for the scheme that come from any view other than this app's own.
    auto* self = static_cast<Impl*>(data);
    if (webkit_uri_scheme_request_get_web_view(request) != self->view) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not this app's view");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // A null path is treated as "/", both for resolving the asset and for the log.
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& assets = *self->owner->options_.context.page_assets;
    const auto* asset = resolve_asset(assets, path ? path : "/");
    const auto unpack_start = std::chrono::steady_clock::now();
    // A missing asset and a failed decompression both end in the same not-found error below, so
    // `asset` is non-null past that early return.
    auto body = asset ? decompress_brotli(asset->brotli) : std::unexpected(Error(Error::Code::not_found, "no page"));
    CLOG_DEBUG("desktop", "Page file served", {"path", path ? path : "/"}, {"bytes", body ? body->size() : 0},
               {"unpack_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - unpack_start).count()});
    if (!body) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().describe().c_str());
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // The decompressed text moves to the heap and is owned by the GBytes, whose free function
    // deletes it once the last reference to the bytes goes, after WebKit has read the stream.
    auto* text = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Only HTML documents get the Content-Security-Policy header, built from the global script's
    // hash and the monitor origins.
    if (type.starts_with("text/html")) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      const std::string policy = page_policy(assets.global_script_hash, monitor_origins());
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    }
    // After finishing, this function drops its own references to the response, stream and bytes.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- navigation: the view never leaves the app's origin ----------------------------------
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves response decisions to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Requests for a new window are always ignored; the page stays in its single view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Only the app's origin and about:blank may load; other targets are logged by origin alone, so
    // paths and query strings (which may carry codes) stay out of the log.
    if (uri && (is_app_uri(uri) || std::string_view(uri) == "about:blank")) return FALSE;
    CLOG_WARN("desktop", "Refused navigation away from the app",
              {"origin", uri ? origin_of(uri) : std::string("?")});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    constexpr const char* steps[] = {"started", "redirected", "committed", "finished"};
    // WebKit's load events run from 0 to 3, matching the order of `steps`; the mask keeps the
    // index within the array.
    CLOG_DEBUG("desktop", "Page load", {"step", steps[static_cast<int>(event) & 3]});
  }

  // Returning nullptr from "create" means no new view is made, for example for window.open.
  static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Every permission request (camera, location, notifications and so on) is denied; TRUE stops
  // further handlers.
  static gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // ---- the command bridge ------------------------------------------------------------------
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The check uses the view's current URI, not anything the message claims, so a message sent
    // while another origin is loaded is refused.
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    // Only the app's own page in window "main" talks to the native side.
    if (!uri || !is_app_uri(uri)) {
      webkit_script_message_reply_return_error_message(reply, "Refused: not the app's page");
      return TRUE;
    }
    // The reply may be dropped on a runtime thread; WebKit's objects are released on ours.
    std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)),
                                          [](PendingReply* p) { invoke_on_main([p] { delete p; }); });
    // Commands arrive as a JSON string, for example {"cmd":"builtin:app:version","args":{}}; any
    // other value type is malformed.
    if (!jsc_value_is_string(value)) {
      pending->send(envelope_err("Malformed command message"));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto node = json::parse_strict(raw ? raw : "");
    g_free(raw);
    const json::Node::Object* obj = node ? node->object() : nullptr;
    const std::string* cmd = nullptr;
    json::Node args{json::Node::Object{}};
    // Repeated keys keep the last value; a "cmd" that is not a string leaves cmd null. Missing
    // "args" stays an empty object.
    if (obj) {
      for (const auto& m : *obj) {
        if (m.key == "cmd") cmd = m.value.string();
        if (m.key == "args") args = m.value;
      }
    }
    if (!cmd) {
      pending->send(envelope_err("Malformed command message"));
      return TRUE;
    }
    // "builtin:window:minimize" becomes op "window:minimize", handled here on the GTK thread
    // without the dispatcher.
    if (std::string_view(*cmd).starts_with(kBuiltinPrefix)) {
      auto r = self->builtin(std::string_view(*cmd).substr(kBuiltinPrefix.size()), origin_of(uri), args);
      pending->send(r ? envelope_ok(*r) : envelope_err(r.error()));
      return TRUE;
    }
    const std::string name = *cmd;
    CLOG_DEBUG("desktop", "Command from the page", {"cmd", name});
    // The reply callback may run on any thread: it builds the reply text there and only the send
    // hops to the GTK thread; capturing `pending` keeps the reply alive until then.
    commands::Invocation call{name, std::move(args),
                              [pending, name, asked = std::chrono::steady_clock::now()](commands::Reply r) {
                                CLOG_DEBUG("desktop", "Reply to the page", {"cmd", name},
                                           {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - asked).count()});
                                std::string text = r ? envelope_ok(*r) : envelope_err(r.error());
                                invoke_on_main([pending, text = std::move(text)] { pending->send(text); });
                              }};
    // With no dispatcher set, or when the dispatcher does not accept the name, the page gets a
    // "Command … not found" error at once.
    if (!self->dispatcher || !self->dispatcher->dispatch(std::move(call)))
      pending->send(envelope_err(boost::json::value(fmt::format("Command {} not found", name))));
    // TRUE tells WebKit the reply is handled here; it is answered now or later through `pending`.
    return TRUE;
  }

  // The window's own operations, as far as the grant lets the page call them.
  std::expected<boost::json::value, boost::json::value> builtin(std::string_view op,
                                                                const std::string& origin,
                                                                const json::Node& args) {
    const auto& ctx = owner->options_.context;
    // The grant is checked against the first window's label and the page's origin before any op
    // runs; every op below, even read-only ones, needs it.
    if (!context::allowed(ctx.windows[0].label, origin, op))
      return std::unexpected(boost::json::value(fmt::format("{} not allowed", op)));
    GtkWindow* w = GTK_WINDOW(window);
    if (op == "window:minimize") {
      gtk_window_iconify(w);
    } else if (op == "window:maximize") {
      gtk_window_maximize(w);
    } else if (op == "window:unmaximize") {
      gtk_window_unmaximize(w);
    } else if (op == "window:toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    } else if (op == "window:is_maximized") {
      // The only window op that returns a value; the others fall through to a null result.
      return boost::json::value(static_cast<bool>(gtk_window_is_maximized(w)));
    } else if (op == "window:close") {
      // Closing the window ends the application.
      owner->quit(0);
    } else if (op == "window:start_dragging") {
      start_dragging();
    } else if (op == "app:version") {
      return boost::json::value(std::string(ctx.identity.version));
    } else if (op == "app:monitor_endpoints") {
      // Only addresses the policy admits are handed over; anything else would just fail there.
      boost::json::object o;
      // A URL whose web_origin is empty is replaced by an empty string rather than left out, so
      // the page always sees both keys.
      const auto admitted = [](std::string url) { return web_origin(url).empty() ? std::string() : url; };
      o["connectivity_check_url"] = admitted(settings::connectivity_check_url());
      o["speed_test_url"] = admitted(settings::speed_test_url());
      return boost::json::value(std::move(o));
    } else if (op == "app:name") {
      return boost::json::value(std::string(ctx.identity.product_name));
    } else if (op == "app:identifier") {
      return boost::json::value(std::string(ctx.identity.identifier));
    } else if (op == "shell:open") {
      const std::string* target = nullptr;
      if (const auto* o = args.object())
        for (const auto& m : *o)
          if (m.key == "path") target = m.value.string();
      // Needs args {"path": "<string>"}; a non-object args or a non-string path gives this error.
      if (!target) return std::unexpected(boost::json::value("missing required key path"));
      if (!owner->options_.user) return std::unexpected(boost::json::value("No desktop user to open it for"));
      auto r = open_with_system_handler(*target, *owner->options_.user);
      if (!r) return std::unexpected(boost::json::value(r.error().describe()));
    } else {
      // Unknown ops, including ones the grant allowed, are reported as not available.
      return std::unexpected(boost::json::value(fmt::format("{} is not available", op)));
    }
    // Successful ops without a value answer null.
    return boost::json::value(nullptr);
  }

  // Starts a window move from the pointer's current root position as if button 1 were held; with
  // no display, seat or pointer nothing happens.
  void start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }

  // ---- events --------------------------------------------------------------------------------
  void emit_now(const std::string& event, const std::string& script) {
    // Events emitted before the view exists are dropped, not queued.
    if (!view) return;
    CLOG_DEBUG("desktop", "Event to the page", {"event", event});
    // Fire-and-forget: no callback, so script errors in the page are not seen here.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- test hook -----------------------------------------------------------------------------
  static gboolean report_tick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Without a view the timer keeps running and simply skips the tick.
    if (!self->view) return G_SOURCE_CONTINUE;
    // The visible text, then what can be clicked (buttons, fields, drop-downs, links, options,
    // marked elements) with its centre in the window, so a test can aim real pointer input at it:
    // only elements that are themselves on top at their centre (not scrolled away, covered or
    // clipped). An icon-only link is known by its tooltip; a drop-down also gives its value.
    //
    // The page also notes, from the moment of the first report on each load, every click it
    // receives (what was hit, when) and every change of the connection status text (when the
    // page changed it), on the machine's wall clock: a test tells a click the page never saw from
    // one it took, and times a click's effect without the delay of its own polling.
    const char* script =
        "(() => { if (window.__corvaneSeen) return;"
        " const seen = window.__corvaneSeen = {clicks: [], status: [], n: 0};"
        " const label = e => e ? e.getAttribute('aria-label') || e.getAttribute('placeholder') ||"
        "   (e.textContent || '').trim().slice(0, 80) || e.getAttribute('title') || '' : '';"
        " document.addEventListener('click', ev => {"
        "   const e = ev.target instanceof Element ?"
        "     ev.target.closest('button,input,select,a[href],[role=option],[data-testid]') : null;"
        "   seen.clicks.push({n: ++seen.n, id: e ? e.getAttribute('data-testid') || '' : '', label: label(e),"
        "                     at: Date.now()});"
        "   if (seen.clicks.length > 20) seen.clicks.shift();"
        " }, true);"
        " let last = null;"
        " const status = () => { const e = document.querySelector('[data-testid=connect-status]');"
        "   const t = e ? e.textContent.trim() : null;"
        "   if (t !== last) { last = t; seen.status.push({text: t, at: Date.now()});"
        "                     if (seen.status.length > 20) seen.status.shift(); } };"
        " status();"
        " new MutationObserver(status).observe(document, {subtree: true, childList: true, characterData: true});"
        "})(),"
        "JSON.stringify({uri: location.href, title: document.title,"
        " text: (document.getElementById('root')||document.body||{innerText:''}).innerText,"
        " targets: Array.from(document.querySelectorAll('button,input,select,a[href],[role=option],[data-testid]')).map(e => {"
        "   const r = e.getBoundingClientRect();"
        "   const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
        "   const top = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;"
        "   if (!top || !(e === top || e.contains(top))) return null;"
        "   return {id: e.getAttribute('data-testid') || '',"
        "           label: e.getAttribute('aria-label') || e.getAttribute('placeholder') ||"
        "                  (e.textContent || '').trim().slice(0, 80) || e.getAttribute('title') || '',"
        "           value: e.tagName === 'SELECT' ? e.value : undefined, x, y};"
        " }).filter(Boolean), clicks: window.__corvaneSeen.clicks, status: window.__corvaneSeen.status})";
    // The script installs its click and status recorders once per loaded document, keeping the
    // last 20 entries of each, then evaluates to a JSON string that report_done writes to the
    // file.
    webkit_web_view_evaluate_javascript(self->view, script, -1, nullptr, nullptr, nullptr,
                                        &Impl::report_done, self);
    return G_SOURCE_CONTINUE;
  }
  static gboolean report_settle(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Called once after REPORT_START_SECONDS: replaces the fast timer with the REPORT_MS one;
    // returning G_SOURCE_REMOVE makes this switch one-shot.
    if (self->report_timer) g_source_remove(self->report_timer);
    self->report_timer = g_timeout_add(REPORT_MS, &Impl::report_tick, self);
    return G_SOURCE_REMOVE;
  }
  static void report_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A script error or exception gives null and the report is skipped for this tick.
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!v) return;
    char* s = jsc_value_to_string(v);
    if (s) self->write_report(s);
    g_free(s);
    g_object_unref(v);
  }
  // A failed write is ignored; the next tick writes a fresh report.
  void write_report(std::string_view text) {
    // Written whole or not at all: the test reads it while the page keeps reporting. Never
    // synced: a sync on a busy disk held this thread (and so every click and event) for up to
    // a second and a half.
    (void)platform::write_file_atomic(owner->options_.test_report_file, text,
                                      {.mode = 0600, .sync_directory = false, .sync_file = false});
  }
};

// Impl needs `owner` before any callback fires; it is set here, before create_main_window connects
// them.
DesktopApp::DesktopApp(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

DesktopApp::~DesktopApp() {
  // The pixbuf reads options_.context.window_icon's pixels in place, without copying, so it must
  // be released while options_ still exists, as it is here.
  if (impl_->icon) g_object_unref(impl_->icon);
}

Result<std::shared_ptr<DesktopApp>> DesktopApp::init(Options options) {
  // GTK is started with no command-line arguments; failure means no display could be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error(Error::Code::unsupported, "cannot open the display"));
  }
  // Built with new because the constructor is private to this class.
  return std::shared_ptr<DesktopApp>(new DesktopApp(std::move(options)));
}

void DesktopApp::set_dispatcher(std::shared_ptr<commands::Dispatcher> dispatcher) {
  impl_->dispatcher = std::move(dispatcher);
}

void DesktopApp::create_main_window() {
  const auto& ctx = options_.context;
  // Only the first window configuration is used, so the context must hold at least one.
  const context::WindowConfig& wc = ctx.windows[0];

  // Ephemeral: the page keeps no cookies, storage or cache on disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(context::APP_SCHEME);
  // The asset handler gets Impl as its data; this Impl must outlive the web context.
  webkit_web_context_register_uri_scheme(impl_->web_context, scheme.c_str(), &Impl::serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  // Marking the scheme secure and CORS-enabled lets the page count as a secure context and make
  // CORS requests from its origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Replies are possible only through this signal variant; on_message must return TRUE for the
  // reply it keeps.
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(&Impl::on_message),
                   impl_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // These settings block script-opened windows, file-URL access and the back-forward page cache
  // for this view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  // The page is flat 2D (an SVG map, text, small CSS animations): painting it on the CPU costs
  // little, and only the changed area. Composited, every animation frame becomes a whole window
  // drawn through OpenGL and handed to the display; where OpenGL is software (no GPU, a virtual
  // machine, a remote or virtual display) that took a core for the pulsing rings of the map
  // alone, and setting up OpenGL in both processes delayed the first page by half a second.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The view owns the content manager and settings from here, so the local references are dropped.
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                             "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(&Impl::decide_policy), impl_.get());
  g_signal_connect(impl_->view, "create", G_CALLBACK(&Impl::refuse_new_view), impl_.get());
  g_signal_connect(impl_->view, "permission-request", G_CALLBACK(&Impl::refuse_permission), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(&Impl::load_changed), nullptr);
  // A crashed page process would leave an empty window: log it and load the page again.
  g_signal_connect(impl_->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     CLOG_ERROR("desktop", "The page's process ended; reloading",
                                {"reason", static_cast<int>(reason)});
                     // Reloading restores the current page from the same scheme; no retry limit is
                     // kept.
                     webkit_web_view_reload(view);
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = window;
  const std::string title(wc.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  if (wc.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const auto& img = ctx.window_icon;
  // Rows are width*4 bytes: 8-bit RGBA with alpha. No destroy function is given, so the pixel data
  // stays owned by the context.
  impl_->icon = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                         img.width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), impl_->icon);
  // Closing the window quits the whole application; returning TRUE stops GTK from destroying the
  // window itself.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<DesktopApp*>(d)->quit(0);
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl_->view));

  // For example page "index.html" loads APP_ORIGIN + "/index.html"; it is served by Impl::serve.
  const std::string start = fmt::format("{}/{}", context::APP_ORIGIN, wc.page);
  webkit_web_view_load_uri(impl_->view, start.c_str());
  if (wc.visible) gtk_widget_show_all(window);

  // The test report: every 50 ms for the first seconds, so a test times the page's start to
  // within that; every 200 ms after that, as reading the whole page costs the page's thread time.
  if (!options_.test_report_file.empty()) {
    // The fast timer starts at once; report_settle, run once by a separate seconds timer, later
    // replaces it with the slower one.
    impl_->report_timer = g_timeout_add(REPORT_START_MS, &Impl::report_tick, impl_.get());
    g_timeout_add_seconds(REPORT_START_SECONDS, &Impl::report_settle, impl_.get());
  }
}

int DesktopApp::run(std::function<Result<void>()> setup) {
  impl_->setup = std::move(setup);
  // High-priority idle: `setup` runs once, on the first loop iteration after gtk_main starts,
  // before ordinary pending work; a failure prints the error and quits with status 101.
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer d) -> gboolean {
    auto* self = static_cast<DesktopApp*>(d);
    if (self->impl_->setup) {
      auto r = self->impl_->setup();
      if (!r) {
        std::fprintf(stderr, "Set-up failed: %s\n", r.error().describe().c_str());
        self->quit(101);
      }
    }
    return G_SOURCE_REMOVE;
  }, this, nullptr);
  // A termination signal (Ctrl-C in a terminal, the session ending) leaves the loop as "Quit"
  // does, so the application's exit steps run.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      static_cast<DesktopApp*>(d)->quit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  gtk_main();
  // exit_status is whatever the last quit() set, 0 if none.
  return impl_->exit_status;
}

void DesktopApp::quit(int status) {
  // The status is stored before gtk_main_quit so run() returns it.
  impl_->exit_status = status;
  // The window goes at once; the process may still take a moment to take the tunnel down.
  if (impl_->window) gtk_widget_hide(impl_->window);
  gtk_main_quit();
}

void DesktopApp::show_main_window() {
  if (!impl_->window) return;
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void DesktopApp::deliver_deep_link(std::string_view payload) {
  auto delivery = handle_deep_link(payload);
  if (!delivery) return;
  // The announcement goes to stdout and is flushed at once, so a process reading the output sees
  // it without waiting for a buffer to fill.
  std::printf("%s\n", delivery->announcement.c_str());
  std::fflush(stdout);
  // One event per callback URL, in the order handle_deep_link gave them.
  for (auto& url : delivery->oauth_callbacks) emit(commands::EVENT_OAUTH_CALLBACK, boost::json::value(url));
}

namespace {

Error no_desktop_user() { return Error(Error::Code::unsupported, "No desktop user to open it for"); }

}  // namespace

Result<void> DesktopApp::open_url(std::string_view url) {
  // Both open operations require a desktop user and fail with the same error when none is set.
  if (!options_.user) return std::unexpected(no_desktop_user());
  return open_with_system_handler(url, *options_.user);
}

Result<void> DesktopApp::open_path(std::string_view path) {
  if (!options_.user) return std::unexpected(no_desktop_user());
  return open_file_with_system_handler(std::filesystem::path(path), *options_.user);
}

// The script is built on the calling thread; only evaluation hops to the GTK thread. The queued
// call captures `this`, so the app must outlive it.
void DesktopApp::emit(std::string_view event, boost::json::value payload) {
  std::string name(event);
  std::string script = event_script(event, payload);
  invoke_on_main([this, name = std::move(name), script = std::move(script)] { impl_->emit_now(name, script); });
}

bool show_error_dialog(const std::string& text) {
  // Starts GTK itself, as it serves processes that never created a DesktopApp.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  // gtk_dialog_run blocks in a nested loop until the dialog is closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace corvane::desktop
