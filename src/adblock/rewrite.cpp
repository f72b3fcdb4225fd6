/*
 * Decodes and re-encodes HTTP bodies for gzip, deflate and brotli, and adds the ad blocker's style
 * and script elements to a page. decompress_body and recompress_body choose a codec by the
 * content-encoding token. Every codec grows its output through append_counted, which asks the
 * caller's OutputGrowth before each reservation so that memory use can be refused, and the
 * decoders also stop at a byte limit. inject_cosmetic_filters builds one style element from the
 * cosmetic result and script elements for the scriptlet and the WebRTC shield, then splices them
 * in at the places find_insert_points reports.
 */
#include "adblock/rewrite.hpp"

#include "adblock/html_scan.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvane::adblock {

// Wraps the page's RTCPeerConnection constructor so that each configuration loses the ICE servers
// with a URL starting with stun: or stuns: (any case, after leading white space) before the real
// constructor runs. The wrapper keeps the original prototype and generateCertificate, and is
// defined non-writable and non-configurable, so a later assignment to window cannot replace it.
// Pages without the constructor are left as they are.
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
constexpr std::size_t BROTLI_BUFFER = 4096;
// The first reservation is at least 64 KiB, so a small body costs one grow request rather than
// several.
constexpr std::size_t MIN_OUTPUT = 64 * 1024;

// Appends `n` bytes to a codec's output. Its memory grows in steps that at least double it,
// each asked of `grow` first; a step of exactly that size, as the string's own growth would
// round a smaller one up to double behind the caller's back.
bool append_counted(std::string& out, const void* data, std::size_t n, const OutputGrowth& grow) {
  // Example: starting empty with n = 32768, need exceeds capacity 0, so 65536 is reserved after
  // grow(65536). Once out holds 65536 bytes, the next 32768 make need 98304 and reserve max(98304,
  // 131072, 65536) = 131072, asking grow for the 65536-byte step.
  const std::size_t need = out.size() + n;
  if (need > out.capacity()) {
    const std::size_t capacity = std::max({need, 2 * out.capacity(), MIN_OUTPUT});
    // When grow refuses, nothing is reserved or appended and out is unchanged; callers turn this
    // into a "no room" error.
    if (grow && !grow(capacity - out.capacity())) return false;
    out.reserve(capacity);
  }
  out.append(static_cast<const char*>(data), n);
  return true;
}

// An encoder's result held in exactly its size, when the copy that takes may be made.
std::string fitted(std::string out, const OutputGrowth& grow) {
  // If the string already fits, or grow refuses the copy's size, it is returned with its slack;
  // otherwise a new string is built from it.
  if (out.capacity() == out.size() || (grow && !grow(out.size()))) return out;
  return std::string(out);
}

// A body the peer sent that does not decode is its input's fault; an encoder that fails is ours.
Error codec_error(std::string message, std::string cause, Error::Code code = Error::Code::invalid_input) {
  // Example: codec_error("Failed to decompress gzip body", "corrupt stream") gives an
  // invalid_input error with the cause wrapped under that message.
  return Error(code, std::move(cause)).wrap(std::move(message));
}

// gzip (every member) or raw deflate, to the end of the input.
Result<std::string> inflate_all(std::string_view in, bool gzip, const char* message, std::size_t limit,
                                const OutputGrowth& grow) {
  z_stream z{};
  // 16 + MAX_WBITS accepts gzip framing only; -MAX_WBITS reads raw deflate with no zlib header, so
  // "deflate" bodies are decoded as raw deflate.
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
    // Each pass gets a fresh 32 KiB buffer; the bytes produced are buf.size() - avail_out.
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Checked before the bytes join: the string never grows past the limit.
    if (out.size() + (buf.size() - z.avail_out) > limit) {
      error = codec_error(message, "decoded body too large");
      break;
    }
    if (!append_counted(out, buf.data(), buf.size() - z.avail_out, grow)) {
      error = codec_error(message, "no room left for the decoded body");
      break;
    }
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
    // Z_BUF_ERROR once all input is consumed means the stream stopped before its end, so the body
    // was cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      error = codec_error(message, "unexpected end of stream");
      break;
    }
    error = codec_error(message, z.msg ? z.msg : "corrupt stream");
    break;
  }
  // The stream is released on every path after a successful init, error paths included.
  inflateEnd(&z);
  if (error) return std::unexpected(*error);
  return out;
}

