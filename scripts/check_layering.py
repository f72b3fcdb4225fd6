#!/usr/bin/env python3
"""Checks the #include lines of src/ against src/layering.rules (see that file for the format).

Besides the rules' forbidden edges it reports every include cycle between folders (once, as a
path, with one include for each step) and every folder the rules do not name, so a new folder
cannot slip under the layering unplaced, and every system header that only one OS has (named in
the rules) included outside that OS's backend folder. Prints one line per problem and exits 1
when there is any; exits 2 when the rules file itself cannot be read as rules."""
import fnmatch
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp"}
OS_FOLDERS = ("linux", "macos")
CYCLE_LIMIT = 50  # past this many, the listing is noise: the tree needs untangling first


def folder_of(rel: pathlib.PurePosixPath) -> str:
    return rel.parts[0] if len(rel.parts) > 1 else rel.name


def node_of(parts, per_os, named) -> str:
    """The layering node of a path under src/: its first folder, or a sub-folder that the rules
    name on its own ("platform/base", a piece under the rest of its folder), whose per-OS code sits
    in the matching sub-folder of each backend ("platform/linux/base/")."""
    if len(parts) > 2 and f"{parts[0]}/{parts[1]}" in named:
        return f"{parts[0]}/{parts[1]}"
    if len(parts) > 3 and parts[0] in per_os and parts[1] in OS_FOLDERS and f"{parts[0]}/{parts[2]}" in named:
        return f"{parts[0]}/{parts[2]}"
    return parts[0] if len(parts) > 1 else parts[-1]


def parse_rules(text: str):
    """Returns (denials, per-OS folders, every folder or file name the rules mention, and the
    system headers confined to a folder as (folder, patterns))."""
    groups, denials, per_os, named, confined = {}, [], [], set(), []

    def expand(names, lineno):
        out = set()
        for name in names:
            if name.startswith("@"):
                if name[1:] not in groups:
                    raise ValueError(f"line {lineno}: unknown group {name}")
                out |= groups[name[1:]]
            else:
                out.add(name)
        named.update(out)
        return out

    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "group" and len(words) >= 3 and words[2] == "=":
            groups[words[1]] = set(words[3:])
            named.update(words[3:])
        elif "must-not-include" in words:
            at = words.index("must-not-include")
            if at == 0 or at == len(words) - 1:
                raise ValueError(f"line {lineno}: a rule needs folders on both sides")
            denials.append((expand(words[:at], lineno), expand(words[at + 1:], lineno), lineno))
        elif words[0] == "per-os-code-only-in" and len(words) == 2:
            per_os.append(words[1])
            named.add(words[1])
        elif words[0] == "system-headers-only-in" and len(words) >= 3:
            confined.append((words[1], words[2:]))
        else:
            raise ValueError(f"line {lineno}: cannot read {raw.strip()!r}")
    return denials, per_os, named, confined


def cycles(edges, limit=CYCLE_LIMIT):
    """Elementary cycles of the graph {node: {successor: witness}}, each once, as a list of nodes
    that starts at its smallest node, at most `limit` of them. A cycle is looked for from its
    smallest node only, through the nodes above it, which is what makes each one come out a
    single time; the walk enters only nodes that can lead back to the start, so a tangled tree
    costs time in proportion to the cycles it prints rather than to every path through it."""
    found = []
    for start in sorted(edges):
        back = {start}  # the nodes above start from which start can be reached
        frontier = [start]
        while frontier:
            node = frontier.pop()
            for prev, succ in edges.items():
                if node in succ and prev > start and prev not in back:
                    back.add(prev)
                    frontier.append(prev)
        path, on_path = [start], {start}

        def walk(node):
            for nxt in sorted(edges.get(node, ())):
                if len(found) == limit:
                    return
                if nxt == start:
                    found.append(list(path))
                elif nxt in back and nxt not in on_path:
                    path.append(nxt)
                    on_path.add(nxt)
                    walk(nxt)
                    on_path.discard(path.pop())

        walk(start)
    return found


def check(src: pathlib.Path, rules_text: str):
    denials, per_os, named, confined = parse_rules(rules_text)
    problems = []
    # Where one folder includes another: the first include seen stands for the edge in a cycle.
    edges = {}
    for entry in sorted(src.iterdir()):
        if (entry.is_dir() or entry.suffix in SOURCE_SUFFIXES) and entry.name not in named:
            slash = "/" if entry.is_dir() else ""
            problems.append(f"src/{entry.name}{slash}: no rule or group of src/layering.rules names it; "
                            "add it where it belongs")
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        if len(rel.parts) > 2 and any(p in OS_FOLDERS for p in rel.parts[1:-1]) and rel.parts[0] not in per_os:
            problems.append(f"src/{rel}: per-OS code outside {', '.join(per_os) or 'platform'}/")
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        frm = node_of(rel.parts, per_os, named)
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                system = SYSTEM_INCLUDE.match(line)
                for home, patterns in confined if system else ():
                    if any(fnmatch.fnmatchcase(system.group(1), p) for p in patterns) and \
                            not rel.as_posix().startswith(home.rstrip("/") + "/"):
                        problems.append(f"src/{rel}:{lineno}: <{system.group(1)}> belongs to {home}/ alone; "
                                        "reach it through a platform interface")
                continue
            inc = pathlib.PurePosixPath(m.group(1))
            if len(inc.parts) < 2:
                continue  # a header beside the file
            to = node_of(inc.parts, per_os, named)
            if to == frm:
                continue
            where = f"src/{rel}:{lineno}"
            edges.setdefault(frm, {}).setdefault(to, f'{where} includes "{inc}"')
            for froms, tos, rule_line in denials:
                if frm in froms and to in tos:
                    problems.append(f"{where}: {frm} must not include {to}/ (\"{inc}\", rule at line {rule_line})")
            if len(inc.parts) > 2 and inc.parts[1] in OS_FOLDERS and inc.parts[0] in per_os and \
                    rel.parts[0] != inc.parts[0]:
                problems.append(f"{where}: {frm} reaches into {inc.parts[0]}/{inc.parts[1]}/ (\"{inc}\"); "
                                f"use the platform-neutral header")
    found = cycles(edges)
    for cycle in found:
        steps = list(zip(cycle, cycle[1:] + cycle[:1]))
        problems.append(f"cycle: {' -> '.join(cycle + cycle[:1])} "
                        f"({'; '.join(edges[a][b] for a, b in steps)})")
    if len(found) == CYCLE_LIMIT:
        problems.append(f"cycle: the first {CYCLE_LIMIT} are listed; there may be more")
    return problems


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    try:
        problems = check(src, (src / "layering.rules").read_text())
    except (OSError, ValueError) as e:
        print(f"src/layering.rules: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the layering of src/ (src/layering.rules)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
