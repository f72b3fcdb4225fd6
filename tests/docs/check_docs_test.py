#!/usr/bin/env python3
"""The docs checker on a small tree of its own: what it reports in a doc and what it lets through."""
import contextlib
import io
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_docs  # noqa: E402

TREE = {
    ".gitignore": "/build*/\n",
    "Makefile": "test:\n\tctest\n",
    "src/net/client.hpp": textwrap.dedent("""\
        // The one error of the client, in the manner of a status.
        namespace corvane::net {
        class Error { public: int code() const; };
        struct FailureDetail { int status = 0; };
        Error classify_curl_failure(int code);
        constexpr int MAX_BODY_BYTES = 1 << 24;
        }  // namespace corvane::net
        """),
    "src/net/client.cpp": '#include "net/client.hpp"\nconst char* kFile = "restore-plan.json";\n'
                          'const char* kEvent = "force-logout";\nconst char* kVar = "CORVANE_NET_URL";\n',
    "scripts/run.sh": "echo run\n",
    "web/src/api.ts": "export function useAmbientClock() {}\n",
    "scripts/docs-outside-names.txt": "sodium_memzero   # a library's\n",
}


def tree_with(docs):
    """A temporary tree holding TREE and the given docs ({path: text})."""
    tmp = tempfile.TemporaryDirectory()
    root = pathlib.Path(tmp.name)
    for path, text in {**TREE, **docs}.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return tmp, root


class CheckDocs(unittest.TestCase):
    def test_current_names_pass(self):
        doc = textwrap.dedent("""\
            # Client
            The header `src/net/client.hpp` (included as `net/client.hpp`, globbed `src/net/client.*`,
            `src/net/client.{hpp,cpp}`, the folder `src/net/`), `client.cpp` by its name alone.
            `net::FailureDetail`, `FailureDetail.status`, `corvane::net::classify_curl_failure(code)`,
            `MAX_BODY_BYTES`, `useAmbientClock()` in the page, `std::vector<FailureDetail>`, `std::expected`.
            Written at run time: `adblock/restore-plan.json`; event `force-logout`.
            Run `bash scripts/run.sh build`; `make test`; `--no-build`; `1,420`; `CORVANE_NET_URL=x make test`.
            Outside the tree: `/etc/resolv.conf`, `~/.pki/nssdb`, `$CORVANE_NET_URL/bus`, `http://x/y`,
            `build/demo.png`, `pkexec`, `HOME`, `sodium_memzero`, `OUT/findings/`, `||host^`.
            ```
            stale_in_a_fence src/gone.cpp
            ```
            """)
        tmp, root = tree_with({"README.md": "See `docs/client.md`.\n", "docs/client.md": doc})
        with tmp:
            self.assertEqual(check_docs.findings(root), [])
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_docs.main(["check_docs.py", str(root)]), 0)

    def test_stale_names_are_reported_with_their_line(self):
        doc = textwrap.dedent("""\
            # Client
            `src/net/gone.hpp` and `net/gone.hpp`; the globs `src/net/gone.*` and `gone_file.cpp`.
            `Error.status` tells whether the status line arrived (`net::network_error_from_curl`).
            `retired_function`, `RetiredType`, `RETIRED_LIMIT`, `useRetiredHook`, `Watch<RetiredState>`.
            `bash scripts/gone.sh build`; event `forced-logout`; `CORVANE_NET_URI=x make`, `$CORVANE_NET_URI/x`.
            """)
        cases = {
            2: ["src/net/gone.hpp", "net/gone.hpp", "src/net/gone.*", "gone_file.cpp"],
            3: ["Error.status", "net::network_error_from_curl"],
            4: ["retired_function", "RetiredType", "RETIRED_LIMIT", "useRetiredHook", "Watch<RetiredState>"],
            5: ["scripts/gone.sh", "forced-logout", "CORVANE_NET_URI", "CORVANE_NET_URI"],
        }
        # a name that only the docs mention is stale too: README names one the sources lack
        tmp, root = tree_with({"README.md": "`retired_function` was here.\n", "docs/client.md": doc})
        with tmp:
            got = check_docs.findings(root)
            expected = ["README.md:1: `retired_function`"] + [
                f"docs/client.md:{line}: `{name}`" for line, names in cases.items() for name in names]
            self.assertEqual([g.split("`: ")[0] + "`" for g in got], expected)
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(check_docs.main(["check_docs.py", str(root)]), 1)


if __name__ == "__main__":
    unittest.main()
