#!/usr/bin/env python3
"""Moves the files of internal/platform into its packages and rewrites the includes.

    python3 tools/split_platform.py [STEM=PACKAGE ...]

Run from the top of the checkout. Each C++ file directly in internal/platform/ (stem.h,
stem.cpp, stem_test.cpp) moves with `git mv` into internal/platform/<package>/ by the table
below; an extra STEM=PACKAGE argument places a file the table does not know (or overrides it).
Then, in every C++ file git knows (tracked, or untracked and not ignored),
`#include "internal/platform/<stem>.h"` becomes `#include "internal/platform/<package>/<stem>.h"`
for every header found in a package folder, and each package folder gets its CMakeLists.txt:
a library kelvra_platform_<package> of its .cpp files, linked to the packages its files
include, and a test kelvra_platform_<package>_test of its *_test.cpp files.
internal/platform/CMakeLists.txt adds the folders and keeps kelvra_platform as the set of all
of them, so that a program may still link the whole platform layer.

It can be run again at any time: files already in a package stay where they are, includes
already rewritten are left alone, and the CMake files are written anew from what the folders
hold. A file it cannot place stops it before anything is moved.
"""
import os
import re
import subprocess
import sys

ROOT = "internal/platform"

# package -> (the stems it holds, what it is, libraries from outside it needs)
PACKAGES = {
    "error": (["error"], "Error values: Result<T>, Status, Error with its kind", ["fmt::fmt"]),
    "text": (["text", "locale", "tabwriter"],
             "Texts in the programs' defined forms: quoting, durations, numbers, columns; the locales",
             ["fmt::fmt"]),
    "encoding": (["encoding"], "Base64 and SHA-256", ["OpenSSL::Crypto"]),
    "json": (["json"], "JSON binding for record structs and documents", ["nlohmann_json::nlohmann_json"]),
    "flags": (["flags"], "The flag parser and its usage listing", []),
    "log": (["log", "slog"], "The standard logger and the panel's structured logger", ["fmt::fmt"]),
    "files": (["files"], "Files, folders and per-user locations", []),
    "process": (["process", "processes", "pidfile", "lines", "child"],
                "Child processes, signals, PID files and the lines of a child's output",
                ["fmt::fmt", "Threads::Threads"]),
    "memory": (["memory"], "Free memory and usable cores of the machine", []),
    "tasks": (["tasks"], "Task groups: threads that belong to one owner", ["Threads::Threads"]),
}

CPP = (".h", ".hpp", ".cpp", ".cc", ".mm")
INCLUDE = re.compile(r'(#\s*include\s*")internal/platform/([A-Za-z0-9_]+)\.h(")')
PLATFORM_INCLUDE = re.compile(r'#\s*include\s*"internal/platform/([A-Za-z0-9_]+)/[A-Za-z0-9_]+\.h"')


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout


def stem_of(name):
    base = os.path.splitext(name)[0]
    return base[: -len("_test")] if base.endswith("_test") else base


def package_table(extra):
    table = {stem: pkg for pkg, (stems, _, _) in PACKAGES.items() for stem in stems}
    for arg in extra:
        stem, sep, pkg = arg.partition("=")
        if not sep or pkg not in PACKAGES:
            sys.exit(f"split_platform: {arg!r}: want STEM=PACKAGE with PACKAGE one of {', '.join(PACKAGES)}")
        table[stem] = pkg
    return table


def move_files(table):
    loose = sorted(f for f in os.listdir(ROOT) if os.path.isfile(os.path.join(ROOT, f)) and f.endswith(CPP))
    unknown = sorted({stem_of(f) for f in loose if stem_of(f) not in table})
    if unknown:
        sys.exit("split_platform: no package for " + ", ".join(unknown) +
                 "; name one with STEM=PACKAGE (packages: " + ", ".join(PACKAGES) + ")")
    for f in loose:
        pkg = table[stem_of(f)]
        os.makedirs(os.path.join(ROOT, pkg), exist_ok=True)
        src, dst = os.path.join(ROOT, f), os.path.join(ROOT, pkg, f)
        tracked = git("ls-files", "--", src).strip()
        if tracked:
            git("mv", src, dst)
        else:
            os.rename(src, dst)
        print(f"moved {src} -> {dst}")


