#!/usr/bin/env python3
"""The include checker on small source trees: what it reports and what it lets through."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_layering  # noqa: E402

RULES = """
group services = tunnel updater
group front = app commands desktop main.cpp
@services must-not-include commands desktop
wireguard must-not-include @services
runtime platform tun must-not-include @services @front
platform/base must-not-include runtime platform tun
per-os-code-only-in platform
system-headers-only-in platform/linux linux/* sys/eventfd.h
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

    def assert_problems_start(self, cases):
        """Each case (name, files, expected) reports one problem per expected start, in order."""
        for name, files, expected in cases:
            with self.subTest(name):
                found = self.problems(files)
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(found, expected):
                    self.assertTrue(line.startswith(start), line)

    def test_each_rule_is_reported_with_its_place(self):
        cases = [
            ("service includes a command", {"tunnel/a.cpp": '#include "commands/dispatcher.hpp"\n'},
             'src/tunnel/a.cpp:1: tunnel must not include commands/'),
            ("subfolder counts as its folder", {"tunnel/bonding/b.cpp": '\n#include "desktop/x.hpp"\n'},
             'src/tunnel/bonding/b.cpp:2: tunnel must not include desktop/'),
            ("engine includes a service", {"wireguard/w.hpp": '#  include "updater/updater.hpp"\n'},
             'src/wireguard/w.hpp:1: wireguard must not include updater/'),
            ("lower layer includes the front", {"runtime/r.hpp": '\n#include "desktop/d.hpp"\n'},
             'src/runtime/r.hpp:2: runtime must not include desktop/'),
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

    def test_linux_only_headers_outside_the_linux_backend(self):
        cases = [
            ("a library", {"tun/t.cpp": "#include <fcntl.h>\n#include <linux/if_tun.h>\n"},
             ["src/tun/t.cpp:2: <linux/if_tun.h> belongs to platform/linux/ alone"]),
            ("the platform's neutral top", {"platform/guardian.cpp": "#  include <sys/eventfd.h>\n"},
             ["src/platform/guardian.cpp:1: <sys/eventfd.h> belongs to platform/linux/ alone"]),
            ("the macOS backend", {"platform/macos/m.cpp": "#include <linux/netlink.h>\n"},
             ["src/platform/macos/m.cpp:1: <linux/netlink.h> belongs to platform/linux/ alone"]),
            ("a folder named like the backend", {"tunnel/platform/linux/x.cpp": "#include <linux/if.h>\n"},
             ["src/tunnel/platform/linux/x.cpp: per-OS code outside platform/",
              "src/tunnel/platform/linux/x.cpp:1: <linux/if.h> belongs to platform/linux/ alone"]),
            ("the Linux backend and its sub-folders", {
                "platform/linux/tun_linux.cpp": "#include <linux/if_tun.h>\n",
                "platform/linux/base/d.cpp": "#include <sys/eventfd.h>\n",
            }, []),
            ("headers every system has", {"tunnel/u.cpp": "#include <sys/socket.h>\n#include <linuxish.h>\n"}, []),
        ]
        self.assert_problems_start(cases)

    def test_a_named_sub_folder_is_a_layer_of_its_own(self):
        cases = [
            ("under the folder's other layer", {
                "runtime/r.cpp": '#include "platform/base/descriptors.hpp"\n',
                "platform/p.cpp": '#include "runtime/r.hpp"\n#include "platform/base/descriptors.hpp"\n',
                "platform/linux/base/d.cpp": '#include "platform/base/descriptors.hpp"\n',
            }, []),
            ("its backend reaching up", {"platform/linux/base/d.cpp": '#include "runtime/r.hpp"\n'},
             ["src/platform/linux/base/d.cpp:1: platform/base must not include runtime/"]),
            ("its neutral header reaching into the rest", {"platform/base/d.hpp": '#include "platform/file_system.hpp"\n'},
             ["src/platform/base/d.hpp:1: platform/base must not include platform/"]),
            ("the rest still one layer", {
                "runtime/r.cpp": '#include "platform/p.hpp"\n',
                "platform/linux/p.cpp": '#include "runtime/r.hpp"\n',
            }, ["cycle: platform -> runtime -> platform"]),
        ]
        self.assert_problems_start(cases)

    def test_cycles_are_reported_once_each_as_a_path(self):
        runtime_platform = {
            "runtime/runtime.hpp": '#include "platform/process.hpp"\n',
            "platform/process.hpp": "int p;\n",
            "platform/linux/process_linux.cpp": '#include <cstdio>\n#include "runtime/runtime.hpp"\n',
            "runtime/runtime.cpp": '#include "platform/process.hpp"\n',  # a second include of the same edge
        }
        cases = [
            ("two folders, one edge from a backend subfolder", runtime_platform,
             ["cycle: platform -> runtime -> platform (src/platform/linux/process_linux.cpp:2 includes "
              '"runtime/runtime.hpp"; src/runtime/runtime.cpp:1 includes "platform/process.hpp")']),
            ("three folders", {
                "runtime/r.cpp": '#include "tun/t.hpp"\n',
                "tun/t.hpp": '#include "platform/p.hpp"\n',
                "platform/p.hpp": '#include "runtime/r.hpp"\n',
            }, ["cycle: platform -> runtime -> tun -> platform"]),
            ("two cycles through one folder", {
                "commands/c.cpp": '#include "desktop/d.hpp"\n#include "app/a.hpp"\n',
                "desktop/d.hpp": '#include "commands/c.hpp"\n',
                "app/a.hpp": '#include "commands/c.hpp"\n',
            }, ["cycle: app -> commands -> app", "cycle: commands -> desktop -> commands"]),
        ]
        self.assert_problems_start(cases)

    def test_every_cycle_of_a_tangle_once_up_to_the_limit(self):
        # Four folders each including the other three hold 6 + 8 + 6 elementary cycles.
        names = "abcd"
        tangle = {a: {b: f"{a}->{b}" for b in names if b != a} for a in names}
        found = check_layering.cycles(tangle)
        self.assertEqual(len(found), 20)
        self.assertEqual(len({tuple(c) for c in found}), 20)
        self.assertTrue(all(c[0] == min(c) for c in found), found)
        self.assertEqual(len(check_layering.cycles(tangle, limit=7)), 7)

    def test_a_folder_no_rule_names_fails(self):
        cases = [
            ("folder", {"mitm/new.cpp": '#include "runtime/r.hpp"\n', "runtime/r.hpp": ""}, "src/mitm/"),
            ("folder without sources", {"context/CMakeLists.txt": ""}, "src/context/"),
            ("source file directly in src/", {"lib.hpp": "int f();\n"}, "src/lib.hpp"),
        ]
        for name, files, where in cases:
            with self.subTest(name):
                found = self.problems(files)
                self.assertEqual(found, [f"{where}: no rule or group of src/layering.rules names it; "
                                         "add it where it belongs"], found)

    def test_allowed_edges_pass(self):
        self.assertEqual(self.problems({
            "tunnel/a.cpp": '#include "platform/network.hpp"\n#include "wireguard/w.hpp"\n#include <vector>\n',
            "commands/c.cpp": '#include "tunnel/a.hpp"\n#include "corvane/version.hpp"\n',  # generated, outside src/
            "platform/network.cpp": '#include "platform/linux/network_linux.hpp"\n',
            "platform/linux/n.cpp": '#include "runtime/r.hpp"\n',
            "updater/u.cpp": '#include "local.hpp"\n// #include "commands/x.hpp" in a comment\n',
            "updater/README.md": '#include "commands/x.hpp"\n',  # not a source file
            "layering.rules": "",
        }), [])

    def test_unreadable_rules_are_an_error(self):
        for rules in ["tunnel must-not-include", "@nogroup must-not-include tunnel", "tunnel may include x"]:
            with self.subTest(rules), self.assertRaises(ValueError):
                self.problems({}, rules)


class CheckLayeringProgram(unittest.TestCase):
    """The script as `make test` runs it, on a checkout: its exit status is what fails the build."""
    SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layering.py"

    def run_on(self, files, rules=RULES):
        d, root = tree({"src/layering.rules": rules, **{f"src/{k}": v for k, v in files.items()}})
        with d:
            return subprocess.run([sys.executable, str(self.SCRIPT), str(root)], capture_output=True, text=True)

    def test_exit_status_and_report(self):
        cases = [
            ("a cycle between two folders", {
                "runtime/r.hpp": '#include "platform/p.hpp"\n',
                "platform/p.cpp": '#include "runtime/r.hpp"\n',
            }, 1, "cycle: platform -> runtime -> platform"),
            ("an include across a forbidden edge", {
                "tunnel/t.cpp": '#include "commands/c.hpp"\n',
            }, 1, "src/tunnel/t.cpp:1: tunnel must not include commands/"),
            ("a Linux header outside the Linux backend", {
                "tun/tun_device.cpp": '#include "runtime/r.hpp"\n#include <linux/if_tun.h>\n',
            }, 1, "src/tun/tun_device.cpp:2: <linux/if_tun.h> belongs to platform/linux/ alone"),
            ("allowed includes only", {
                "commands/c.cpp": '#include "tunnel/t.hpp"\n',
                "tunnel/t.cpp": '#include "runtime/r.hpp"\n',
            }, 0, ""),
            ("rules that do not read", {}, 2, ""),
        ]
        for name, files, status, first_line in cases:
            with self.subTest(name):
                rules = "tunnel may include x\n" if status == 2 else RULES
                done = self.run_on(files, rules)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if status == 1:
                    self.assertTrue(done.stdout.startswith(first_line), done.stdout)
                else:
                    self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
