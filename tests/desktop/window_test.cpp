// The window's bridge and navigation rules, with a small page of its own, under Xvfb.
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "runtime/runtime.hpp"

using namespace corvane;

namespace {

// Everything the page learns goes into its text, which the test hook writes out.
constexpr const char* kPage = R"html(<!doctype html><html><head><title>probe</title></head><body>
<pre id="root">starting</pre>
<script>
const out = {};
const show = () => { document.getElementById('root').innerText = JSON.stringify(out); };
const call = (cmd, args) => window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({cmd, args}))
  .then(r => r, e => 'native-error:' + e.message);
window.__corvaneEmit = (name, payload) => { out.event = name + ':' + JSON.stringify(payload); show(); };
(async () => {
  out.ping = await call('ping', {text: 'hi'});
  out.fails = await call('fails', {});
  out.badArg = await call('ping', {text: 5});
  out.unknown = await call('Ping', {});
  out.version = await call('builtin:app:version', {});
  out.setSize = await call('builtin:window:set_size', {});
  out.hide = await call('builtin:window:hide', {});
  out.popup = String(window.open('https://corvane.invalid/') === null);
  show();
  // Leaving the app's origin is refused; the page stays and says so a moment later.
  location.href = 'http://127.0.0.1:9/elsewhere';
  setTimeout(() => { out.stayed = location.href; out.done = true; show(); }, 700);
})();
</script></body></html>)html";

std::vector<std::uint8_t> brotli(std::string_view in) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, out.data());
  out.resize(n);
  return out;
}

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Window, BridgeAnswersTheAppPageAndNavigationStaysHome) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test runs under xvfb-run)";
  static const std::vector<std::uint8_t> page = brotli(kPage);
  static const context::EmbeddedAsset entries[] = {{"/index.html", "text/html; charset=utf-8", page}};
  static const context::EmbeddedAssets assets{entries, "'sha256-test'"};

  char tmpl[] = "/tmp/corvane-window-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string report = std::string(tmpl) + "/report.json";

  desktop::DesktopApp::Options options{.context = context::build_context(assets), .user = std::nullopt,
                                       .test_report_file = report};
  auto app = desktop::DesktopApp::init(std::move(options));
  ASSERT_TRUE(app) << app.error();

  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::Managed{.app_handle = *app},
                                                           runtime::Runtime::global().executor());
  dispatcher->add<std::string>("ping", {"text"}, [](const commands::Managed& m, std::string text)
                                                     -> commands::Task<std::string> {
    m.app_handle->emit("test-event", boost::json::value("from " + text));
    co_return "pong " + text;
  });
  dispatcher->add<>("fails", {}, [](const commands::Managed&) -> commands::Task<void> {
    co_return std::unexpected(errors::AppError::not_connected());
  });
  (*app)->set_dispatcher(dispatcher);
  (*app)->create_main_window();

  struct Poll {
    desktop::DesktopApp* app;
    std::string report;
    int ticks = 0;
  } poll{app->get(), report};
  const int status = (*app)->run([&]() -> std::expected<void, std::string> {
    g_timeout_add(100, +[](gpointer d) -> gboolean {
      auto* p = static_cast<Poll*>(d);
      if (read_file(p->report).find(R"(\"done\":true)") != std::string::npos || ++p->ticks > 300) {
        p->app->quit(0);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &poll);
    return {};
  });
  EXPECT_EQ(status, 0);

  const std::string text = read_file(report);
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  EXPECT_TRUE(has(R"(\"done\":true)")) << text;
  // Replies come back as {"ok": …} / {"err": …}; an argument error never reaches the body.
  EXPECT_TRUE(has(R"(\"ping\":\"{\\\"ok\\\":\\\"pong hi\\\"}\")")) << text;
  EXPECT_TRUE(has(R"(\"fails\":\"{\\\"err\\\":\\\"Not connected\\\"}\")")) << text;
  EXPECT_TRUE(has(R"(invalid args `text` for command `ping`)")) << text;
  EXPECT_TRUE(has(R"(Command Ping not found)")) << text;
  EXPECT_TRUE(has(R"(\"version\":\"{\\\"ok\\\":\\\"0.1.3\\\"}\")")) << text;
  // Outside the grant.
  EXPECT_TRUE(has(R"(window:set_size not allowed)")) << text;
  EXPECT_TRUE(has(R"(window:hide not allowed)")) << text;
  // An event sent from a command's task reached the page.
  EXPECT_TRUE(has(R"(\"event\":\"test-event:\\\"from hi\\\"\")")) << text;
  // No new window, and the navigation away was refused.
  EXPECT_TRUE(has(R"(\"popup\":\"true\")")) << text;
  EXPECT_TRUE(has(R"(\"stayed\":\"corvane-app://localhost/index.html\")")) << text;
  EXPECT_TRUE(has(R"("uri":"corvane-app://localhost/index.html")")) << text;

  std::remove(report.c_str());
  ::rmdir(tmpl);
}

}  // namespace
