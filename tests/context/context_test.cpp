/*
 * Checks the fixed application context: the grant table that decides which operations a window may
 * call, the identity and window settings, the embedded icons, and the compressed web assets.
 * allowed() is tried against a table of granted and refused cases, and granted_operations() is
 * compared with the list the window handles. The asset bundle is decompressed with the Brotli
 * decoder to check its contents. The test also checks that global_script_hash matches the SHA-256
 * of the bundle's one script.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "corvane/version.hpp"

using namespace corvane::context;
using corvane::assets::WEB_ASSETS;

namespace {

// One expected decision: the window label, the requesting origin, the operation name, and whether
// the call is allowed.
struct GrantCase {
  std::string_view label, origin, operation;
  bool allowed;
};

// The page's title bar and the few queries the window answers are granted; everything else must
// be refused, and a window or origin other than the app's own gets nothing at all.
const GrantCase kGrantCases[] = {
    {"main", APP_ORIGIN, "window:close", true},
    {"main", APP_ORIGIN, "window:minimize", true},
    {"main", APP_ORIGIN, "window:maximize", true},
    {"main", APP_ORIGIN, "window:unmaximize", true},
    {"main", APP_ORIGIN, "window:is_maximized", true},
    {"main", APP_ORIGIN, "window:start_dragging", true},
    {"main", APP_ORIGIN, "window:toggle_maximize", true},
    {"main", APP_ORIGIN, "app:version", true},
    {"main", APP_ORIGIN, "app:monitor_endpoints", true},
    {"main", "https://evil.test", "app:monitor_endpoints", false},
    {"main", APP_ORIGIN, "shell:open", true},
    {"main", APP_ORIGIN, "app:name", true},
    {"main", APP_ORIGIN, "app:identifier", true},
    {"main", APP_ORIGIN, "event:listen", false},
    {"main", APP_ORIGIN, "window:title", false},
    {"main", APP_ORIGIN, "app:framework_version", false},
    {"main", APP_ORIGIN, "menu:new", false},
    {"main", APP_ORIGIN, "tray:set_icon", false},
    {"main", APP_ORIGIN, "path:resolve", false},
    {"main", APP_ORIGIN, "window:start_resize_dragging", false},
    {"main", APP_ORIGIN, "window:set_size", false},
    {"main", APP_ORIGIN, "window:set_position", false},
    {"main", APP_ORIGIN, "window:set_title", false},
    {"main", APP_ORIGIN, "window:set_decorations", false},
    {"main", APP_ORIGIN, "window:hide", false},
    {"main", APP_ORIGIN, "window:show", false},
    {"main", APP_ORIGIN, "window:create", false},
    {"main", APP_ORIGIN, "webview:create_webview", false},
    {"main", APP_ORIGIN, "app:app_hide", false},
    {"main", APP_ORIGIN, "app:set_app_theme", false},
    {"main", APP_ORIGIN, "deep_link:get_current", false},
    {"main", APP_ORIGIN, "shell:execute", false},
    {"main", APP_ORIGIN, "shell:spawn", false},
    {"main", APP_ORIGIN, "shell:kill", false},
    {"main", APP_ORIGIN, "", false},
    {"other", APP_ORIGIN, "window:close", false},
    {"Main", APP_ORIGIN, "window:minimize", false},
    {"", APP_ORIGIN, "app:version", false},
    {"main", "https://evil.example", "window:close", false},
    {"main", "corvane-app://localhost.evil.example", "window:close", false},
    {"main", "http://localhost:1420", "window:close", false},
    {"main", "", "shell:open", false},
};

// Labels and origins are compared exactly. "Main" and the empty label are refused, and so is any
// origin that merely begins like the app's own or points at a local development server.
TEST(Grant, DecidesEveryCase) {
  for (const auto& c : kGrantCases) {
    EXPECT_EQ(allowed(c.label, c.origin, c.operation), c.allowed)
        << c.label << " " << c.origin << " " << c.operation;
  }
}

TEST(Grant, GrantsNoDeepLinkOrProgramOperation) {
  // Deep links, any shell operation other than shell:open, and every window setter must stay out
  // of the grant list, whatever else is added to it.
  for (auto op : granted_operations()) {
    EXPECT_FALSE(op.starts_with("deep_link:")) << op;
    EXPECT_TRUE(op == "shell:open" || !op.starts_with("shell:")) << op;
    EXPECT_FALSE(op.starts_with("window:set_")) << op;
  }
}

// Exactly the operations the window answers (desktop/desktop.cpp): a grant wider than that only
// turns "not allowed" into "not available", and a narrower one breaks the page.
TEST(Grant, IsExactlyWhatTheWindowAnswers) {
  // Both lists are sorted, so the comparison ignores the order in which granted_operations()
  // returns them.
  std::vector<std::string_view> granted(granted_operations().begin(), granted_operations().end());
  std::ranges::sort(granted);
  std::vector<std::string_view> answered = {
      "app:identifier", "app:monitor_endpoints", "app:name",           "app:version",
      "shell:open",     "window:close",          "window:is_maximized", "window:maximize",
      "window:minimize", "window:start_dragging", "window:toggle_maximize", "window:unmaximize"};
  std::ranges::sort(answered);
  EXPECT_EQ(granted, answered);
}

TEST(Context, CarriesTheFixedSettings) {
  // The context keeps a pointer to the asset bundle it was given, checked at the end, not a copy
  // of it.
  const AppContext ctx = build_context(WEB_ASSETS);
  EXPECT_EQ(ctx.identity.identifier, "org.corvane.client");
  EXPECT_EQ(ctx.identity.version, corvane::CORVANE_VERSION);
  EXPECT_EQ(ctx.identity.product_name, "Corvane");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvane");
  EXPECT_EQ(w.width, 900);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(w.min_width, 380);
  EXPECT_EQ(w.min_height, 640);  // larger than the opening height, kept as given
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(ctx.page_assets, &WEB_ASSETS);
}

TEST(Context, ImagesAreSolidAndReferredInPlace) {
  const AppContext a = build_context(WEB_ASSETS);
  const AppContext b = build_context(WEB_ASSETS);
  // Two separately built contexts point at the same pixel buffer, so the image data is referred to
  // rather than rebuilt on each build.
  EXPECT_EQ(a.tray_icon.rgba.data(), b.tray_icon.rgba.data());
  // 4096 bytes is 1024 RGBA pixels and 1048576 bytes is 262144 pixels. Every pixel checked below
  // must carry the same four bytes.
  ASSERT_EQ(a.window_icon.rgba.size(), 4096u);
  ASSERT_EQ(a.tray_icon.rgba.size(), 1048576u);
  for (const auto& img : {a.window_icon, a.tray_icon}) {
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      ASSERT_EQ(img.rgba[i], 0x4F);
      ASSERT_EQ(img.rgba[i + 1], 0x8C);
      ASSERT_EQ(img.rgba[i + 2], 0xFF);
      ASSERT_EQ(img.rgba[i + 3], 0xFF);
    }
  }
}

// Decodes a whole Brotli stream in 64 KiB chunks, appending whatever each step produced.
std::string decompress(std::span<const std::uint8_t> packed) {
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = packed.size();
  const uint8_t* next_in = packed.data();
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    // All input is handed over at once. The loop repeats only while the decoder reports that the
    // output buffer filled up.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated or corrupt stream ends with a result other than success, which fails the test
  // while still returning what was decoded.
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

TEST(EmbeddedAssets, HoldThePageMapStylesheetAndOneScriptWithItsHash) {
  int scripts = 0, styles = 0;
  std::string script;
  for (const auto& e : WEB_ASSETS.entries) {
    // Scripts and stylesheets are recognised by the /assets/ prefix and their extension, and
    // exactly one of each must be present.
    if (e.path.starts_with("/assets/") && e.path.ends_with(".js")) {
      ++scripts;
      script = decompress(e.brotli);
      EXPECT_TRUE(e.content_type.starts_with("text/javascript"));
    }
    if (e.path.starts_with("/assets/") && e.path.ends_with(".css")) ++styles;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  ASSERT_NE(WEB_ASSETS.find("/index.html"), nullptr);
  ASSERT_NE(WEB_ASSETS.find("/world-110m.json"), nullptr);
  // Lookups are by exact path, so an unknown path yields null.
  EXPECT_EQ(WEB_ASSETS.find("/nope"), nullptr);

  const std::string html = decompress(WEB_ASSETS.find("/index.html")->brotli);
  EXPECT_NE(html.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  const std::string map = decompress(WEB_ASSETS.find("/world-110m.json")->brotli);
  EXPECT_NE(map.find("\"Topology\""), std::string::npos);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64];
  // EVP_EncodeBlock writes the 32-byte digest as 44 Base64 characters plus a terminating NUL, so
  // 64 bytes is enough. The returned n excludes the NUL.
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  // The expected value is a quoted content-security-policy hash source: 'sha256-' followed by the
  // Base64 digest.
  EXPECT_EQ(WEB_ASSETS.global_script_hash,
            "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
}

}  // namespace
