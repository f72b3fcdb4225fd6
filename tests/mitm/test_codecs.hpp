#pragma once
// Content codings for origins in the proxy's tests: what a server would send.
#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace corvane::mitm::testing {

// zlib's deflate with the given window bits: 16 + MAX_WBITS gzip, MAX_WBITS zlib-wrapped,
// -MAX_WBITS raw.
inline std::string zlib_compress(std::string_view data, int window_bits, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzip(std::string_view data, int level = 6) { return zlib_compress(data, 16 + MAX_WBITS, level); }
inline std::string raw_deflate(std::string_view data) { return zlib_compress(data, -MAX_WBITS); }

inline std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace corvane::mitm::testing
