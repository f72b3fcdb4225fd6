#!/usr/bin/env python3
"""Checks that the names README.md and docs/*.md put in backticks are names the tree has.

What a backticked text (outside fenced blocks, which hold commands and layouts) must match:

- A path into the repository (its first folder is one of the tree's own: `src/…`, `tests/…`,
  `bench/…`, …) names a file or folder that exists. `*`, `{a,b}` and `<placeholder>` are globs
  and must match at least one. The same holds for such a path inside a command line
  (`bash bench/proxy_compare.sh build`).
- Any other path (`platform/files.hpp`, `adblock/crash_guard.hpp`) or file name
  (`loop_threads.cpp`, `whitelist.json`) names a file under the root, under an include root
  (`src/`, `web/src/`) or anywhere in the tree by its name, or is a name the code itself writes
  (the text, or its last part, appears in the sources).
- An identifier: snake_case, CamelCase, camelCase or an upper-case constant with an
  underscore, alone, qualified (`http::FailureDetail`, `Type.member`), called (`run()`), or
  with template arguments (`Watch<State>`), appears as a word in the sources. A qualified name
  appears as written, or its member appears outside comments in a file that defines the owner
  (`class`, `struct`, `enum`, `namespace`, `interface`, `type`). Names in `std::` are the
  standard library's.
- An environment variable set (`PARTS=stream`, also at the head of a command) or read
  (`$XDG_DATA_HOME/corvane`) is a word of the sources.
- A kebab-case or dotted name (`force-logout`, `org.gnome.system.proxy`) appears in the sources;
  a dotted one may instead have its last part in a file that names the rest (a D-Bus interface
  and its method).

Left alone: texts with spaces other than the paths in them (commands, sentences), options
(`-x`), numbers, absolute and home paths (`/etc/…`, `~/…`, `$HOME/…`: the machine's, not the
tree's), URLs, paths the .gitignore files name (build products), filter syntax, lower-case
single words (English as often as a name) and upper-case words without an underscore.

The sources: every file under the tree's own folders and its top-level build files, except the
documents checked, this checker, its test and its list of names from outside the tree
(scripts/docs-outside-names.txt: external programs, system calls, other libraries' names).

Prints one line per stale name ("file:line: `name`: why") and exits 1 when there is any."""
import fnmatch
import pathlib
import re
import sys

TREE_FOLDERS = ("src", "tools", "tests", "scripts", "bench", "fuzz", "packaging", "cmake", "web",
                "docs", ".ci")
TOP_FILES = ("CMakeLists.txt", "Makefile", "README.md", ".gitignore")
INCLUDE_ROOTS = ("", "src", "web/src")
SKIP_DIRS = {"node_modules", "dist", "__pycache__", ".git"}
OUTSIDE_LIST = "scripts/docs-outside-names.txt"
SELF = ("scripts/check_docs.py", OUTSIDE_LIST, "tests/docs/check_docs_test.py")
EXTENSIONS = {"cpp", "hpp", "h", "c", "py", "sh", "mjs", "js", "ts", "tsx", "md", "json", "txt",
              "cmake", "in", "supp", "rules", "nft", "dict", "css", "html", "pem", "db", "log",
              "png", "deb", "dmg", "conf", "sock", "cache", "desktop", "policy"}
CODE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".ts", ".tsx", ".mjs", ".js"}

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
QUALIFIED = re.compile(rf"{IDENT}(?:::{IDENT})*")
MEMBER = re.compile(rf"([A-Z][A-Za-z0-9_]*)\.({IDENT})")
KEBAB = re.compile(r"[a-z][a-z0-9]*(?:-[a-z0-9]+)+")
DOTTED = re.compile(r"[a-z][a-z0-9_]*(?:\.[A-Za-z][A-Za-z0-9_]*){2,}")
PATH_CHARS = re.compile(r"[\w.*{},<>@+~$-]+(?:/[\w.*{},<>@+…-]*)*")
ENV_SET = re.compile(r"(?<![\w$])([A-Z][A-Z0-9_]*)=")
ENV_READ = re.compile(r"\$\{?([A-Z][A-Z0-9_]*)")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)")
DEFINITION = re.compile(rf"\b(class|struct|union|enum(?:\s+class)?|namespace|interface|type)"
                        rf"\s+(?:{IDENT}::)*({IDENT})\b")
C_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def checked_identifier(name):
    """Whether a single name is one this check looks for (see the module's text)."""
    if "_" in name.strip("_") and re.search(r"[A-Za-z]", name):
        return True  # snake_case and UPPER_CASE constants
    return bool(re.fullmatch(r"[A-Z][a-z0-9]+[A-Za-z0-9]*|[a-z]+[A-Z][A-Za-z0-9]*|[A-Z]+[a-z][A-Za-z0-9]*",
                             name))


