#include "adblock/rewrite.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvane::adblock {

const std::string_view WEBRTC_SHIELD_SCRIPT =
    "(function(){'use strict';var w=window,O=w.RTCPeerConnection||w.webkitRTCPeerConnection;"
    "if(!O)return;"
    "function urls(s){if(!s)return[];if(Array.isArray(s.urls))return s.urls;if(s.urls)return[s.urls];"
    "if(s.url)return[s.url];return[]}"
    "function isStun(u){return typeof u==='string'&&/^\\s*stuns?:/i.test(u)}"
    "function P(c,k){if(c&&Array.isArray(c.iceServers)){"
    "c.iceServers=c.iceServers.filter(function(s){return!urls(s).some(isStun)})}"
    "return new O(c,k)}"
    "P.prototype=O.prototype;P.generateCertificate=O.generateCertificate;"
    "var d={value:P,writable:false,configurable:false};"
    "Object.defineProperty(w,'RTCPeerConnection',d);"
    "if(w.webkitRTCPeerConnection)Object.defineProperty(w,'webkitRTCPeerConnection',d)})();";

namespace {

constexpr std::size_t ZLIB_BUFFER = 32768;

// A body the peer sent that does not decode is its input's fault; an encoder that fails is ours.
Error codec_error(std::string message, std::string cause, Error::Code code = Error::Code::invalid_input) {
  return Error(code, std::move(cause)).wrap(std::move(message));
}

// gzip (every member) or raw deflate, to the end of the input.
Result<std::string> inflate_all(std::string_view in, bool gzip, const char* message, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK)
    return std::unexpected(codec_error(message, "init", Error::Code::other));
  std::string out;
  std::vector<unsigned char> buf(ZLIB_BUFFER);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::optional<Error> error;
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Checked before the bytes join: the string never grows past the limit.
    if (out.size() + (buf.size() - z.avail_out) > limit) {
      error = codec_error(message, "decoded body too large");
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another gzip member follows; anything else after the end is not part of a page.
      if (gzip && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
        inflateReset(&z);
        continue;
      }
      error = codec_error(message, "data after the end of the stream");
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      error = codec_error(message, "unexpected end of stream");
      break;
    }
    error = codec_error(message, z.msg ? z.msg : "corrupt stream");
    break;
  }
  inflateEnd(&z);
  if (error) return std::unexpected(*error);
  return out;
}

