#!/usr/bin/env python3
"""Start of the guardian process as the application starts it: the program the application
finds (BUILD/corvane-guardian, else the application BUILD/corvane itself started again) spawned
with the read end of a pipe on descriptor 3, timed from the spawn until it waits on that pipe
(its kernel wait channel is the pipe's read), then its resident memory there; the pipe is then
closed and the process ends without restoring (it was never armed). RUNS starts per build,
alternating between the builds in one run; median and range, with the load average.

Usage: python3 bench/web/guardian_start.py BUILD [BUILD ...]   (RUNS=20 by default)
"""
import os
import statistics
import sys
import time


def program(build):
    own = os.path.join(build, "corvane-guardian")
    return own if os.access(own, os.X_OK) else os.path.join(build, "corvane")


def one_start(path):
    r, w = os.pipe()
    started = time.perf_counter()
    pid = os.posix_spawn(path, ["corvane-guard", "--corvane-guardian"], dict(os.environ),
                         file_actions=[(os.POSIX_SPAWN_DUP2, r, 3)])
    os.close(r)
    waiting = None
    while time.perf_counter() - started < 30:
        try:
            with open(f"/proc/{pid}/wchan") as f:
                if f.read().endswith("pipe_read"):
                    waiting = time.perf_counter()
                    break
        except OSError:
            break
        time.sleep(0.0002)
    rss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    except (OSError, StopIteration):
        pass
    os.close(w)
    os.waitpid(pid, 0)
    if waiting is None:
        raise SystemExit(f"{path}: never waited on its pipe")
    return (waiting - started) * 1000, rss


def main():
    builds = sys.argv[1:]
    if not builds:
        raise SystemExit(__doc__)
    runs = int(os.environ.get("RUNS", "20"))
    load0 = open("/proc/loadavg").read().split()[:3]
    seen = {b: [] for b in builds}
    for _ in range(runs):
        for b in builds:
            seen[b].append(one_start(program(b)))
    load1 = open("/proc/loadavg").read().split()[:3]
    for b in builds:
        ms = [m for m, _ in seen[b]]
        kib = [k for _, k in seen[b]]
        print(f"{b}: {os.path.basename(program(b))}: start median {statistics.median(ms):.1f} ms "
              f"(range {min(ms):.1f}-{max(ms):.1f}, {runs} starts), resident {statistics.median(kib) / 1024:.1f} MiB")
    print(f"load average {' '.join(load0)} -> {' '.join(load1)}")


main()
