#!/usr/bin/env python3
"""Finds the coroutine shapes docs/coding.md ("Coroutines on g++ 12") forbids, in src/ and tools/.

- A lambda with captures written inside a statement that awaits (`co_await run_blocking([s] {
  ... })`): g++ 12 may destroy the closure twice. Name it before the statement and move it in.
- `std::bind` (and `std::bind_front`, `std::bind_back`), awaited or not: a job for
  `run_blocking` or a callback is a named lambda, the one form the rules describe.
- A log call wrapped in a lambda called on the spot (`[&] { CLOG_INFO(...); }();`): a log macro
  is a statement of its own and safe as it is, in a coroutine or not; the wrapper hides nothing.
  The one exception is a function under a comment saying its log calls "keep their wrappers"
  (where g++ 12 gives a false -Wmismatched-new-delete on the frame without them).

It reads text, not C++: a statement is cut at `;`, `{` and `}`, so a lambda that follows another
lambda's body in the same statement is not seen. Prints one line per finding and exits 1 when
there is any."""
import pathlib
import re
import sys

CAPTURING_LAMBDA = re.compile(r"(?<![\w\]\)>])\[\s*[^\]\s][^\]]*\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->[^{;]*)?\{")
WRAPPED_LOG = re.compile(r"\[&\]\s*(?:\(\)\s*)?(\{)\s*(?:if\s*\([^;]*\)\s*)?CLOG_[A-Z]+\(")
BIND = re.compile(r"\bstd\s*::\s*bind(?:_front|_back)?\b")
CALLED = re.compile(r"\s*\(\s*\)")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


def closing_brace(code, at):
    depth = 0
    for i in range(at, len(code)):
        depth += {"{": 1, "}": -1}.get(code[i], 0)
        if depth == 0:
            return i
    return len(code)


def exempt_spans(text, code):
    """The bodies of the functions under a "keep their wrappers" comment."""
    spans = []
    at = text.find("keep their wrappers")
    while at >= 0:
        brace = code.find("{", at)
        if brace >= 0:
            spans.append((brace, closing_brace(code, brace)))
        at = text.find("keep their wrappers", at + 1)
    return spans


def findings(text):
    """(line, message) for each forbidden shape of one file's text."""
    code = STRING.sub(lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', COMMENT.sub(blank, text))
    line_of = lambda at: code.count("\n", 0, at) + 1  # noqa: E731
    out = []
    for m in re.finditer(r"\bco_await\b", code):
        start = max(code.rfind(c, 0, m.start()) for c in ";{}") + 1
        end = code.find(";", m.end())
        # the awaiting statement, up to the first lambda body it opens
        for lam in CAPTURING_LAMBDA.finditer(code, start, end if end >= 0 else len(code)):
            out.append((line_of(lam.start()), "a capturing lambda inside a statement that awaits; "
                        "name it before the statement and move it in"))
    for m in BIND.finditer(code):
        out.append((line_of(m.start()), "std::bind; write a named lambda and move it in"))
    exempt = exempt_spans(text, code)
    for m in WRAPPED_LOG.finditer(code):
        if not CALLED.match(code, closing_brace(code, m.start(1)) + 1):
            continue
        if any(a < m.start() < b for a, b in exempt):
            continue
        out.append((line_of(m.start()), "a log call wrapped in a lambda called on the spot; "
                    "call the log macro directly"))
    return sorted(set(out))


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    count = 0
    for top in ("src", "tools"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in (".cpp", ".hpp") and path.is_file():
                for line, message in findings(path.read_text(errors="replace")):
                    print(f"{path.relative_to(root)}:{line}: {message}")
                    count += 1
    if count:
        print(f"{count} coroutine shape(s) docs/coding.md forbids", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
