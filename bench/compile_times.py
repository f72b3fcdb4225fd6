#!/usr/bin/env python3
"""CPU seconds the compiler spends on each product source file, for finding the build's slow
translation units. Unlike .ninja_log's wall times this barely moves with the machine's load.

    python3 bench/compile_times.py BUILD_DIR [--jobs N] [--top N] [--all] [--only REGEX] [--json FILE]

Reads BUILD_DIR/compile_commands.json, compiles every file under src/ (tests and tools too with
--all) again into a scratch folder with ccache bypassed, and prints the slowest files with their
user + system CPU seconds and line counts.
"""
import argparse
import json
import re
import os
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def command_of(entry, out_path):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            out += ["-o", out_path]
            continue
        if a in ("-MD", "-MMD"):
            continue
        if a == "-MF" or a == "-MT" or a == "-MQ":
            skip = True
            continue
        out.append(a)
    return out


def run_one(entry, scratch, index):
    out_path = os.path.join(scratch, f"{index}.o")
    args = command_of(entry, out_path)
    proc = subprocess.Popen(args, cwd=entry["directory"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    try:
        os.unlink(out_path)
    except FileNotFoundError:
        pass
    return entry["file"], usage.ru_utime + usage.ru_stime, proc.returncode, err


def source_root(build_dir):
    # The tree the build was configured from, which need not be this script's.
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return os.path.realpath(line.split("=", 1)[1].strip())
    sys.exit(f"{build_dir} is not a CMake build folder")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--top", type=int, default=12)
    ap.add_argument("--all", action="store_true", help="tests and tools too, not only src/")
    ap.add_argument("--json", help="write every file's seconds here")
    ap.add_argument("--only", help="a regular expression: only source paths (relative to the tree) that match it")
    a = ap.parse_args()
    with open(os.path.join(a.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    root = source_root(a.build_dir)
    src = os.path.join(root, "src") + os.sep
    chosen = [e for e in entries if a.all or os.path.realpath(e["file"]).startswith(src)]
    if a.only:
        pattern = re.compile(a.only)
        chosen = [e for e in chosen if pattern.search(os.path.relpath(os.path.realpath(e["file"]), root))]
    if not chosen:
        sys.exit(f"no source files of {src} in {a.build_dir}/compile_commands.json")
    started = time.time()
    with tempfile.TemporaryDirectory() as scratch, ThreadPoolExecutor(a.jobs) as pool:
        results = list(pool.map(lambda ie: run_one(ie[1], scratch, ie[0]), enumerate(chosen)))
    failed = [r for r in results if r[2] != 0]
    for name, _, rc, err in failed:
        print(f"FAILED ({rc}) {name}\n{err[:2000]}", file=sys.stderr)
    results.sort(key=lambda r: -r[1])
    total = sum(r[1] for r in results)
    try:
        load = open("/proc/loadavg").read().split()[0]
    except OSError:
        load = "?"
    print(f"{len(results)} files, {total:.0f} CPU s in all, {time.time() - started:.0f} s wall at -j{a.jobs}, load {load}")
    print(f"{'CPU s':>7}  {'lines':>6}  file")
    for name, secs, _, _ in results[: a.top]:
        with open(name, errors="replace") as f:
            lines = sum(1 for _ in f)
        print(f"{secs:7.1f}  {lines:6d}  {os.path.relpath(os.path.realpath(name), root)}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({os.path.relpath(os.path.realpath(n), root): s for n, s, _, _ in results}, f, indent=1)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
