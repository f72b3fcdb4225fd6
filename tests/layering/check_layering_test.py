#!/usr/bin/env python3
"""The include checker on small source trees: what it reports and what it lets through."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_layering  # noqa: E402

RULES = """
group services = tunnel updater
@services must-not-include commands desktop
wireguard must-not-include @services
per-os-code-only-in platform
"""


def tree(files):
    d = tempfile.TemporaryDirectory()
    src = pathlib.Path(d.name)
    for name, text in files.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    return d, src


class CheckLayering(unittest.TestCase):
    def problems(self, files, rules=RULES):
        d, src = tree(files)
        with d:
            return check_layering.check(src, rules)

    def test_each_rule_is_reported_with_its_place(self):
        cases = [
            ("service includes a command", {"tunnel/a.cpp": '#include "commands/dispatcher.hpp"\n'},
             'src/tunnel/a.cpp:1: tunnel must not include commands/'),
            ("subfolder counts as its folder", {"tunnel/bonding/b.cpp": '\n#include "desktop/x.hpp"\n'},
             'src/tunnel/bonding/b.cpp:2: tunnel must not include desktop/'),
            ("engine includes a service", {"wireguard/w.hpp": '#  include "updater/updater.hpp"\n'},
             'src/wireguard/w.hpp:1: wireguard must not include updater/'),
            ("reaching into a backend", {"main.cpp": '#include "platform/linux/elevation_linux.hpp"\n'},
             'src/main.cpp:1: main.cpp reaches into platform/linux/'),
            ("per-OS folder elsewhere", {"tun/linux/t.cpp": "int x;\n"},
             'src/tun/linux/t.cpp: per-OS code outside platform/'),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                found = self.problems(files)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found[0])

    def test_allowed_and_unknown_edges_pass(self):
        self.assertEqual(self.problems({
            "tunnel/a.cpp": '#include "platform/network.hpp"\n#include "relay_common/header.hpp"\n#include <vector>\n',
            "mitm/new.cpp": '#include "commands/x.hpp"\n',  # a folder no rule names yet
            "platform/network.cpp": '#include "platform/linux/network_linux.hpp"\n',
            "platform/linux/n.cpp": "int x;\n",
            "updater/u.cpp": '#include "local.hpp"\n// #include "commands/x.hpp" in a comment\n',
        }), [])

    def test_unreadable_rules_are_an_error(self):
        for rules in ["tunnel must-not-include", "@nogroup must-not-include tunnel", "tunnel may include x"]:
            with self.subTest(rules), self.assertRaises(ValueError):
                self.problems({}, rules)


if __name__ == "__main__":
    unittest.main()
