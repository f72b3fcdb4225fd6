#pragma once
// HTML response rewriting: the body codecs and the injection of the page's cosmetic style
// sheet, scriptlet and WebRTC shield. Pure functions; the response hook (handler.hpp) drives them.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adblock/engine.hpp"
#include "adblock/error.hpp"
#include "adblock/text.hpp"

namespace corvane::adblock {

// The largest body (as received, still encoded) that is rewritten.
inline constexpr std::size_t MAX_HTML_REWRITE_BYTES = 5'242'880;
// A decoded page larger than this is passed on as it came: a few kilobytes of gzip can expand
// to gigabytes.
inline constexpr std::size_t MAX_DECODED_HTML_BYTES = 64u << 20;

// Replaces the page's RTCPeerConnection with one that drops STUN servers, plain or over TLS
// ("stun:", "stuns:", in any case, as the browser reads the scheme), from its ICE configuration
// (no public address leaks through WebRTC), fixed so later page code cannot undo it.
extern const std::string_view WEBRTC_SHIELD_SCRIPT;

// Asked before a codec's output takes `n` more bytes of memory (it grows as it fills, never
// to a worst case up front); false stops the codec with an error.
using OutputGrowth = std::function<bool(std::size_t)>;

// `encoding` is the lower-cased content coding: "br", "gzip"/"x-gzip" (every member of a
// multi-member stream), "deflate" (raw, no zlib header), "identity" or "" (a copy). A stream
// that does not end, bytes after its end, a result over `limit`, or growth refused are errors.
Result<std::string> decompress_body(std::string_view body, std::string_view encoding,
                                    std::size_t limit = MAX_DECODED_HTML_BYTES, const OutputGrowth& grow = {});
// brotli quality 4 window 22; gzip and raw deflate at level 1. The result holds no more
// memory than its bytes.
Result<std::string> recompress_body(std::string_view body, std::string_view encoding, const OutputGrowth& grow = {});

// Byte offset of the first occurrence of `needle`, ASCII letters compared without case.
std::optional<std::size_t> find_case_insensitive(std::string_view haystack, std::string_view needle);

// The page with the style element (before the </head> end tag, else before the <body> start
// tag, else at the start), the scriptlet and the shield (after the <head> start tag, else at the
// start). Only real tags count, as the browser's tokenizer reads them (html_scan.hpp): tag-like
// text in a script, comment or attribute value is no place, and the start is after a leading
// doctype. Where no place exists, that element is left out. Nothing inserted can end its own
// element: selectors or a scriptlet holding "</style" or "</script" are left out.
std::string inject_cosmetic_filters(std::string_view html, const CosmeticResult& cosmetic);
// At least the bytes inject_cosmetic_filters adds to a page, which is what its result holds
// beyond the page's own.
std::size_t injected_size(const CosmeticResult& cosmetic);

}  // namespace corvane::adblock
