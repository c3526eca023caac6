#!/usr/bin/env python3
"""List the product functions that are longer than N lines, longest first.

    python3 tools/funclen.py            # functions over 60 lines
    python3 tools/funclen.py -n 40      # over 40 lines
    python3 tools/funclen.py --all      # every function, with its length
    python3 tools/funclen.py cmd/server # only below these folders

Product code is C++ (.cpp .cc .h .hpp .mm) below cmd/, internal/ and tools/,
without *_test.cpp, without anything below a tests/ or bench/ folder and
without node_modules. A row is `LENGTH  FILE:LINE  NAME`, LENGTH counting from
the line of the function's name to the line of its closing brace.

How it reads: comments, string and character literals (raw strings too) and
preprocessor lines are blanked, then braces are matched. A `{` at namespace or
class level whose text since the last `;`, `{` or `}` has a parameter list is a
function; everything up to its matching `}` (lambdas, local classes) belongs
to it. Its limits, being a scanner and not a compiler:
- A lambda or initializer at namespace level (`auto f = [] { ... };`) is not
  counted as a function; nor is a function whose body is made by a macro.
- Braces that only balance across `#if` branches confuse it; so does a
  constructor's initializer list whose element is a braced template type
  (`v_(std::vector<int>{1})` is fine, `v_{std::vector<int>{}}` may not be).
- The name is the qualified word before the first top-level `(`; unusual
  declarations (a return type with a parenthesis in it) may be named wrongly.
"""
import argparse
import os
import re
import sys

EXTS = (".cpp", ".cc", ".h", ".hpp", ".mm")
ROOTS = ("cmd", "internal", "tools")
SKIP_DIRS = {"tests", "bench", "node_modules", ".git"}
# Words that may stand between a parameter list (or an initializer) and the body.
TRAILERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "try"}


def blank(src):
    """Blank comments, literals and preprocessor lines, keeping newlines."""
    out = []
    i, n = 0, len(src)
    line_start = True
    while i < n:
        c = src[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c == "R" and i + 1 < n and src[i + 1] == '"' and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = src.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", src[i + 2:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and src[i - 1].isalnum():
                # A digit separator (1'000'000).
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_level_paren(header):
    """Index of the first '(' at parenthesis and bracket depth 0, or -1."""
    depth = 0
    for k, ch in enumerate(header):
        if ch in "([" and depth == 0 and ch == "(":
            return k
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
    return -1


def strip_operators(header):
    return re.sub(r"\boperator\s*(\(\)|[^\s(]+)", "operator", header)


def outside_parens(header):
    out, depth = [], 0
    for ch in header:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def classify(header):
    """'namespace', 'class', 'function' or 'block' for the text before a '{'."""
    h = strip_operators(" ".join(header.split()))
    flat = outside_parens(h)
    if re.match(r"^(inline\s+)?namespace\b", h) or re.match(r'^extern\s*""', h):
        return "namespace"
    if "=" in flat or flat.strip().endswith(","):
        return "block"
    if re.search(r"\b(class|struct|union|enum)\b", flat) and "(" not in h.split(":")[0]:
        return "class"
    if top_level_paren(h) >= 0:
        return "function"
    return "block"


def name_of(header):
    h = strip_operators(header)
    k = top_level_paren(h)
    m = re.search(r"([~\w:<>,\s]*?)\s*$", h[:k])
    words = re.findall(r"[~\w]+(?:\s*(?:<[^<>()]*>)?\s*::\s*~?\w+)*", h[:k])
    return " ".join(words[-1].split()) if words else (m.group(1).strip() if m else "?")


def in_init_list(header):
    """True when the header is a constructor's `) : member(...)` list so far."""
    flat = outside_parens(strip_operators(header))
    return re.search(r"(?<!:):(?!:)", flat) is not None and top_level_paren(header) >= 0


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        src = blank(f.read())
    found = []
    # Scope stack: kinds of the open braces at namespace/class level.
    stack = []
    header_start = 0
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if c in ";}":
            if c == "}" and stack:
                stack.pop()
            header_start = i + 1
        elif c == "{":
            header = src[header_start:i]
            kind = classify(header)
            if kind == "function" and in_init_list(header):
                before = header.rstrip()
                word = re.search(r"(\w+)$", before)
                if word and word.group(1) not in TRAILERS or before.endswith(">"):
                    # `member{...}` inside an initializer list: skip it.
                    i = match(src, i) + 1
                    continue
            if kind in ("namespace", "class"):
                stack.append(kind)
                header_start = i + 1
            else:
                end = match(src, i)
                if kind == "function":
                    k = top_level_paren(header)
                    name = name_of(header)
                    name_at = header_start + (header.rfind(name.split("::")[-1].split()[-1], 0, k) if k >= 0 else 0)
                    first = src.count("\n", 0, max(name_at, header_start)) + 1
                    last = src.count("\n", 0, end) + 1
                    found.append((last - first + 1, path, first, name))
                i = end + 1
                header_start = i
                continue
        i += 1
    return found


def match(src, i):
    depth = 0
    for j in range(i, len(src)):
        if src[j] == "{":
            depth += 1
        elif src[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(src) - 1


def product_files(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for fn in sorted(filenames):
                if fn.endswith(EXTS) and not fn.endswith("_test.cpp"):
                    yield os.path.join(dirpath, fn)


def main():
    ap = argparse.ArgumentParser(description="List product functions longer than N lines.")
    ap.add_argument("-n", type=int, default=60, help="list functions longer than this (default 60)")
    ap.add_argument("--all", action="store_true", help="list every function")
    ap.add_argument("paths", nargs="*", help="folders or files (default: cmd internal tools)")
    args = ap.parse_args()
    roots = args.paths or [r for r in ROOTS if os.path.isdir(r)]
    rows = []
    for path in product_files(roots):
        rows.extend(functions(path))
    rows = [r for r in rows if args.all or r[0] > args.n]
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    for length, path, line, name in rows:
        print(f"{length:5d}  {path}:{line}  {name}")
    if not args.all:
        print(f"{len(rows)} function(s) over {args.n} lines", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
