/*
 * Turns the text inside a scriptlet rule into a call and renders calls as one JavaScript program
 * for a page. parse_scriptlet splits the text into a name and string arguments, and canonical_name
 * maps that name to an entry of kLibrary, either directly or through kAliases. render_scriptlets
 * emits kPrelude once, then each call as its library function applied to its escaped arguments.
 * scriptlet_key gives calls with the same name and arguments the same text.
 */
#include "filter/scriptlets.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "filter/util.hpp"

namespace corvane::filter {
namespace {

// One library entry: the name a rule calls it by and the source that render_scriptlets pastes
// between parentheses and applies to the call's arguments.
struct Scriptlet {
  std::string_view name;
  std::string_view source;  // a JavaScript function expression
};

// Helpers every scriptlet may use; defined once at the top of the injected script.
constexpr std::string_view kPrelude = R"JS(
const __cvToRegex = (s) => {
  if (typeof s !== 'string' || s === '') return /^/;
  const m = /^\/(.+)\/([gimsu]*)$/.exec(s);
  if (m !== null) { try { return new RegExp(m[1], m[2]); } catch (e) { return /(?!)/; } }
  return new RegExp(s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
};
const __cvMagic = 'cv' + Math.floor(Math.random() * 2147483647).toString(36);
const __cvSwallow = () => {
  const prev = window.onerror;
  window.onerror = function (msg, ...rest) {
    if (typeof msg === 'string' && msg.includes(__cvMagic)) return true;
    if (typeof prev === 'function') return prev.call(this, msg, ...rest);
    return false;
  };
};
const __cvNoTimerIf = (method, needle, delay) => {
  needle = needle || ''; delay = delay || '';
  if (needle === '' && delay === '') return;
  const neg = needle.startsWith('!'); if (neg) needle = needle.slice(1);
  const dneg = delay.startsWith('!'); if (dneg) delay = delay.slice(1);
  const re = __cvToRegex(needle);
  const d = delay === '' ? undefined : parseInt(delay, 10);
  window[method] = new Proxy(window[method], { apply(target, self, args) {
    let defuse = needle === '' || re.test(String(args[0])) !== neg;
    if (d !== undefined) defuse = defuse && ((Number(args[1]) === d) !== dneg);
    if (defuse) args[0] = function () {};
    return Reflect.apply(target, self, args);
  } });
};
const __cvOnChain = (root, chain, leaf) => {
  const dot = chain.indexOf('.');
  if (dot === -1) { leaf(root, chain); return; }
  const head = chain.slice(0, dot), rest = chain.slice(dot + 1);
  let v = root[head];
  if (v instanceof Object) { __cvOnChain(v, rest, leaf); return; }
  try {
    Object.defineProperty(root, head, { configurable: true,
      get() { return v; },
      set(n) { v = n; if (n instanceof Object) __cvOnChain(n, rest, leaf); } });
  } catch (e) {}
};
const __cvOnReady = (fn) => {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else fn();
  new MutationObserver(fn).observe(document.documentElement, { childList: true, subtree: true, attributes: true });
};
)JS";

// Every function here receives only string arguments, or undefined for those the rule leaves out,
// which is why most begin with `|| ''` or String(). Helpers named __cv... come from kPrelude,
// which render_scriptlets emits ahead of them.
constexpr std::array<Scriptlet, 14> kLibrary = {{
    {"set-constant", R"JS(function (chain, raw) {
  const table = { 'undefined': undefined, 'false': false, 'true': true, 'null': null, '': '',
    'emptyStr': '', 'noopFunc': function () {}, 'trueFunc': function () { return true; },
    'falseFunc': function () { return false; }, 'emptyArr': [], 'emptyObj': {} };
  let value;
  if (Object.prototype.hasOwnProperty.call(table, raw)) value = table[raw];
  else if (/^-?\d+(\.\d+)?$/.test(raw) && Math.abs(Number(raw)) <= 32767) value = Number(raw);
  else return;
  __cvOnChain(window, chain, (owner, prop) => {
    try { Object.defineProperty(owner, prop, { configurable: false, get() { return value; }, set() {} }); } catch (e) {}
  });
})JS"},
    {"abort-on-property-read", R"JS(function (chain) {
  __cvSwallow();
  __cvOnChain(window, chain, (owner, prop) => {
    try { Object.defineProperty(owner, prop, { get() { throw new ReferenceError(__cvMagic); }, set() {} }); } catch (e) {}
  });
})JS"},
    {"abort-on-property-write", R"JS(function (chain) {
  __cvSwallow();
  __cvOnChain(window, chain, (owner, prop) => {
    let v = owner[prop];
    try { Object.defineProperty(owner, prop, { get() { return v; }, set() { throw new ReferenceError(__cvMagic); } }); } catch (e) {}
  });
})JS"},
    {"abort-current-script", R"JS(function (chain, needle) {
  const re = __cvToRegex(needle || '');
  const parts = String(chain).split('.');
  let owner = window;
  for (let i = 0; i < parts.length - 1; i++) { owner = owner[parts[i]]; if (!(owner instanceof Object)) return; }
  const prop = parts[parts.length - 1];
  const desc = Object.getOwnPropertyDescriptor(owner, prop);
  if (desc && desc.configurable === false) return;
  let value = owner[prop];
  const check = () => {
    const s = document.currentScript;
    if (!(s instanceof HTMLScriptElement)) return;
    const text = s.src !== '' ? s.src : s.textContent;
    if (re.test(text)) throw new ReferenceError(__cvMagic);
  };
  __cvSwallow();
  Object.defineProperty(owner, prop, { configurable: true,
    get() { check(); return desc && desc.get ? desc.get.call(this) : value; },
    set(v) { check(); if (desc && desc.set) desc.set.call(this, v); else value = v; } });
})JS"},
    {"no-setTimeout-if", R"JS(function (needle, delay) { __cvNoTimerIf('setTimeout', needle, delay); })JS"},
    {"no-setInterval-if", R"JS(function (needle, delay) { __cvNoTimerIf('setInterval', needle, delay); })JS"},
    {"json-prune", R"JS(function (prune, needed) {
  const paths = String(prune || '').split(/ +/).filter((p) => p !== '');
  const required = String(needed || '').split(/ +/).filter((p) => p !== '');
  if (paths.length === 0) return;
  const walk = (obj, keys, fn) => {
    if (!(obj instanceof Object)) return false;
    const [k, ...rest] = keys;
    if (rest.length === 0) return fn(obj, k);
    if (k === '[]' || k === '*') {
      let any = false;
      for (const key of Object.keys(obj)) any = walk(obj[key], rest, fn) || any;
      return any;
    }
    return walk(obj[k], rest, fn);
  };
  const has = (obj, p) => walk(obj, p.split('.'), (o, k) => k === '*' || k === '[]' ? true : Object.prototype.hasOwnProperty.call(o, k));
  const pruneOne = (obj) => {
    if (!(obj instanceof Object)) return obj;
    if (!required.every((p) => has(obj, p))) return obj;
    for (const p of paths) walk(obj, p.split('.'), (o, k) => {
      if (k === '*' || k === '[]') { for (const key of Object.keys(o)) delete o[key]; } else { delete o[k]; }
      return true;
    });
    return obj;
  };
  JSON.parse = new Proxy(JSON.parse, { apply(target, self, args) { return pruneOne(Reflect.apply(target, self, args)); } });
  if (typeof Response === 'function') {
    Response.prototype.json = new Proxy(Response.prototype.json, { apply(target, self, args) {
      return Reflect.apply(target, self, args).then((o) => pruneOne(o));
    } });
  }
})JS"},
    {"remove-attr", R"JS(function (attrs, selector) {
  const names = String(attrs || '').split(/\s*\|\s*/).filter((a) => a !== '');
  if (names.length === 0) return;
  const sel = selector || names.map((a) => '[' + CSS.escape(a) + ']').join(',');
  const run = () => {
    try { for (const el of document.querySelectorAll(sel)) for (const a of names) if (el.hasAttribute(a)) el.removeAttribute(a); } catch (e) {}
  };
  __cvOnReady(run);
})JS"},
    {"remove-class", R"JS(function (classes, selector) {
  const names = String(classes || '').split(/\s*\|\s*/).filter((c) => c !== '');
  if (names.length === 0) return;
  const sel = selector || names.map((c) => '.' + CSS.escape(c)).join(',');
  const run = () => {
    try { for (const el of document.querySelectorAll(sel)) el.classList.remove(...names); } catch (e) {}
  };
  __cvOnReady(run);
})JS"},
    {"nowebrtc", R"JS(function () {
  const names = ['RTCPeerConnection', 'webkitRTCPeerConnection', 'mozRTCPeerConnection'];
  for (const name of names) {
    if (typeof window[name] !== 'function') continue;
    const Dummy = function () { this.close = function () {}; this.createDataChannel = function () {};
      this.createOffer = function () { return Promise.reject(new DOMException('', 'NotAllowedError')); };
      this.setLocalDescription = function () { return Promise.resolve(); }; };
    Dummy.prototype = window[name].prototype;
    window[name] = Dummy;
  }
})JS"},
    {"no-fetch-if", R"JS(function (needle) {
  const text = String(needle || '');
  if (text === '' || typeof fetch !== 'function') return;
  const re = __cvToRegex(text);
  window.fetch = new Proxy(window.fetch, { apply(target, self, args) {
    const input = args[0];
    const url = typeof input === 'string' ? input : (input instanceof Request ? input.url : String(input));
    if (re.test(url)) return Promise.resolve(new Response(''));
    return Reflect.apply(target, self, args);
  } });
})JS"},
    {"addEventListener-defuser", R"JS(function (type, needle) {
  const typeRe = __cvToRegex(type || '');
  const re = __cvToRegex(needle || '');
  EventTarget.prototype.addEventListener = new Proxy(EventTarget.prototype.addEventListener, {
    apply(target, self, args) {
      let handler = '';
      try { handler = String(args[1]); } catch (e) {}
      if (typeRe.test(String(args[0])) && re.test(handler)) return undefined;
      return Reflect.apply(target, self, args);
    } });
})JS"},
    {"no-window-open-if", R"JS(function (needle) {
  let text = String(needle || '');
  const neg = text.startsWith('!'); if (neg) text = text.slice(1);
  const re = __cvToRegex(text);
  window.open = new Proxy(window.open, { apply(target, self, args) {
    if (re.test(String(args[0] || '')) !== neg) return null;
    return Reflect.apply(target, self, args);
  } });
})JS"},
    {"noeval-if", R"JS(function (needle) {
  const re = __cvToRegex(needle || '');
  window.eval = new Proxy(window.eval, { apply(target, self, args) {
    if (re.test(String(args[0]))) return undefined;
    return Reflect.apply(target, self, args);
  } });
})JS"},
}};