def definition_body(code, m):
    """What a definition holds: a namespace's whole file (a namespace spans files), a type's
    braces (nothing for a declaration)."""
    if m.group(1) == "namespace":
        return code
    open_at = code.find("{", m.end())
    end_at = code.find(";", m.end())
    if open_at < 0 or 0 <= end_at < open_at and m.group(1) != "type":
        return ""
    depth = 0
    for i in range(open_at, len(code)):
        depth += {"{": 1, "}": -1}.get(code[i], 0)
        if depth == 0:
            return code[open_at:i + 1]
    return code[open_at:]


def braces(pattern):
    """`a.{hpp,cpp}` -> [`a.hpp`, `a.cpp`]."""
    m = re.search(r"\{([^{}]*,[^{}]*)\}", pattern)
    if not m:
        return [pattern]
    return [x for alt in m.group(1).split(",")
            for x in braces(pattern[:m.start()] + alt + pattern[m.end():])]


class Tree:
    def __init__(self, root, outside_names):
        self.root = root
        self.outside = outside_names
        self.ignored = self._ignore_patterns()
        self.files = []
        for top in TREE_FOLDERS:
            base = root / top
            if base.is_dir():
                for p in base.rglob("*"):
                    rel = p.relative_to(root)
                    if p.is_file() and not SKIP_DIRS.intersection(rel.parts) and not self.is_ignored(str(rel)):
                        self.files.append(p)
        self.files += [root / f for f in TOP_FILES if (root / f).is_file()]
        self.rel = sorted(str(p.relative_to(root)) for p in self.files)
        self.names = {p.name for p in self.files}
        self.texts = {}
        for p in self.files:
            if not self.documented(p) and not self.own(p):
                data = p.read_bytes()
                if b"\0" not in data[:8192]:  # text only: an image or a data file names nothing
                    self.texts[p] = data.decode(errors="replace")
        self.corpus = "\n".join(self.texts.values())
        self.words = set(re.findall(IDENT, self.corpus))
        self._owners = {}

    def documented(self, p):
        rel = p.relative_to(self.root)
        return str(rel) == "README.md" or (rel.parts[0] == "docs" and p.suffix == ".md")

    def own(self, p):
        rel = str(p.relative_to(self.root))
        return any(rel == s or rel.startswith(s + "/") for s in SELF)

    def _ignore_patterns(self):
        pats = []
        for gi in [self.root / ".gitignore"] + [self.root / t / ".gitignore" for t in TREE_FOLDERS]:
            if gi.is_file():
                base = str(gi.parent.relative_to(self.root))
                for line in gi.read_text().splitlines():
                    line = line.strip()
                    if line and not line.startswith("#"):
                        pat = line.strip("/")
                        anchored = line.startswith("/") or "/" in pat
                        if base != ".":
                            pat, anchored = base + "/" + pat, True
                        pats.append((pat, anchored))
        return pats

    def is_ignored(self, path):
        parts = path.strip("/").split("/")
        for pat, anchored in self.ignored:
            for i in range(1, len(parts) + 1):
                if fnmatch.fnmatch("/".join(parts[:i]), pat):
                    return True
                if not anchored and fnmatch.fnmatch(parts[i - 1], pat):
                    return True
        return False

    def exists(self, path, base=""):
        """Whether the glob `path` (under `base`) matches a file or folder of the tree."""
        for alt in braces(re.sub(r"<[^<>]*>|…", "*", path)):
            pat = str(pathlib.PurePosixPath(base, alt)).rstrip("/") if base else alt.rstrip("/")
            if "*" not in pat and (self.root / pat).exists():
                return True
            if "*" in pat and any(fnmatch.fnmatch(r, pat) or fnmatch.fnmatch(r, pat + "/*")
                                  for r in self.rel):
                return True
        return False

    def in_sources(self, text):
        """Whether `text` appears in the sources, not as part of a longer name."""
        at = self.corpus.find(text)
        while at >= 0:
            before = self.corpus[at - 1:at] if at else ""
            after = self.corpus[at + len(text):at + len(text) + 1]
            if not re.match(r"[\w-]", before) and not re.match(r"[\w-]", after):
                return True
            at = self.corpus.find(text, at + 1)
        return False

    def dotted_name(self, text):
        """A dotted name as written, or its last part in a file naming the rest (a D-Bus
        interface and its method: `ca.desrt.dconf.Writer.Change`)."""
        if self.in_sources(text):
            return True
        owner, last = text.rsplit(".", 1)
        return any(owner in t and re.search(rf"\b{re.escape(last)}\b", t) for t in self.texts.values())

    def has_member(self, owner, member):
        """Whether `member` appears outside comments in a file that defines `owner`."""
        if not self._owners:
            for p, t in self.texts.items():
                if p.suffix in CODE_SUFFIXES:
                    code = C_COMMENT.sub(" ", t)
                    for m in DEFINITION.finditer(code):
                        self._owners.setdefault(m.group(2), []).append(definition_body(code, m))
        return any(re.search(rf"\b{re.escape(member)}\b", t) for t in self._owners.get(owner, []))