def headers_by_stem():
    found = {}
    for pkg in PACKAGES:
        folder = os.path.join(ROOT, pkg)
        if not os.path.isdir(folder):
            continue
        for f in os.listdir(folder):
            if f.endswith(".h"):
                found[f[:-2]] = pkg
    return found


def rewrite_includes(headers):
    files = git("ls-files", "-co", "--exclude-standard").splitlines()
    changed = 0
    for path in files:
        if not path.endswith(CPP) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()

        def repl(m):
            pkg = headers.get(m.group(2))
            return f"{m.group(1)}internal/platform/{pkg}/{m.group(2)}.h{m.group(3)}" if pkg else m.group(0)

        new = INCLUDE.sub(repl, text)
        if new != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
            changed += 1
    print(f"includes rewritten in {changed} file(s)")


def package_deps(pkg, names):
    deps = set()
    for name in names:
        with open(os.path.join(ROOT, pkg, name), encoding="utf-8") as f:
            deps.update(PLATFORM_INCLUDE.findall(f.read()))
    deps.discard(pkg)
    return sorted(deps)


def write_cmake():
    present = [p for p in PACKAGES if os.path.isdir(os.path.join(ROOT, p))]
    for pkg in present:
        names = sorted(os.listdir(os.path.join(ROOT, pkg)))
        sources = [n for n in names if n.endswith((".cpp", ".cc", ".mm")) and not os.path.splitext(n)[0].endswith("_test")]
        tests = [n for n in names if os.path.splitext(n)[0].endswith("_test")]
        headers = [n for n in names if n.endswith(CPP) and n not in tests]
        _, what, outside = PACKAGES[pkg]
        deps = [f"kelvra_platform_{d}" for d in package_deps(pkg, headers)] + outside
        lines = [f"# {what}."]
        if sources:
            lines.append(f"kelvra_library(platform_{pkg}\n  SOURCES {' '.join(sources)}" +
                         (f"\n  DEPS {' '.join(deps)})" if deps else ")"))
        else:
            lines.append(f"add_library(kelvra_platform_{pkg} INTERFACE)")
            lines.append(f"target_include_directories(kelvra_platform_{pkg} INTERFACE ${{PROJECT_SOURCE_DIR}})")
            if deps:
                lines.append(f"target_link_libraries(kelvra_platform_{pkg} INTERFACE {' '.join(deps)})")
        if tests:
            test_deps = [f"kelvra_platform_{pkg}"] + [f"kelvra_platform_{d}" for d in package_deps(pkg, tests)]
            lines.append(f"kelvra_test(platform_{pkg}_test\n  SOURCES {' '.join(tests)}\n"
                         f"  DEPS {' '.join(dict.fromkeys(test_deps))})")
        with open(os.path.join(ROOT, pkg, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    top = ["# The platform layer, one package a folder (tools/split_platform.py places new files).",
           "# kelvra_platform is all of them, for a program that uses the whole layer."]
    top += [f"kelvra_require_dir({p})\nadd_subdirectory({p})" for p in present]
    top.append("add_library(kelvra_platform INTERFACE)")
    top.append("target_link_libraries(kelvra_platform INTERFACE\n  " +
               " ".join(f"kelvra_platform_{p}" for p in present) + ")")
    with open(os.path.join(ROOT, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(top) + "\n")
    git("add", "--", os.path.join(ROOT, "CMakeLists.txt"), *[os.path.join(ROOT, p, "CMakeLists.txt") for p in present])
    print("CMake files written for: " + ", ".join(present))


def main():
    if not os.path.isdir(ROOT):
        sys.exit(f"split_platform: run from the top of the checkout ({ROOT} not found)")
    move_files(package_table(sys.argv[1:]))
    rewrite_includes(headers_by_stem())
    write_cmake()


if __name__ == "__main__":
    main()