// Each target is a name in kLibrary, so a name resolved through this table is always found again
// by find_scriptlet when the script is rendered.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kAliases = {{
    {"set", "set-constant"},
    {"aopr", "abort-on-property-read"},
    {"aopw", "abort-on-property-write"},
    {"acs", "abort-current-script"},
    {"acis", "abort-current-script"},
    {"abort-current-inline-script", "abort-current-script"},
    {"nostif", "no-setTimeout-if"},
    {"prevent-setTimeout", "no-setTimeout-if"},
    {"setTimeout-defuser", "no-setTimeout-if"},
    {"nosiif", "no-setInterval-if"},
    {"prevent-setInterval", "no-setInterval-if"},
    {"setInterval-defuser", "no-setInterval-if"},
    {"ra", "remove-attr"},
    {"rc", "remove-class"},
    {"no-fetch-if", "no-fetch-if"},
    {"prevent-fetch", "no-fetch-if"},
    {"aeld", "addEventListener-defuser"},
    {"prevent-addEventListener", "addEventListener-defuser"},
    {"nowoif", "no-window-open-if"},
    {"window.open-defuser", "no-window-open-if"},
    {"prevent-window-open", "no-window-open-if"},
    {"noeval-if", "noeval-if"},
    {"prevent-eval-if", "noeval-if"},
    {"nowebrtc", "nowebrtc"},
    {"json-prune", "json-prune"},
    {"set-constant", "set-constant"},
    {"remove-attr", "remove-attr"},
    {"remove-class", "remove-class"},
    {"abort-on-property-read", "abort-on-property-read"},
    {"abort-on-property-write", "abort-on-property-write"},
}};