Result<std::string> deflate_all(std::string_view in, bool gzip, const OutputGrowth& grow) {
  const char* message = gzip ? "Failed to gzip compress body" : "Failed to deflate compress body";
  const char* finish = gzip ? "Failed to finish gzip compression" : "Failed to finish deflate compression";
  // Level 1 is zlib's fastest and memory level 8 its default; the window bits choose gzip framing
  // or raw deflate as in inflate_all.
  z_stream z{};
  // zlib's gzip header: no name, comment or extra field, modification time 0.
  if (deflateInit2(&z, 1, Z_DEFLATED, gzip ? 16 + MAX_WBITS : -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(codec_error(message, "init", Error::Code::other));
  std::string out;
  std::vector<unsigned char> buf(ZLIB_BUFFER);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  std::optional<Error> error;
  // With Z_FINISH each call fills up to 32 KiB. Z_OK means more output is pending; the bytes of
  // the final Z_STREAM_END call are still appended before the loop ends.
  while (rc != Z_STREAM_END) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      error = codec_error(finish, z.msg ? z.msg : "stream not finished", Error::Code::other);
      break;
    }
    if (!append_counted(out, buf.data(), buf.size() - z.avail_out, grow)) {
      error = codec_error(message, "no room left for the encoded body", Error::Code::other);
      break;
    }
  }
  deflateEnd(&z);
  if (error) return std::unexpected(*error);
  return fitted(std::move(out), grow);
}

Result<std::string> brotli_decode(std::string_view in, std::size_t limit, const OutputGrowth& grow) {
  const char* message = "Failed to decompress brotli body";
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(codec_error(message, "init", Error::Code::other));
  std::string out;
  std::vector<std::uint8_t> buf(BROTLI_BUFFER);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  std::optional<Error> error;
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    // next_in and avail_in advance across calls, and the decoder state keeps any partial input
    // between them.
    const auto rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Checked before the bytes join: the string never grows past the limit.
    if (out.size() + (buf.size() - avail_out) > limit) {
      error = codec_error(message, "decoded body too large");
      break;
    }
    if (!append_counted(out, buf.data(), buf.size() - avail_out, grow)) {
      error = codec_error(message, "no room left for the decoded body");
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Unlike gzip, there is no continuation here: any byte left after a finished stream fails
      // the decode.
      if (avail_in != 0) error = codec_error(message, "data after the end of the stream");
      break;
    }
    // The buffer was filled and has just been appended, so the next pass continues with it
    // emptied.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All the given input was consumed without the stream ending, so the body was cut short.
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

Result<std::string> brotli_encode(std::string_view in, const OutputGrowth& grow) {
  const char* message = "Failed to brotli compress body";
  BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(codec_error(message, "init", Error::Code::other));
  // Quality 4 on brotli's 0 to 11 scale, a 2^22-byte window and text mode. The size hint is capped
  // at 2^30 so it fits the 32-bit parameter.
  BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, 4);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  BrotliEncoderSetParameter(st, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), 1u << 30)));
  std::string out;
  std::vector<std::uint8_t> buf(BROTLI_BUFFER);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  std::optional<Error> error;
  // Each pass drains up to 4 KiB, and the loop runs until the encoder reports that it has flushed
  // everything.
  while (!BrotliEncoderIsFinished(st)) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    if (!BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
      error = codec_error(message, "encoder failed", Error::Code::other);
      break;
    }
    if (!append_counted(out, buf.data(), buf.size() - avail_out, grow)) {
      error = codec_error(message, "no room left for the encoded body", Error::Code::other);
      break;
    }
  }
  BrotliEncoderDestroyInstance(st);
  if (error) return std::unexpected(*error);
  return fitted(std::move(out), grow);
}

}  // namespace

// Tokens are compared exactly, so "GZIP" or a list such as "gzip, br" is unsupported. Identity or
// no encoding gives a copy of the body, made only after grow accepts its size.
Result<std::string> decompress_body(std::string_view body, std::string_view encoding, std::size_t limit,
                                    const OutputGrowth& grow) {
  if (encoding == "br") return brotli_decode(body, limit, grow);
  if (encoding == "gzip" || encoding == "x-gzip")
    return inflate_all(body, true, "Failed to decompress gzip body", limit, grow);
  if (encoding == "deflate") return inflate_all(body, false, "Failed to decompress deflate body", limit, grow);
  if (encoding == "identity" || encoding.empty()) {
    if (grow && !grow(body.size()))
      return std::unexpected(codec_error("Failed to copy body", "no room left for the copy"));
    return std::string(body);
  }
  return std::unexpected(Error(Error::Code::unsupported, "Unsupported content encoding: " + std::string(encoding)));
}

