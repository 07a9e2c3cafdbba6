#!/usr/bin/env python3
"""Checks every target's includes against the libraries it links.

    scripts/check-layout.py <build>/tests/layout.tsv <source root>

The table (written by tests/CMakeLists.txt at configure time) names each target, its
folder, its sources and its direct link list. A package is a folder under src/ that holds
a target's sources, so each folder of src/ui is one too. An include "pkg/x.hpp" of a
package is allowed in a target's sources only when the target's own sources are in that
folder or it links a library whose sources are, directly or through another one. A package's headers are held to what its
libraries link, its *_test.hpp headers to what its test programs link. Prints each
undeclared include and fails when there is one. With --self-test it checks itself on a
small tree.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(table_path, root):
    root = os.path.realpath(root)
    src = os.path.join(root, "src")
    targets = {}
    for line in open(table_path, encoding="utf-8"):
        if not line.strip():
            continue
        name, folder, sources, links = (line.rstrip("\n").split("\t") + [""] * 4)[:4]
        names = []
        for link in filter(None, links.split(",")):
            m = re.fullmatch(r"\$<LINK_ONLY:([^<>]+)>", link)
            names.append(m.group(1) if m else link)
        srcs = []
        for s in filter(None, sources.split(",")):
            if "$<" in s:
                continue
            path = os.path.realpath(os.path.join(folder, s))
            if path.startswith(root + os.sep) and os.path.isfile(path):
                srcs.append(path)
        targets[name] = {"dir": os.path.realpath(folder), "links": names, "sources": srcs}

    def package_of(folder):
        if folder == src or not folder.startswith(src + os.sep):
            return None
        return os.path.relpath(folder, src)

    # A target's packages: the folders of its sources, else its own folder.
    for t in targets.values():
        own = {package_of(os.path.dirname(p)) for p in t["sources"]} - {None}
        t["packages"] = own or ({package_of(t["dir"])} - {None})

    packages = set().union(*(t["packages"] for t in targets.values()))

    closure = {}

    def closure_of(name):
        if name not in closure:
            closure[name] = set()
            for d in targets[name]["links"]:
                if d in targets:
                    closure[name] |= {d} | closure_of(d)
        return closure[name]

    def allowed(name):
        return set(targets[name]["packages"]).union(
            *(targets[d]["packages"] for d in closure_of(name)))

    def package_named(include):
        best = None
        for p in packages:
            if include.startswith(p + "/") and (best is None or len(p) > len(best)):
                best = p
        return best

    faults = []

    def check(path, allow, who):
        text = open(path, encoding="utf-8", errors="replace").read()
        for include in INCLUDE.findall(text):
            p = package_named(include)
            if p is not None and p not in allow:
                faults.append(f"{os.path.relpath(path, root)}: includes \"{include}\", but "
                              f"{who} does not link quarn_{p.replace('/', '_')}")

    for name, t in sorted(targets.items()):
        allow = allowed(name)
        for path in t["sources"]:
            check(path, allow, name)

    # Headers: a package's own ones by its libraries, its test headers by its test programs.
    for p in sorted(packages):
        folder = os.path.join(src, p)
        libs = [n for n, t in targets.items() if p in t["packages"] and n.startswith("quarn_")]
        tests = [n for n, t in targets.items() if p in t["packages"] and n.endswith("_test")]
        if not os.path.isdir(folder):
            continue
        for f in sorted(os.listdir(folder)):
            if not f.endswith(".hpp"):
                continue
            owners = tests if f.endswith("_test.hpp") else libs
            if not owners:
                continue
            allow = set().union(*(allowed(n) for n in owners))
            check(os.path.join(folder, f), allow, " and ".join(sorted(owners)))

    for f in faults:
        print(f"layout: {f}")
    if faults:
        print(f"layout: {len(faults)} undeclared include(s): link the library or move the code")
        return 1
    print(f"layout: {len(targets)} targets, every include declared")
    return 0


def self_test():
    """The check on a small tree: an include of an unlinked package fails it, in a source
    and in a header, and passes once the library is linked, also through another one; the
    folders of src/ui are packages of their own, so a feature including the window that
    builds on it fails too."""
    import contextlib
    import io
    import tempfile

    with tempfile.TemporaryDirectory() as root:
        files = {
            "src/a/a.cpp": '#include "a/a.hpp"\n#include "c/c.hpp"\n',
            "src/a/a.hpp": '#include "b/b.hpp"\n#include "kit/kit.hpp"\n',
            "src/b/b.hpp": "",
            "src/c/c.hpp": "",
            "src/c/c.cpp": "",
            "src/ui/window/window.cpp": '#include "ui/home/home.hpp"\n',
            "src/ui/window/window.hpp": "",
            "src/ui/home/home.cpp": '#include "ui/home/home.hpp"\n',
            "src/ui/home/home.hpp": "",
        }
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)

        def run(a_links, home_text='#include "ui/home/home.hpp"\n'):
            with open(os.path.join(root, "src/ui/home/home.cpp"), "w", encoding="utf-8") as f:
                f.write(home_text)
            table = os.path.join(root, "layout.tsv")
            with open(table, "w", encoding="utf-8") as f:
                f.write(f"quarn_a\t{root}/src/a\ta.cpp\t{a_links}\n")
                f.write(f"quarn_b\t{root}/src/b\t\t\n")
                f.write(f"quarn_c\t{root}/src/c\tc.cpp\t$<LINK_ONLY:quarn_b>\n")
                # Both ui libraries are declared in src/ui, as one CMakeLists does it.
                f.write(f"quarn_ui_home\t{root}/src/ui\thome/home.cpp\t\n")
                f.write(f"quarn_ui_window\t{root}/src/ui\twindow/window.cpp\tquarn_ui_home\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                code = main(table, root)
            return code, out.getvalue()

        cases = [
            ("", 1, ['src/a/a.cpp: includes "c/c.hpp"', 'src/a/a.hpp: includes "b/b.hpp"']),
            ("quarn_c", 0, []),  # b through c
            ("quarn_b", 1, ['src/a/a.cpp: includes "c/c.hpp"']),
        ]
        wrong_way = '#include "ui/window/window.hpp"\n'
        cases += [
            ("quarn_c", 1, ['src/ui/home/home.cpp: includes "ui/window/window.hpp"'], wrong_way),
        ]
        for links, want_code, want_lines, *home in cases:
            code, out = run(links, *home)
            if code != want_code or not all(w in out for w in want_lines):
                print(f"layout self-test: links {links!r} gave {code}:\n{out}")
                return 1
    print("layout self-test: passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 3:
        sys.exit("usage: check-layout.py LAYOUT_TSV SOURCE_ROOT | --self-test")
    sys.exit(main(sys.argv[1], sys.argv[2]))