// A linear scan of the fourteen entries; the pointer refers into the static array and stays valid
// for the whole program.
const Scriptlet* find_scriptlet(std::string_view name) {
  for (const auto& s : kLibrary)
    if (s.name == name) return &s;
  return nullptr;
}

// Returns the library name for `name`, or an empty view when none matches. When `name` itself is a
// library name, the view points into the argument's storage, so callers must copy it before that
// storage goes away.
std::string_view canonical_name(std::string_view name) {
  // "set-constant.js" becomes "set-constant"; a bare ".js" is left alone because the size must
  // exceed three.
  if (name.size() > 3 && name.substr(name.size() - 3) == ".js") name.remove_suffix(3);
  if (find_scriptlet(name)) return name;
  // Only reached when the name is not already a library name.
  for (const auto& [alias, target] : kAliases)
    if (alias == name) return target;
  // An empty result is how parse_scriptlet learns the rule names no known scriptlet.
  return {};
}

// A JavaScript string literal that is safe inside an HTML script element: no quote, backslash,
// line terminator, '<', '>' or '&' appears in it unescaped.
void append_js_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    // These two need only a backslash to stay inside the double-quoted literal.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'' || c == '`') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // The three-byte UTF-8 forms of U+2028 and U+2029 are emitted as escapes; i skips their last
      // two bytes.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Other bytes, including the rest of any UTF-8 sequence, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// Splits at commas into the name and arguments, trims each piece and removes one pair of matching
