#include "app/application.hpp"

#include <boost/json/array.hpp>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adblock/service.hpp"
#include "app/instance.hpp"
#include "app/startup.hpp"
#include "commands/connection.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "context/context.hpp"
#include "desktop/desktop.hpp"
#include "desktop/session_bus.hpp"
#include "desktop/url_socket.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "platform/guardian.hpp"
#include "platform/limits.hpp"
#include "platform/paths.hpp"
#include "platform/session.hpp"
#include "platform/trust.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "state/shared.hpp"
#include "supabase/client.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::app {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
// How long ending the application waits for the tunnel's tear-down. The tunnel gives its packet
// loop 3 s to let go; routes and DNS are put back before that wait.
constexpr std::chrono::milliseconds EXIT_STEPS_LIMIT{4000};

using AdblockLock = runtime::AsyncRwLock<adblock::AdblockService>;

// Ends the process the way every exit of the application does: output flushed, no clean-up of
// the shared objects (they live until the process ends).
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// Logging (filter from CORVANE_LOG, "info" otherwise), then what could not be set up before it
// and the limit on open files.
void start_logging(const auto& guardian) {
  log::init();
  CLOG_DEBUG("app", "Start-up step", {"step", "logging"});
  if (!guardian) CLOG_WARN("app", "Cannot start the guardian process", {"error", guardian.error()});
  if (auto limit = platform::raise_descriptor_limit(); !limit)
    CLOG_WARN("app", "Cannot raise the limit on open files", {"error", limit.error().message()});
}

// The tray talks to the desktop user's session bus; pkexec cleared it from our environment.
// This runs before any GTK or WebKit object exists: GLib keeps the first session-bus connection
// of the process for good, and one opened as root is turned away by the user's bus.
void use_desktop_session_bus(const platform::DesktopSession& session) {
  if (!session.dbus_session_bus_address) {
    // Never a bus of root's own, started on the user's display.
    if (session.elevated) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.dbus_session_bus_address->c_str(), 1);
  if (!session.elevated) return;
  if (auto bus = desktop::connect_session_bus_as(session.uid); !bus)
    CLOG_WARN("app", "Cannot reach the desktop user's session bus", {"error", bus.error().describe()});
}

