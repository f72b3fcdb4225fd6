// The window's bridge and navigation rules, with a small page of its own, under Xvfb.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane/version.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace corvane;

namespace {

// Everything the page learns goes into its text, which the test hook writes out.
constexpr const char* kScript = R"js(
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
  out.popup = String(window.open('http://127.0.0.1:PORT/popup') === null);
  const frame = document.createElement('iframe');
  frame.src = 'https://127.0.0.1:PORT/frame';
  document.body.appendChild(frame);
  const im = new Image(); im.src = 'http://127.0.0.1:PORT/img'; document.body.appendChild(im);
  show();
  // Leaving the app's origin is refused; the page stays and says so a moment later.
  location.href = 'http://127.0.0.1:PORT/elsewhere';
  setTimeout(() => {
    out.stayed = location.href;
    out.done = true;
    show();
  }, 2000);
})();
)js";

// The probe script inline, plus one inline script the page policy must not let run.
std::string page_html(const std::string& script) {
  // The second inline script would set the title to "injected". Only the probe script's hash is
  // granted, so a title that stays "probe" shows this script never ran.
  return std::string("<!doctype html><html><head><title>probe</title></head><body>\n<pre id=\"root\">starting</pre>\n<script>") +
         script + "</script><script>document.title = 'injected';</script></body></html>";
}

// A loopback listener that counts the connections the page manages to make.
struct Tripwire {
  int fd = -1;
  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  Tripwire() {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // Polling every 100 ms lets the thread notice stop within that time. Each connection
        // accepted is counted and closed at once.
        if (::poll(&p, 1, 100) > 0) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c >= 0) {
            ++connections;
            ::close(c);
          }
        }
      }
    });
  }
  ~Tripwire() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// Builds a hash source in the form 'sha256-…'. A 32-byte digest encodes to 44 base64 characters
// plus a terminator, which fits in 64 bytes.
std::string hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::vector<std::uint8_t> brotli(std::string_view in) {
  // The buffer is sized to the encoder's worst case plus some slack, then shrunk to the length
  // actually written, at quality 5.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, out.data());
  out.resize(n);
  return out;
}

// A missing file reads as an empty string, so polling before the report exists simply finds
// nothing.
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Window, BridgeAnswersTheAppPageAndNavigationStaysHome) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (the test runs under xvfb-run)";
  log::init_with("info");
  Tripwire tripwire;
  std::string script = kScript;
  // Each "PORT" is replaced with the tripwire's port before the hash is taken, so the hash matches
  // the script the page actually contains.
  for (std::size_t at; (at = script.find("PORT")) != std::string::npos;)
    script.replace(at, 4, std::to_string(tripwire.port));
  static const std::vector<std::uint8_t> page = brotli(page_html(script));
  static const std::string script_hash = hash_source(script);
  static const assets::EmbeddedAsset entries[] = {{"/index.html", "text/html; charset=utf-8", page}};
  static const assets::EmbeddedAssets page_assets{entries, script_hash};

  const corvane::testing::TempDir tmp{"corvane-window-test"};
  const std::string report = (tmp / "report.json").string();

  // The page's text and URI end up in the report file, which both the timer and the checks below
  // read.
  desktop::DesktopApp::Options options{.context = context::build_context(page_assets), .user = std::nullopt,
                                       .test_report_file = report};
  auto app = desktop::DesktopApp::init(std::move(options));
  ASSERT_TRUE(app) << app.error().message();

  commands::Managed managed;
  managed.app_handle = *app;
  auto dispatcher = std::make_shared<commands::Dispatcher>(managed, runtime::Runtime::global().executor());
  // ping emits "test-event" with "from <text>" before it replies, so one call exercises both the
  // reply path and the event path.
  dispatcher->add<std::string>("ping", {"text"}, [](const commands::Managed& m, std::string text)
                                                     -> commands::Task<std::string> {
    m.app_handle->emit("test-event", boost::json::value("from " + text));
    co_return "pong " + text;
  });
  // fails always returns not_connected, which reaches the page as an "err" reply with the text
  // "Not connected".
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
  // A 100 ms GLib timer quits with status 0 once the report shows done:true, or after 300 ticks
  // (about 30 s). The status alone therefore cannot tell the two apart, so "done" is checked
  // separately below.
  const int status = (*app)->run([&]() -> corvane::Result<void> {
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

  // The page stringifies its out object into its text, and each reply is itself a JSON string.
  // That is why the expected substrings carry two or three levels of escaping.
  const std::string text = read_file(report);
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  EXPECT_TRUE(has(R"(\"done\":true)")) << text;
  // Replies come back as {"ok": …} / {"err": …}; an argument error never reaches the body.
  EXPECT_TRUE(has(R"(\"ping\":\"{\\\"ok\\\":\\\"pong hi\\\"}\")")) << text;
  EXPECT_TRUE(has(R"(\"fails\":\"{\\\"err\\\":\\\"Not connected\\\"}\")")) << text;
  // Passing 5 where text is expected rejects the promise with this message, and the command body
  // never runs.
  EXPECT_TRUE(has(R"(invalid args `text` for command `ping`)")) << text;
  EXPECT_TRUE(has(R"(Command Ping not found)")) << text;
  EXPECT_TRUE(has(std::string(R"(\"version\":\"{\\\"ok\\\":\\\")") + corvane::CORVANE_VERSION + R"(\\\"}\")")) << text;
  // Outside the grant.
  EXPECT_TRUE(has(R"(window:set_size not allowed)")) << text;
  EXPECT_TRUE(has(R"(window:hide not allowed)")) << text;
  // An event sent from a command's task reached the page.
  EXPECT_TRUE(has(R"(\"event\":\"test-event:\\\"from hi\\\"\")")) << text;
  // No new window, and the navigation away was refused.
  EXPECT_TRUE(has(R"(\"popup\":\"true\")")) << text;
  // The page's own location after the refused navigation. The single-escaped "uri" below is a
  // top-level field of the report.
  EXPECT_TRUE(has(R"(\"stayed\":\"corvane-app://localhost/index.html\")")) << text;
  EXPECT_TRUE(has(R"("uri":"corvane-app://localhost/index.html")")) << text;
  // Neither the navigation, the pop-up, the frame nor the image reached the other origin, and no script
  // but the app's own ran.
  EXPECT_EQ(tripwire.connections.load(), 0);
  EXPECT_TRUE(has(R"("title":"probe")")) << text;
}

}  // namespace