// Mirrors decompress_body. Failures here are Code::other, since the input is our own, except for
// an unsupported token.
Result<std::string> recompress_body(std::string_view body, std::string_view encoding, const OutputGrowth& grow) {
  if (encoding == "br") return brotli_encode(body, grow);
  if (encoding == "gzip" || encoding == "x-gzip") return deflate_all(body, true, grow);
  if (encoding == "deflate") return deflate_all(body, false, grow);
  if (encoding == "identity" || encoding.empty()) {
    if (grow && !grow(body.size()))
      return std::unexpected(codec_error("Failed to copy body", "no room left for the copy", Error::Code::other));
    return std::string(body);
  }
  return std::unexpected(
      Error(Error::Code::unsupported, "Unsupported content encoding for recompression: " + std::string(encoding)));
}

// An empty needle matches at 0. For example, finding "<head" in "x<HEAD>" gives 1.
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
  // Example: ".a</STYLE>" contains "</style" under ASCII folding, so an element holding it would
  // end early.
  return find_case_insensitive(text, closing).has_value();
}

}  // namespace

// Each hide selector adds its own size plus 2 for its ",\n" separator; each style rule adds its
// selector plus 32 for its braces and the !important suffix, and each declaration adds 2 for its
// "; ". The scriptlet counts even when it is later dropped.
std::size_t injected_size(const CosmeticResult& cosmetic) {
  // The fixed parts (the three elements' tags, the rule's braces) fit in the slack.
  std::size_t n = WEBRTC_SHIELD_SCRIPT.size() + cosmetic.scriptlet.size() + 256;
  for (const auto& s : cosmetic.hide_selectors) n += s.size() + 2;
  for (const auto& [selector, declarations] : cosmetic.style_rules) {
    n += selector.size() + 32;
    for (const auto& d : declarations) n += d.size() + 2;
  }
  return n;
}

std::string inject_cosmetic_filters(std::string_view html, const CosmeticResult& cosmetic) {
  std::string css;
  std::vector<std::string_view> selectors;
  for (const auto& s : cosmetic.hide_selectors)
    if (!ends_element(s, "</style")) selectors.push_back(s);
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i) css += ",\n";
    css += selectors[i];
  }
  // Example: hide selectors ".a" and ".b" give ".a,\n.b { display: none !important; }\n".
  if (!selectors.empty()) css += " { display: none !important; }\n";
  for (const auto& [selector, declarations] : cosmetic.style_rules) {
    std::string rule = selector + " { ";
    for (std::size_t i = 0; i < declarations.size(); ++i) {
      if (i) rule += "; ";
      rule += declarations[i];
    }
    rule += " !important; }\n";
    // Example: selector "p" with the one declaration "color: red" gives "p { color: red
    // !important; }\n". A rule whose text contains "</style" is left out as a whole.
    if (!ends_element(rule, "</style")) css += rule;
  }
  std::string style;
  // With no selector or rule left, style stays empty and no style element is inserted.
  if (!css.empty()) style = "\n<style id=\"corvane-cosmetic\">\n" + css + "</style>\n";

  std::string scripts;
  // A scriptlet containing "</script" in any case is dropped whole, but the shield below is still
  // added.
  if (!cosmetic.scriptlet.empty() && !ends_element(cosmetic.scriptlet, "</script"))
    scripts = "\n<script id=\"corvane-scriptlet\">" + cosmetic.scriptlet + "</script>\n";
  scripts += "\n<script id=\"corvane-webrtc-shield\">" + std::string(WEBRTC_SHIELD_SCRIPT) + "</script>\n";

  // Both places are read on the page as it came: the elements' own text (a selector may look
  // like a tag) is never taken for the page's.
  const auto at = find_insert_points(html);
  constexpr std::size_t nowhere = std::string_view::npos;
  const std::size_t scripts_at = at.scripts.value_or(nowhere);
  const std::size_t style_at = style.empty() ? nowhere : at.style.value_or(nowhere);
  std::string out;
  out.reserve(html.size() + scripts.size() + style.size());
  std::size_t copied = 0;
  // Appends the page text from copied up to pos and then the element. Calls must come with
  // ascending positions, or pos - copied would wrap around. A nowhere position adds nothing.
  const auto put = [&](std::size_t pos, const std::string& element) {
    if (pos == nowhere) return;
    out.append(html.substr(copied, pos - copied));
    out += element;
    copied = pos;
  };
  // At the same place the scripts go first, so the shield runs before anything the page has.
  if (scripts_at <= style_at) {
    put(scripts_at, scripts);
    put(style_at, style);
  } else {
    put(style_at, style);
    put(scripts_at, scripts);
  }
  // Copies the rest of the page; when both positions are nowhere, the output equals the input.
  out.append(html.substr(copied));
  return out;
}

}  // namespace corvane::adblock