// The context is built on a thread of its own with an 8 MiB stack, joined at once.
context::AppContext build_context_on_big_stack() {
  struct Job {
    std::optional<context::AppContext> result;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK) == 0 &&
      pthread_create(&thread, &attr,
                     [](void* p) -> void* {
                       auto* j = static_cast<Job*>(p);
                       pthread_setname_np(pthread_self(), "generated-ctx");
                       try {
                         j->result = context::build_context(assets::WEB_ASSETS);
                       } catch (...) {
                         j->panicked = true;
                       }
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fprintf(stderr, "the generated context panicked during its creation\n");
    end_process(101);
  }
  return std::move(*job.result);
}

// The window and its page come first: the page's processes take longest to start, and they
// start now, while the shared objects are made. Nothing of the page is served, and no command
// reaches the dispatcher, before the main loop runs.
std::shared_ptr<desktop::DesktopApp> open_window(const platform::DesktopSession& session) {
  context::AppContext ctx = build_context_on_big_stack();
  CLOG_DEBUG("app", "Start-up step", {"step", "context built"});
  desktop::DesktopApp::Options options{.context = ctx, .user = std::nullopt, .test_report_file = {}};
  if (session.uid != 0) options.user = session;
  if (const char* report = std::getenv("CORVANE_TEST_REPORT_FILE"); report && *report)
    options.test_report_file = report;
  auto app_or = desktop::DesktopApp::init(std::move(options));
  if (!app_or) fatal("error while running corvane application: " + app_or.error().describe());
  std::shared_ptr<desktop::DesktopApp> app = *app_or;
  CLOG_DEBUG("app", "Start-up step", {"step", "display open"});
  app->create_main_window();
  CLOG_DEBUG("app", "Start-up step", {"step", "window created"});
  return app;
}

boost::asio::awaitable<void> clean_stale_tunnel_state(runtime::AsyncRwLock<tunnel::TunnelManager>::WriteGuard guard) {
  co_await guard->clean_stale_state();
}

// The ad-block service in `dir`, with the system's proxy settings, the trust store and the
// guardian working for the desktop user.
Result<void> open_adblock_service_in(const std::filesystem::path& dir, const platform::DesktopSession& session,
                                     std::optional<adblock::AdblockService>& service) {
  if (auto ok = platform::ensure_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  adblock::AdblockServiceOptions o;
  platform::AdblockSystemOptions so;
  so.state_dir = dir / "adblock";
  const runtime::RunAs so_user{session.uid, session.gid, session.environment()};
  so.desktop_user = so_user;
  auto runner = std::make_shared<runtime::SystemProcessRunner>();
  o.system = platform::make_adblock_system(runner, std::move(so));
  platform::TrustOptions to;
  if (session.uid != 0) to.user = session;
  o.trust = platform::make_trust_store(runner, std::move(to));
  o.proxy_users = {session.uid};
  // The guardian process follows the machine's state: it restores it if we die while on.
  o.on_system_change = platform::Guardian::follow(adblock::guardian_plan(o, so_user, dir));
  auto created = adblock::AdblockService::create(dir, std::move(o));
  if (!created) return std::unexpected(std::move(created.error()));
  service.emplace(std::move(*created));
  return {};
}

// The ad-block service: in the user's data folder (checked as a private folder), else in a
// fresh private folder under the temporary directory. Its creation also undoes what an earlier
// run may have left pointing at a dead proxy.
std::shared_ptr<AdblockLock> open_adblock_service(const platform::DesktopSession& session) {
  std::error_code cwd_error;
  std::optional<adblock::AdblockService> service;
  auto open = [&](const std::filesystem::path& dir) { return open_adblock_service_in(dir, session, service); };
  auto adblock_root = choose_adblock_root(platform::user_data_dir(), std::filesystem::current_path(cwd_error), open);
  if (!adblock_root) fatal("Fallback adblock init should not fail: " + adblock_root.error().describe());
  CLOG_INFO("app", "Ad-block data folder ready", {"path", adblock_root->path.string()});
  return std::make_shared<AdblockLock>(std::move(*service));
}

// The objects the commands share, in order; they live until the process ends.
commands::Managed make_shared_objects(const platform::DesktopSession& session,
                                      std::shared_ptr<desktop::DesktopApp> app) {
  commands::Managed managed;
  managed.supabase = supabase::SupabaseClient::from_settings();
  managed.app_state = state::new_shared_state();
  managed.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>());
  // A run that ended while connected (a crash, kill -9) may have left the system's DNS pointing
  // at its dead tunnel and the server's route in place: undo that first. The manager's lock is
  // taken here, before anything else can ask for it, so a connect waits for the clean-up.
  if (auto guard = managed.tunnel->try_write()) {
    runtime::spawn(runtime::Runtime::global().executor(), clean_stale_tunnel_state(std::move(*guard)),
                   "tunnel.clean_stale_state");
  }
  managed.pkce_state = state::new_shared_pkce_state();
  managed.adblock = open_adblock_service(session);
  managed.app_handle = std::move(app);
  return managed;
}

void connect_commands(const commands::Managed& managed, desktop::DesktopApp& app) {
  auto dispatcher = std::make_shared<commands::Dispatcher>(managed, runtime::Runtime::global().executor());
  commands::register_app_commands(*dispatcher);
  app.set_dispatcher(dispatcher);
  CLOG_DEBUG("app", "Start-up step", {"step", "commands ready"});
}

// The tray's view of the application.
class TrayActions final : public tray::TrayActions {
 public:
  explicit TrayActions(std::shared_ptr<desktop::DesktopApp> app) : app_(std::move(app)) {}
  void show_main_window() override { app_->show_main_window(); }
  commands::AppHandle& app() override { return *app_; }
  void exit(int status) override { app_->quit(status); }

 private:
  std::shared_ptr<desktop::DesktopApp> app_;
};

// Objects the set-up step makes; they live until the process ends.
struct SetupState {
  std::unique_ptr<TrayActions> tray_actions;
  std::unique_ptr<tray::TrayIndicator> tray;
  std::unique_ptr<desktop::UrlSocketServer> url_socket;
};

Result<void> start_tray(const std::shared_ptr<desktop::DesktopApp>& app, SetupState& state,
                        const platform::DesktopSession& session) {
  state.tray_actions = std::make_unique<TrayActions>(app);
  const auto& img = app->context().tray_icon;
  auto tray = tray::setup_tray(*state.tray_actions, img.rgba.data(), img.width, img.height,
                               session.xdg_runtime_dir.value_or(""));
  if (!tray) return std::unexpected(tray.error());
  state.tray = std::move(*tray);
  return {};
}

// URLs of the scheme arrive from the unprivileged forwarding process. Without them the
// application still runs: a failure is only logged.
void start_url_socket(const std::shared_ptr<desktop::DesktopApp>& app, SetupState& state,
                      const platform::DesktopSession& session) {
  if (!session.xdg_runtime_dir) {
    CLOG_WARN("app", "No runtime folder for the desktop user: corvane:// links cannot reach the app");
    return;
  }
  std::weak_ptr<desktop::DesktopApp> weak = app;
  auto server = desktop::UrlSocketServer::start(
      runtime::Runtime::global().executor(), desktop::url_socket_path(*session.xdg_runtime_dir), session.uid,
      session.gid, [weak](std::string url) {
        // A link, or nothing from a second start: either way the window comes up.
        desktop::invoke_on_main([weak, url = std::move(url)] {
          auto a = weak.lock();
          if (!a) return;
          a->show_main_window();
          if (url.empty()) return;
          boost::json::array payload{boost::json::value(url)};
          a->deliver_deep_link(json::serialize(payload));
        });
      });
  if (!server) {
    CLOG_WARN("app", "corvane:// links cannot reach the app", {"error", server.error().describe()});
    return;
  }
  state.url_socket = std::move(*server);
}

// The main loop until the window or tray ends it; the set-up step runs inside it. Returns the
// exit status.
int run_main_loop(const std::shared_ptr<desktop::DesktopApp>& app, const platform::DesktopSession& session) {
  auto setup_state = std::make_shared<SetupState>();
  return app->run([app, setup_state, session]() -> Result<void> {
    CLOG_DEBUG("app", "Start-up step", {"step", "main loop"});
    if (auto tray = start_tray(app, *setup_state, session); !tray) return tray;
    start_url_socket(app, *setup_state, session);
    return {};
  });
}

}  // namespace

void run() {
  // The guardian first, while this is still the only thread (see platform/guardian.hpp): it
  // puts the system's proxy settings back if this process dies while the ad blocker is on.
  auto guardian = platform::Guardian::start_for_process();
  start_logging(guardian);

  const platform::DesktopSession session = platform::desktop_session();
  if (!first_instance()) end_process(hand_over_to_running_instance(session));
  use_desktop_session_bus(session);

  std::shared_ptr<desktop::DesktopApp> app = open_window(session);
  commands::Managed managed = make_shared_objects(session, app);
  connect_commands(managed, *app);
  const int status = run_main_loop(app, session);

  // Every way out of the main loop (Quit, closing the window, a termination signal) ends here:
  // a tunnel left up would keep DNS and routes pointing into it after the process is gone.
  if (!commands::run_exit_steps(managed, runtime::Runtime::global().executor(), EXIT_STEPS_LIMIT))
    CLOG_WARN("app", "Ending without a finished tear-down: it took too long");
  end_process(status);
}

}  // namespace corvane::app
