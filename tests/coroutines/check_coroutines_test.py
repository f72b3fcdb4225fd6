#!/usr/bin/env python3
"""The coroutine shape checker on small sources: what it reports and what it lets through."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_coroutines  # noqa: E402

LAMBDA = "a capturing lambda inside a statement that awaits"
WRAPPED = "a log call wrapped in a lambda called on the spot"
BIND = "std::bind"


class CheckCoroutines(unittest.TestCase):
    def test_forbidden_shapes_are_reported_with_their_line(self):
        cases = [
            ("closure handed to the awaited call",
             "auto n = co_await run_blocking([s] { return s.size(); });\n", [(1, LAMBDA)]),
            ("by-reference capture counts too",
             "x();\nauto r = co_await runtime::run_blocking(\n    [&] { return load(path); });\n", [(3, LAMBDA)]),
            ("init-capture with parameters and a return type",
             "co_await f(std::function<int()>([v = std::move(v)](int a) -> int { return a + v; }));\n",
             [(1, LAMBDA)]),
            ("the awaited operand is not the lambda",
             "auto n = co_await other() + plain([sp] { return *sp; });\n", [(1, LAMBDA)]),
            ("a bind object named before the await",
             "auto job = std::bind(&load_tokens, m.keychain);\nauto r = co_await run_blocking(std::move(job));\n",
             [(1, BIND)]),
            ("a bind object outside any coroutine, with a placeholder",
             "void f() {\n  ProgressFn p =\n      std::bind(&emit, app, std::placeholders::_1);\n}\n", [(3, BIND)]),
            ("bind_front and spaces around the scope",
             "auto op = std::bind_front(&fetch, client);\nauto g = std :: bind(&h);\n", [(1, BIND), (2, BIND)]),
            ("log call in a lambda called on the spot",
             "if (!r) [&] { CLOG_WARN(kTarget, \"Failed\", {\"error\", r.error()}); }();\n", [(1, WRAPPED)]),
            ("a wrapper after the exempt function",
             "// keep their wrappers\nvoid f() { [&] { CLOG_INFO(\"t\", \"m\"); }(); }\n"
             "void g() {\n  [&] { CLOG_INFO(\"t\", \"m\"); }();\n}\n", [(4, WRAPPED)]),
            ("over several lines, choosing the level",
             "x();\n  [&] {\n    if (channel)\n      CLOG_INFO(\"c\", line);\n  }();\n", [(2, WRAPPED)]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual([(line, msg.split(";")[0]) for line, msg in check_coroutines.findings(text)],
                                 expected)

    def test_allowed_shapes_pass(self):
        cases = [
            ("named closure moved in",
             "auto job = [s] { return s.size(); };\nauto n = co_await run_blocking(std::move(job));\n"),
            ("capture-less lambda", "co_await run_blocking([] { return 1; });\n"),
            ("subscript and call, not a lambda", "co_await handlers[i](x);\nco_await send(buf[n]);\n"),
            ("log call as its own statement",
             "co_await f();\nCLOG_INFO(kTarget, \"Tunnel connected\", {\"endpoint\", ep});\n"),
            ("log call in a named lambda", "auto note = [&] { CLOG_INFO(\"t\", \"m\"); };\nnote();\n"),
            ("a function whose log calls keep their wrappers",
             "// The log calls below keep their wrappers: g++ 12 warns without them.\n"
             "awaitable<void> f() {\n  if (x) { [&] { CLOG_WARN(\"t\", \"m\"); }(); }\n}\n"),
            ("a socket's bind and a member bind",
             "::bind(fd, addr, len);\nacceptor.bind(endpoint);\nauto b = net::bind_address(x);\n"),
            ("std::bind in a comment or a string",
             "// no std::bind here\nauto s = \"std::bind(&f)\";\n"),
            ("lambda in a statement that does not await", "std::thread t([&] { run(); });\nco_await g();\n"),
            ("the shapes in comments and strings",
             "// co_await run_blocking([s] { });\nauto t = \"co_await f([s] {\";\n/* [&] { CLOG_INFO(\"t\", \"m\"); }(); */\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertEqual(check_coroutines.findings(text), [])


if __name__ == "__main__":
    unittest.main()
