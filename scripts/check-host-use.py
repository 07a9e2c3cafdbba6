#!/usr/bin/env python3
"""Lists what each feature of the main window takes of the screen and what it calls.

    scripts/check-host-use.py <source root> [--allow FILE]

The screen's interfaces are the classes of src/ui/base/host.hpp; a class's methods are its
own pure virtual ones and those of the classes it derives from there. A feature is a class
of src/ui that holds one of them as a reference member (or a free function of host.hpp
that takes one); it takes the methods of the interfaces it holds, and calls those it names
on its member, on a local bound to it, or that a peer it passes the member on to calls.
Prints a line per feature and fails when one takes more than one method it never calls.
A feature named in the allow file (name and figure a line) may leave up to that figure
uncalled, so that the list only shrinks. With --self-test it checks itself on a small tree.
"""
import os
import re
import sys

CLASS = re.compile(r"^(?:class|struct)\s+(\w+)(?:\s*(?:final)?\s*:\s*([^{]+))?\s*\{", re.M)
PURE = re.compile(r"virtual\s+[^;(]*?\b(\w+)\s*\([^;]*?\)\s*(?:const\s*)?=\s*0\s*;", re.S)
FREE = re.compile(r"^\w[\w:<>,\s\*&]*?\b(\w+)\s*\(([^;{)]*)\)\s*;", re.M)


def blocks(text):
    """Yields (name, bases, body) for each top-level class or struct."""
    for m in CLASS.finditer(text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), m.group(2) or "", text[m.end():i]


def interfaces(host_text):
    own, bases = {}, {}
    for name, base, body in blocks(host_text):
        plain = body
        while re.search(r"<[^<>]*>", plain):
            plain = re.sub(r"<[^<>]*>", "", plain)
        methods = set(PURE.findall(plain))
        parents = re.findall(r"\b(\w+)\b", base)
        if methods or parents:
            own[name], bases[name] = methods, parents
    roles = {}

    def full(n):
        if n not in roles:
            roles[n] = set(own.get(n, set()))
            for p in bases.get(n, []):
                if p in own:
                    roles[n] |= full(p)
        return roles[n]

    for n in own:
        full(n)
    return {n: m for n, m in roles.items() if m}


def sources(root):
    out = {}
    for d, _, files in os.walk(os.path.join(root, "src", "ui")):
        for f in files:
            if f.endswith((".hpp", ".cpp")) and "_test" not in f:
                p = os.path.join(d, f)
                out[os.path.relpath(p, root)] = open(p, encoding="utf-8").read()
    return out


def features(roles, files):
    """Maps each feature to (interfaces held, member and alias names, files)."""
    kinds = "|".join(sorted(roles))
    member = re.compile(r"^\s+(?:const\s+)?(" + kinds + r")&\s+(\w+);", re.M)
    feats = {}
    for path, text in files.items():
        if path.endswith("base/host.hpp"):
            for fn, params in FREE.findall(text):
                held = re.findall(r"\b(" + kinds + r")&\s+(\w+)", params)
                if held:
                    feats[fn] = ({k for k, _ in held}, {v for _, v in held}, set())
            continue
        for name, _, body in blocks(text):
            held = member.findall(body)
            if held:
                feats[name] = ({k for k, _ in held}, {v for _, v in held}, {path})
    for name, (_, names, paths) in feats.items():
        # A class's own methods, or a free function's definition.
        own = re.compile(r"\b" + name + r"::|^\w[^;{}]*\b" + name + r"\([^;{}]*\)\s*\{", re.M)
        for path, text in files.items():
            if path.endswith(".cpp") and own.search(text):
                paths.add(path)
    for name, (kinds_held, names, paths) in feats.items():
        for path in sorted(paths):
            for acc in re.findall(r"(?:" + kinds + r")&\s+(\w+)\(\)\s*\{\s*return\s+\w+;",
                                  files[path]):
                names.add(acc)
        for path in sorted(paths):
            for alias in re.findall(
                    r"\b(?:" + kinds + r")&\s+(\w+)\s*=\s*[^;]*\b(?:" + "|".join(names) + r")\b",
                    files[path]):
                names.add(alias)
    return feats


def makers_of(files):
    """Maps each helper newX(...) to the class it makes, through helpers it calls."""
    body = re.compile(r"^std::shared_ptr<\w+>\s+(new\w+)\([^)]*\)\s*\{(.*?)^\}", re.M | re.S)
    found, calls_on = {}, {}
    for text in files.values():
        for helper, code in body.findall(text):
            made = re.search(r"make_shared<(\w+)>", code)
            if made:
                found[helper] = made.group(1)
            else:
                calls_on[helper] = re.findall(r"\b(new\w+)\(", code)
    for helper, others in calls_on.items():
        for o in others:
            if o in found:
                found[helper] = found[o]
    return found