// quotes around it. For example `nostif, "ads", 500` gives name "no-setTimeout-if" and arguments
// "ads" and "500". Returns nullopt when the name resolves to nothing, including empty input.
std::optional<ScriptletCall> parse_scriptlet(std::string_view inner) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    // Only a backslash directly before a comma is consumed; any other backslash stays in the
    // argument.
    if (c == '\\' && i + 1 < inner.size() && inner[i + 1] == ',') {
      cur += ',';
      ++i;
    } else if (c == ',') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The text after the last comma is a piece too, so `parts` is never empty and front() below is
  // valid.
  parts.push_back(std::move(cur));
  for (auto& p : parts) {
    std::string_view t = detail::trim(p);
    // Both ends must hold the same quote character, so `'a"` keeps its quotes.
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'' || t.front() == '`') && t.back() == t.front())
      t = t.substr(1, t.size() - 2);
    p = std::string(t);
  }
  // parts.front() outlives the view, which is copied into call.name before `parts` is destroyed.
  const std::string_view name = canonical_name(parts.front());
  if (name.empty()) return std::nullopt;
  ScriptletCall call;
  call.name = std::string(name);
  // Everything after the name is an argument, in order.
  call.args.assign(parts.begin() + 1, parts.end());
  // A trailing empty argument from "name," carries nothing.
  while (!call.args.empty() && call.args.back().empty()) call.args.pop_back();
  return call;
}

// True only for the library names themselves, not for aliases or names ending in ".js".
bool is_scriptlet_name(std::string_view name) { return find_scriptlet(name) != nullptr; }

// Name and arguments joined with ", ", e.g. "remove-class, ad | banner".
std::string scriptlet_key(const ScriptletCall& call) {
  std::string key = call.name;
  for (const auto& a : call.args) {
    key += ", ";
    key += a;
  }
  return key;
}

// Returns an empty string for no calls, so nothing is injected; otherwise one function expression
// that is invoked at once and keeps the prelude's helpers out of the page's global scope.
std::string render_scriptlets(const std::vector<const ScriptletCall*>& calls) {
  if (calls.empty()) return {};
  std::string out = "(function () {\n'use strict';";
  // The helpers are defined once, before any call that uses them.
  out += kPrelude;
  for (const ScriptletCall* call : calls) {
    const Scriptlet* s = find_scriptlet(call->name);
    // Names that parse_scriptlet produced are always library names; other names are skipped
    // without output.
    if (s == nullptr) continue;
    // Each call gets its own try block, so an exception from one scriptlet does not stop the ones
    // after it.
    out += "try { (";
    out += s->source;
    out += ")(";
    // Arguments become double-quoted literals through append_js_string; arguments a call leaves
    // out are undefined inside the function.
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      if (i) out += ", ";
      append_js_string(out, call->args[i]);
    }
    out += "); } catch (e) {}\n";
  }
  out += "})();\n";
  return out;
}

}  // namespace corvane::filter