Result<std::string> deflate_all(std::string_view in, bool gzip) {
  const char* message = gzip ? "Failed to gzip compress body" : "Failed to deflate compress body";
  const char* finish = gzip ? "Failed to finish gzip compression" : "Failed to finish deflate compression";
  z_stream z{};
  // zlib's gzip header: no name, comment or extra field, modification time 0.
  if (deflateInit2(&z, 1, Z_DEFLATED, gzip ? 16 + MAX_WBITS : -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(codec_error(message, "init", Error::Code::other));
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return std::unexpected(codec_error(finish, z.msg ? z.msg : "stream not finished", Error::Code::other));
  out.resize(produced);
  return out;
}

Result<std::string> brotli_decode(std::string_view in, std::size_t limit) {
  const char* message = "Failed to decompress brotli body";
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(codec_error(message, "init", Error::Code::other));
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  std::optional<Error> error;
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    const auto rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Checked before the bytes join: the string never grows past the limit.
    if (out.size() + (buf.size() - avail_out) > limit) {
      error = codec_error(message, "decoded body too large");
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) error = codec_error(message, "data after the end of the stream");
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      error = codec_error(message, "unexpected end of stream");
      break;
    }
    error = codec_error(message, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
    break;
  }
  BrotliDecoderDestroyInstance(st);
  if (error) return std::unexpected(*error);
  return out;
}

Result<std::string> brotli_encode(std::string_view in) {
  std::string out;
  out.resize(BrotliEncoderMaxCompressedSize(in.size()));
  std::size_t size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(4, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    return std::unexpected(codec_error("Failed to brotli compress body", "encoder failed", Error::Code::other));
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> decompress_body(std::string_view body, std::string_view encoding, std::size_t limit) {
  if (encoding == "br") return brotli_decode(body, limit);
  if (encoding == "gzip" || encoding == "x-gzip")
    return inflate_all(body, true, "Failed to decompress gzip body", limit);
  if (encoding == "deflate") return inflate_all(body, false, "Failed to decompress deflate body", limit);
  if (encoding == "identity" || encoding.empty()) return std::string(body);
  return std::unexpected(Error(Error::Code::unsupported, "Unsupported content encoding: " + std::string(encoding)));
}

Result<std::string> recompress_body(std::string_view body, std::string_view encoding) {
  if (encoding == "br") return brotli_encode(body);
  if (encoding == "gzip" || encoding == "x-gzip") return deflate_all(body, true);
  if (encoding == "deflate") return deflate_all(body, false);
  if (encoding == "identity" || encoding.empty()) return std::string(body);
  return std::unexpected(
      Error(Error::Code::unsupported, "Unsupported content encoding for recompression: " + std::string(encoding)));
}

std::optional<std::size_t> find_case_insensitive(std::string_view haystack, std::string_view needle) {
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [&](char a, char b) {
                                // Only ASCII letters fold; bytes of other characters compare exactly.
                                const bool ascii = static_cast<unsigned char>(a) < 0x80;
                                return ascii ? lower(a) == lower(b) : a == b;
                              });
  if (it == haystack.end() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

namespace {

// Text that would close the element it is inserted into.
bool ends_element(std::string_view text, std::string_view closing) {
  return find_case_insensitive(text, closing).has_value();
}

// The head rule: after "<head>", else after the '>' that follows "<head ", else (neither tag)
// at the start. Nothing when "<head " has no '>' after it.
std::optional<std::size_t> head_insert_point(std::string_view html) {
  if (auto p = find_case_insensitive(html, "<head>")) return *p + 6;
  if (auto p = find_case_insensitive(html, "<head ")) {
    const auto close = html.find('>', *p);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return 0;
}

}  // namespace

std::string inject_cosmetic_filters(std::string_view html, const CosmeticResult& cosmetic) {
  std::string out(html);

  std::string css;
  std::vector<std::string_view> selectors;
  for (const auto& s : cosmetic.hide_selectors)
    if (!ends_element(s, "</style")) selectors.push_back(s);
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i) css += ",\n";
    css += selectors[i];
  }
  if (!selectors.empty()) css += " { display: none !important; }\n";
  for (const auto& [selector, declarations] : cosmetic.style_rules) {
    std::string rule = selector + " { ";
    for (std::size_t i = 0; i < declarations.size(); ++i) {
      if (i) rule += "; ";
      rule += declarations[i];
    }
    rule += " !important; }\n";
    if (!ends_element(rule, "</style")) css += rule;
  }
  if (!css.empty()) {
    const std::string element = "\n<style id=\"corvane-cosmetic\">\n" + css + "</style>\n";
    std::size_t at = 0;
    if (auto p = find_case_insensitive(out, "</head>")) at = *p;
    else if (auto b = find_case_insensitive(out, "<body")) at = *b;
    out.insert(at, element);
  }

  const std::string shield = "\n<script id=\"corvane-webrtc-shield\">" + std::string(WEBRTC_SHIELD_SCRIPT) + "</script>\n";
  if (auto at = head_insert_point(out)) out.insert(*at, shield);

  if (!cosmetic.scriptlet.empty() && !ends_element(cosmetic.scriptlet, "</script")) {
    const std::string element = "\n<script id=\"corvane-scriptlet\">" + cosmetic.scriptlet + "</script>\n";
    if (auto at = head_insert_point(out)) out.insert(*at, element);
  }
  return out;
}

}  // namespace corvane::adblock
