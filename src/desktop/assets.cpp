#include "desktop/assets.hpp"

#include <brotli/decode.h>

namespace corvane::desktop {

const context::EmbeddedAsset* resolve_asset(const context::EmbeddedAssets& assets,
                                            std::string_view path) {
  // Query and fragment never name a file.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  if (const auto* a = assets.find(path)) return a;
  return assets.find("/index.html");
}

std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected("cannot create brotli decoder");
  std::string out;
  size_t avail_in = packed.size();
  const uint8_t* next_in = packed.data();
  BrotliDecoderResult r;
  do {
    uint8_t buf[64 * 1024];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::unexpected("corrupt brotli stream");
  return out;
}

}  // namespace corvane::desktop