def calls(feats, roles, files):
    direct, passed = {}, {}
    makers = makers_of(files)
    for name, (held, names, paths) in feats.items():
        methods = set().union(*(roles[k] for k in held))
        alt = "|".join(sorted(names))
        text = "\n".join(files[p] for p in sorted(paths))
        direct[name] = {m for m in methods
                        if re.search(r"\b(?:" + alt + r")(?:\(\))?(?:\.|->)" + m + r"\(", text)}
        passed[name] = {other for other in feats if other != name and re.search(
            r"\b" + other + r">?\s*\((?:[^;()]*,\s*)?(?:" + alt + r")\s*[,)]", text)}
        # A peer made by a helper (newX(host, ...)) counts as the class the helper makes.
        for helper, made in makers.items():
            if made in feats and re.search(r"\b" + helper + r"\((?:" + alt + r")\s*,", text):
                passed[name].add(made)
    used = {}

    def reach(n, seen):
        if n in used:
            return used[n]
        got = set(direct[n])
        for p in passed[n] - seen:
            got |= reach(p, seen | {n})
        return got

    for n in feats:
        used[n] = reach(n, {n})
    return used


def main(root, allow_path=None):
    host = os.path.join(root, "src", "ui", "base", "host.hpp")
    roles = interfaces(open(host, encoding="utf-8").read())
    files = sources(root)
    feats = features(roles, files)
    used = calls(feats, roles, files)
    allow = {}
    if allow_path:
        for line in open(allow_path, encoding="utf-8"):
            line = line.split("#")[0].split()
            if len(line) == 2:
                allow[line[0]] = int(line[1])
    bad = 0
    for name in sorted(feats):
        held = feats[name][0]
        taken = set().union(*(roles[k] for k in held))
        idle = taken - used[name]
        limit = max(1, allow.get(name, 1))
        mark = "FAIL" if len(idle) > limit else "ok"
        bad += mark == "FAIL"
        print(f"{mark:4} {name}: takes {len(taken)} ({', '.join(sorted(held))}), "
              f"calls {len(used[name])}: {' '.join(sorted(used[name]))}")
    for name, figure in sorted(allow.items()):
        if name in feats:
            taken = set().union(*(roles[k] for k in feats[name][0]))
            if len(taken - used[name]) < figure:
                print(f"note {name}: now leaves {len(taken - used[name])} uncalled; "
                      f"lower its figure in the allow file")
    if bad:
        print(f"{bad} feature(s) take more of the screen than they call")
    return 1 if bad else 0


def self_test():
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        base = os.path.join(root, "src", "ui", "base")
        os.makedirs(base)
        open(os.path.join(base, "host.hpp"), "w").write(
            "class Look {\n public:\n  virtual void paint() = 0;\n  virtual void dim() = 0;\n};\n"
            "class List {\n public:\n  virtual int items() const = 0;\n  virtual void a() = 0;\n"
            "  virtual void b() = 0;\n};\n"
            "class Host : public Look, public List {\n};\n"
            "void pick(List& l, int x);\n")
        open(os.path.join(base, "feat.hpp"), "w").write(
            "class Slim {\n public:\n  Slim(Look& l);\n private:\n  Look& look_;\n};\n"
            "class Fat {\n private:\n  Host& host_;\n};\n"
            "class Passer {\n private:\n  List& list_;\n};\n")
        open(os.path.join(base, "feat.cpp"), "w").write(
            "void Slim::go() { look_.paint(); }\n"
            "void Fat::go() { host_.items(); }\n"
            "void Passer::go() { pick(list_, 1); }\n"
            "void pick(List& l, int x) { l.a(); l.b(); }\n")
        import contextlib
        import io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = main(root)
        text = out.getvalue()
        want = ["ok   Slim: takes 2", "FAIL Fat: takes 5", "ok   Passer: takes 3 (List), calls 2",
                "ok   pick: takes 3 (List), calls 2"]
        missing = [w for w in want if w not in text]
        if rc != 1 or missing:
            print(text)
            print("self-test: missing", missing, "rc", rc)
            return 1
        allow = os.path.join(root, "allow.txt")
        open(allow, "w").write("Fat 4\n")
        with contextlib.redirect_stdout(io.StringIO()):
            if main(root, allow) != 0:
                print("self-test: the allow file is not read")
                return 1
    print("self-test ok")
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args == ["--self-test"]:
        sys.exit(self_test())
    allow_file = None
    if "--allow" in args:
        i = args.index("--allow")
        allow_file = args[i + 1]
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(args[0], allow_file))