def repo_path(word):
    first = word.split("/", 1)[0]
    return "/" in word and first in TREE_FOLDERS


def check_path(tree, text):
    if text.startswith(("/", "~", "$", "{", "<", "..")) or "://" in text or text in tree.outside:
        return None
    first = text.split("/", 1)[0]
    if re.fullmatch(r"[A-Z][A-Z0-9_]*", first) and "/" in text:
        return None  # a placeholder folder: OUT/, BUILD/
    if tree.is_ignored(text):
        return None  # a build product
    if repo_path(text):
        return None if tree.exists(text) else "no such file or folder in the tree"
    if any(tree.exists(text, base) for base in INCLUDE_ROOTS):
        return None
    last = text.rstrip("/").rsplit("/", 1)[-1]
    if "/" not in text.rstrip("/") and any(fnmatch.fnmatch(n, re.sub(r"\{.*\}", "*", last))
                                            for n in tree.names):
        return None
    if tree.in_sources(text) or (last and "*" not in last and tree.in_sources(last)):
        return None
    return "no such file in the tree, and the sources do not name it"


def check_identifier(tree, text):
    """None when fine or not an identifier this check looks at; else why it is stale."""
    name = re.sub(r"(?:\([^()]*\)|\{[^{}]*\})$", "", text)  # a call or a braced init at the end
    names = re.split(r"[<>,\s]+", name) if "<" in name else [name]
    for n in filter(None, names):
        if n.startswith("std::") or n in tree.outside:
            continue
        m = MEMBER.fullmatch(n)
        if m:
            owner, member = m.groups()
            if not (tree.in_sources(n) or tree.has_member(owner, member)):
                return f"no `{member}` in a definition of `{owner}`"
            continue
        if not QUALIFIED.fullmatch(n):
            continue
        parts = n.split("::")
        if len(parts) > 1:
            if not (tree.in_sources(n) or tree.has_member(parts[-2], parts[-1])):
                return f"no `{parts[-1]}` in a definition of `{parts[-2]}`"
            continue
        if checked_identifier(n) and n not in tree.words:
            return "not a word of the sources"
    return None


def check_environment(tree, text):
    """The variables a text sets (`PARTS=stream`) or reads (`$XDG_DATA_HOME/x`) that the
    sources never name."""
    names = ENV_SET.findall(text) + ENV_READ.findall(text)
    return [(n, "an environment variable the sources do not name") for n in names
            if n not in tree.words and n not in tree.outside]


def check_token(tree, text):
    text = text.strip()
    if not text or text in tree.outside or text.startswith("-"):
        return []
    env = check_environment(tree, text)
    if re.search(r"\s", text):
        # a command or a sentence: only the repository paths and the variables in it
        out = env
        for word in text.split():
            word = word.strip("'\"(),;")
            if repo_path(word) and PATH_CHARS.fullmatch(word) and not tree.is_ignored(word):
                if not tree.exists(word):
                    out.append((word, "no such file or folder in the tree"))
        return out
    if env or ENV_SET.match(text):
        return env
    if re.fullmatch(r"[\d.,:%xX]+", text):
        return []
    path_like = "/" in text or re.search(r"\.(?:\*|\{[^}]*\}|(" + "|".join(EXTENSIONS) + r"))$", text)
    if path_like and not re.search(r"[()|^#$@=\\]", text) and PATH_CHARS.fullmatch(text):
        why = check_path(tree, text)
        return [(text, why)] if why else []
    if KEBAB.fullmatch(text):
        return [] if tree.in_sources(text) else [(text, "not a name the sources use")]
    if DOTTED.fullmatch(text):
        return [] if tree.dotted_name(text) else [(text, "not a name the sources use")]
    why = check_identifier(tree, text)
    return [(text, why)] if why else []


def backticked(text):
    """(line, token) for each inline code span outside fenced blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            for m in INLINE.finditer(line):
                yield number, m.group(2)


def outside_names(root):
    path = root / OUTSIDE_LIST
    if not path.is_file():
        return set()
    return {line.split("#", 1)[0].strip() for line in path.read_text().splitlines()} - {""}


def documents(root):
    return [p for p in [root / "README.md"] + sorted((root / "docs").glob("*.md")) if p.is_file()]


def findings(root):
    tree = Tree(root, outside_names(root))
    out = []
    for doc in documents(root):
        for line, token in backticked(doc.read_text(errors="replace")):
            for name, why in check_token(tree, token):
                out.append(f"{doc.relative_to(root)}:{line}: `{name}`: {why}")
    return out


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    out = findings(root)
    for line in out:
        print(line)
    if out:
        print(f"{len(out)} backticked name(s) in the docs that the tree does not have; mend the "
              f"doc, or list a name from outside the tree in {OUTSIDE_LIST}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
