#pragma once
// The native side of the application on Linux: the GTK main loop, the window "main" with its
// WebKitGTK view of the embedded page, the command bridge, events to the page and the window
// operations of the page's title bar.
//
// Threads: everything here runs on the GTK (main) thread except emit(), which may be called
// from any thread and hops to the GTK thread; command replies hop back the same way.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "context/context.hpp"
#include "platform/session.hpp"

namespace corvane::desktop {

// Runs `fn` on the GTK main thread (at once when called there).
void invoke_on_main(std::function<void()> fn);

class DesktopApp final : public commands::AppHandle {
 public:
  struct Options {
    context::AppContext context;
    std::optional<platform::DesktopSession> user;  // none: opening links is refused
    // When set, the page's visible text is written to this file while the window lives (a
    // test hook: nothing is read from it, and the app never reads any file named by it).
    std::string test_report_file;
  };

  // Initialises GTK. Fails when no display can be opened.
  static Result<std::shared_ptr<DesktopApp>> init(Options options);

  ~DesktopApp() override;

  // The command dispatcher that page calls go to; set before the window is created.
  void set_dispatcher(std::shared_ptr<commands::Dispatcher> dispatcher);

  // Creates the window "main" and starts loading the page. GTK thread.
  void create_main_window();

  // Runs the main loop until quit(); returns the exit status. `setup` runs once inside the
  // loop, right after the window exists; an error it returns ends the process (status 101).
  int run(std::function<Result<void>()> setup);

  // Ends the main loop with `status`. GTK thread.
  void quit(int status);

  // Shows the window "main" and gives it the focus (nothing when it is gone). GTK thread.
  void show_main_window();

  // Handles a URL-scheme delivery (the JSON text of an array of URLs). GTK thread.
  void deliver_deep_link(std::string_view payload);

  // commands::AppHandle
  void emit(std::string_view event, boost::json::value payload) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(std::string_view path) override;

  const context::AppContext& context() const { return options_.context; }
  const std::optional<platform::DesktopSession>& user() const { return options_.user; }

  struct Impl;

 private:
  explicit DesktopApp(Options options);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Whether `uri` belongs to the embedded page's origin (corvane-app://localhost).
bool is_app_uri(std::string_view uri);

// A modal error dialog with `text`, for a process that has no window of its own (a start that
// could not get administrator rights). False when no display could be opened.
bool show_error_dialog(const std::string& text);

}  // namespace corvane::desktop
