#!/usr/bin/env python3
"""Checks that every program the build, test and CI scripts run is there on a fresh Debian 12.

    scripts/check-programs.py [SOURCE_ROOT]
    scripts/check-programs.py --self-test

A program counts when Debian's minbase has it (scripts/minbase-programs.txt) or when
scripts/install-deps.sh installs it: a file in a bin folder of one of its packages or of
what they depend on, as this machine's dpkg database records them. The scripts are .ci/run,
scripts/*.sh, bench/run.sh and the tests' shell scripts but those that run inside the
install test's root (whose programs the package brings). The words a script runs are read
with a small shell scanner: command words, through sudo, env, exec and the like, and the
texts of `sh -c` and `trap`; a variable or a path inside the tree is not checked, and what
runs after chroot or systemd-nspawn runs in another root. Prints each program nothing
provides, with the script and line, and fails when there is one.
"""
import glob
import os
import re
import sys
import tempfile

BIN_DIRS = ("/bin", "/sbin", "/usr/bin", "/usr/sbin")
# Scripts that run inside the install test's root, not on the machine.
INSIDE_ROOT = {"tests/package/open-window.sh"}

KEYWORDS_PREFIX = {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "{", "(", "[[", "coproc"}
KEYWORDS_END = {"fi", "done", "esac", "}", "]]", "in"}
BUILTINS = set(
    """: . source alias bg bind break builtin caller cd command compgen complete continue declare
    dirs disown echo enable eval exec exit export false fc fg getopts hash help history jobs kill
    let local logout mapfile popd printf pushd pwd read readarray readonly return set shift shopt
    suspend test [ times trap true type typeset ulimit umask unalias unset wait""".split()
)
# Wrappers: the first word after their options (and the options' own words) is the command
# they run.
WRAPPERS = {
    "exec": set(),
    "sudo": {"-u", "-g", "-C", "-D"},
    "env": {"-u", "-C", "-S"},
    "nice": {"-n"},
    "nohup": set(),
    "setsid": set(),
    "stdbuf": {"-i", "-o", "-e"},
    "ionice": {"-c", "-n", "-p"},
    "unshare": {"--propagation", "--setgroups", "--map-user", "--map-group", "-R", "--root", "-w", "--wd"},
    "nsenter": {"-t", "--target", "-S", "--setuid", "-G", "--setgid", "-r", "--root", "-w", "--wd"},
    "setpriv": {"--reuid", "--regid", "--ruid", "--euid", "--rgid", "--egid", "--groups", "--inh-caps",
                "--ambient-caps", "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label",
                "--apparmor-profile"},
}
# Wrappers whose command then runs in another root.
OTHER_ROOT = {"chroot", "systemd-nspawn", "machinectl"}


class Word:
    def __init__(self):
        self.text = ""
        self.expanded = False  # holds a $ expansion
        self.array = False  # is one array's words, "${name[@]}", maybe none
        self.started = False


def balanced(text, i, open_ch, close_ch):
    """Index just past the close_ch that matches the open_ch before text[i]."""
    depth = 1
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "#" and open_ch != "{" and (i == 0 or text[i - 1] in " \t\n("):
            j = text.find("\n", i)
            i = len(text) if j < 0 else j
            continue
        if c == "'" and open_ch != "{":
            j = text.find("'", i + 1)
            i = len(text) if j < 0 else j + 1
            continue
        if c == '"':
            i = dquote_end(text, i + 1)
            continue
        if c == open_ch:
            depth += 1
        elif c == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def dquote_end(text, i):
    """Index just past the closing double quote of a string that starts at text[i]."""
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == '"':
            return i + 1
        if c == "$" and text.startswith("$(", i):
            i = balanced(text, i + 2, "(", ")")
            continue
        i += 1
    return i


def scan(text, line0=1):
    """The simple commands of a shell text: (line, words, terminator) each, words as Word."""
    out = []
    words = []
    cur = Word()
    line = line0
    cmd_line = line0
    heredocs = []
    i = 0
    n = len(text)

    def end_word():
        nonlocal cur
        if cur.started:
            words.append(cur)
        cur = Word()

    def end_command(term):
        nonlocal words
        end_word()
        if words:
            out.append((cmd_line, words, term))
        words = []

    def sub(body, at):
        out.extend(scan(body, at))

    while i < n:
        c = text[i]
        if not words and not cur.started:
            cmd_line = line
        if c == "\\":
            if i + 1 < n and text[i + 1] == "\n":
                line += 1
                i += 2
                continue
            cur.text += text[i + 1 : i + 2]
            cur.started = True
            i += 2
            continue
        if c == "'":
            j = text.find("'", i + 1)
            j = n if j < 0 else j
            cur.text += text[i + 1 : j]
            line += text.count("\n", i, j)
            cur.started = True
            i = j + 1
            continue
        if c == '"':
            j = dquote_end(text, i + 1)
            inner = text[i + 1 : j - 1]
            for m in re.finditer(r"\$\(", inner):
                if not inner.startswith("$((", m.start()):
                    end = balanced(inner, m.end(), "(", ")")
                    sub(inner[m.end() : end - 1], line + inner.count("\n", 0, m.start()))
            if "$" in inner or "`" in inner:
                cur.expanded = True
            if not cur.started and re.fullmatch(r"\$\{[A-Za-z_]\w*\[@\]\}", inner):
                cur.array = True
            cur.text += re.sub(r"\\(.)", r"\1", inner)
            line += text.count("\n", i, j)
            cur.started = True
            i = j
            continue
        if c == "`":
            j = text.find("`", i + 1)
            j = n if j < 0 else j
            sub(text[i + 1 : j], line)
            cur.text += "$"
            cur.expanded = cur.started = True
            i = j + 1
            continue
        if c == "$":
            cur.expanded = cur.started = True
            cur.text += "$"
            if text.startswith("$((", i):
                i = balanced(text, i + 3, "(", ")") + 1
            elif text.startswith("$(", i):
                end = balanced(text, i + 2, "(", ")")
                sub(text[i + 2 : end - 1], line)
                line += text.count("\n", i, end)
                i = end
            elif text.startswith("${", i):
                end = balanced(text, i + 2, "{", "}")
                cur.array = cur.text == "$" and bool(re.fullmatch(r"\$\{[A-Za-z_]\w*\[@\]\}", text[i:end]))
                i = end
            else:
                m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-]").match(text, i + 1)
                i = m.end() if m else i + 1
            continue
        if c == "#" and not cur.started:
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if c in " \t":
            end_word()
            i += 1
            continue
        if c == "\n":
            end_command("\n")
            line += 1
            i += 1
            for delim in heredocs:
                while i < n:
                    j = text.find("\n", i)
                    j = n if j < 0 else j
                    body = text[i:j]
                    line += 1
                    i = j + 1
                    if body.strip() == delim:
                        break
            heredocs = []
            continue
        if c == "(" and cur.started and cur.text.endswith("=") and not cur.expanded:
            # An array's literal belongs to its assignment.
            end = balanced(text, i + 1, "(", ")")
            line += text.count("\n", i, end)
            cur.text += "(...)"
            i = end
            continue
        if c in "<>":
            if c == "<" and text.startswith("<(", i):
                end = balanced(text, i + 2, "(", ")")
                sub(text[i + 2 : end - 1], line)
                cur.text += "$"
                cur.expanded = cur.started = True
                i = end
                continue
            if cur.started and re.fullmatch(r"[0-9]*", cur.text) and not cur.expanded:
                cur = Word()  # a file descriptor's number
            end_word()
            if text.startswith("<<", i) and not text.startswith("<<<", i):
                m = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_0-9]+)\1").match(text, i)
                if m:
                    heredocs.append(m.group(2))
                    i = m.end()
                    continue
            m = re.compile(r"[<>]+&?-?|[<>]+").match(text, i)
            i = m.end()
            # The target of a redirection is a file or a descriptor, not a word of the command.
            while i < n and text[i] in " \t":
                i += 1
            rest = scan_word_end(text, i)
            i = rest
            continue
        if c in ";&|()":
            if c == "&" and text.startswith("&>", i):
                end_word()
                i = scan_word_end(text, i + 2 + (text[i + 2 : i + 3] == ">"))
                continue
            m = re.compile(r";;&?|;&|&&|\|\||\|&|[;&|()]").match(text, i)
            end_command(m.group(0))
            i = m.end()
            continue
        cur.text += c
        cur.started = True
        i += 1
    end_command("\n")
    return out


def scan_word_end(text, i):
    """Index just past the shell word that starts at text[i]."""
    while i < len(text) and text[i] in " \t":
        i += 1
    while i < len(text) and text[i] not in " \t\n;&|()<>":
        c = text[i]
        if c == "\\":
            i += 2
        elif c == "'":
            j = text.find("'", i + 1)
            i = len(text) if j < 0 else j + 1
        elif c == '"':
            i = dquote_end(text, i + 1)
        elif text.startswith("$(", i):
            i = balanced(text, i + 2, "(", ")")
        elif text.startswith("${", i):
            i = balanced(text, i + 2, "{", "}")
        else:
            i += 1
    return i


def functions_of(text):
    return set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)", text, re.M))


def programs_of(text, functions=frozenset()):
    """(line, program) for each program a shell text runs by name or by absolute path; the
    names in functions (and the text's own functions) are the scripts' functions."""
    functions = set(functions) | functions_of(text)
    found = []
    case_depth = 0
    want_pattern = False
    for line, words, term in scan(text):
        texts = [w.text for w in words]
        if want_pattern and term in ("|", ")"):
            want_pattern = term == "|"  # the words up to ")" are the patterns
            continue
        if case_depth and term in (";;", ";&", ";;&"):
            want_pattern = True
        k = 0
        while k < len(words):
            w = words[k]
            t = w.text
            if t in KEYWORDS_PREFIX:
                k += 1
                continue
            if t == "case":
                case_depth += 1
                want_pattern = True
                break
            if t == "esac":
                case_depth -= 1
                want_pattern = False
                break
            if t in KEYWORDS_END or t == "for" or t == "function":
                break
            if not w.expanded and re.match(r"[A-Za-z_][A-Za-z0-9_]*\+?=", t):
                k += 1  # an assignment before the command
                continue
            if w.expanded:
                # A possibly empty array of prefix words ("${sudo_cmd[@]}") runs the next word.
                if w.array and k + 1 < len(words):
                    k += 1
                    continue
                break
            if t == "exec":
                k += 1
                continue
            if t in functions or t in BUILTINS and t not in ("exec", "command"):
                if t == "trap" and k + 1 < len(words) and not words[k + 1].expanded:
                    found.extend((line, p) for _, p in programs_of(words[k + 1].text, functions))
                break
            if t == "command":
                if k + 1 < len(words) and words[k + 1].text in ("-v", "-V"):
                    break  # a probe: the caller copes when it is missing
                k += 1
                continue
            if t.startswith("-") or not t:
                break
            if "/" in t and not t.startswith("/"):
                break  # a file of the tree or of the build
            name = t
            if t.startswith("/"):
                if os.path.dirname(t) not in BIN_DIRS:
                    break
                name = os.path.basename(t)
            found.append((line, name))
            if name in OTHER_ROOT:
                break
            if name in ("sh", "bash", "dash") and "-c" in texts[k + 1 :]:
                j = k + 1 + texts[k + 1 :].index("-c")
                if j + 1 < len(words) and not words[j + 1].expanded:
                    found.extend((line + l2 - 1, p) for l2, p in programs_of(words[j + 1].text, functions))
                break
            if name in WRAPPERS:
                k += 1
                while k < len(words) and (
                    words[k].text.startswith("-")
                    or (not words[k].expanded and re.match(r"[A-Za-z_][A-Za-z0-9_]*=", words[k].text))
                ):
                    k += 2 if words[k].text in WRAPPERS[name] else 1
                continue
            if name == "ip" and texts[k + 1 : k + 3] == ["netns", "exec"]:
                k += 4
                continue
            break
    return found


def install_deps_packages(root):
    """The packages scripts/install-deps.sh installs, read off its packages=( ... ) list."""
    text = open(os.path.join(root, "scripts/install-deps.sh"), encoding="utf-8").read()
    m = re.search(r"^packages=\((.*?)^\)", text, re.M | re.S)
    if not m:
        sys.exit("check-programs: no packages=( ... ) list in scripts/install-deps.sh")
    body = re.sub(r"#.*", "", m.group(1))
    return body.split()


def dpkg_status(path="/var/lib/dpkg/status"):
    """Installed packages: name -> (depends clauses, provides)."""
    pkgs = {}
    provided = {}
    text = open(path, encoding="utf-8", errors="replace").read()
    for stanza in text.split("\n\n"):
        fields = {}
        key = None
        for raw in stanza.split("\n"):
            if raw.startswith((" ", "\t")) and key:
                fields[key] += " " + raw.strip()
            elif ":" in raw:
                key, _, value = raw.partition(":")
                fields[key] = value.strip()
        name = fields.get("Package")
        if not name or "install ok installed" not in fields.get("Status", ""):
            continue
        deps = []
        for field in ("Pre-Depends", "Depends"):
            for clause in filter(None, (c.strip() for c in fields.get(field, "").split(","))):
                deps.append([re.split(r"[\s(:]", alt.strip())[0] for alt in clause.split("|")])
        pkgs[name] = deps
        for p in filter(None, (p.strip() for p in fields.get("Provides", "").split(","))):
            provided.setdefault(re.split(r"[\s(:]", p)[0], []).append(name)
    return pkgs, provided


def installed_programs(packages):
    """Program names that the given packages and what they depend on put in a bin folder."""
    pkgs, provided = dpkg_status()
    seen = set()
    todo = list(packages)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        if p not in pkgs:
            if p in provided:
                todo.extend(provided[p][:1])
            continue
        seen.add(p)
        for clause in pkgs[p]:
            # apt takes the first alternative it can; the one installed here stands for it.
            pick = next((a for a in clause if a in pkgs or a in provided), None)
            if pick:
                todo.append(pick)
    files = set()
    info = "/var/lib/dpkg/info"
    for lst in os.listdir(info):
        # <package>.list, or <package>:<arch>.list for a package of several architectures.
        if lst.endswith(".list") and lst[: -len(".list")].split(":")[0] in seen:
            for f in open(os.path.join(info, lst), encoding="utf-8", errors="replace"):
                files.add(f.rstrip("\n"))
    names = set()
    for d in BIN_DIRS:
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            path = os.path.join(d, name)
            # A link (an alternative's, say) counts where what it leads to is the package's.
            for candidate in (path, "/usr" + path if not path.startswith("/usr") else path, os.path.realpath(path)):
                if candidate in files:
                    names.add(name)
                    break
    return names


def scripts_of(root):
    found = [".ci/run", "bench/run.sh"]
    found += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "scripts/*.sh")))
    found += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "tests/**/*.sh"), recursive=True))
    return [s for s in found if s not in INSIDE_ROOT and os.path.isfile(os.path.join(root, s))]


def minbase_programs(root):
    names = set()
    for raw in open(os.path.join(root, "scripts/minbase-programs.txt"), encoding="utf-8"):
        raw = raw.split("#", 1)[0].strip()
        names.update(raw.split())
    return names


def check(root, scripts, known):
    texts = {s: open(os.path.join(root, s), encoding="utf-8").read() for s in scripts}
    # A function may come from a sibling the script sources.
    functions = set().union(*map(functions_of, texts.values()))
    missing = []
    for s, text in texts.items():
        for line, name in programs_of(text, functions):
            if name not in known:
                missing.append(f"{s}:{line}: {name}: neither Debian's minbase nor scripts/install-deps.sh installs it")
    return missing


def main(root):
    root = os.path.realpath(root)
    known = minbase_programs(root) | installed_programs(install_deps_packages(root))
    scripts = scripts_of(root)
    missing = check(root, scripts, known)
    for m in missing:
        print(m)
    if missing:
        return 1
    print(f"programs: every program of {len(scripts)} scripts is in minbase or installed by install-deps.sh")
    return 0


def self_test():
    cases = [
        ("nproc\n", ["nproc"]),
        ('x="$(mktemp -d)"\n', ["mktemp"]),
        ("/usr/bin/time -f %e true\n", ["time"]),
        ('"${sudo_cmd[@]}" apt-get update -qq\n', ["apt-get"]),
        ("sudo env A=1 -i tar -xf x\n", ["sudo", "env", "tar"]),
        ("f() {\n  grep -q x y\n}\nf a\n", ["grep"]),
        ('case "$1" in\n  run | walk) go ;;\n  *) sed -n p ;;\nesac\nls\n', ["go", "sed", "ls"]),
        ("unshare --mount --propagation private debootstrap x\n", ["unshare", "debootstrap"]),
        ("exec ./build/quarn\nexec awk 1\n", ["awk"]),
        ("cat <<EOF\nnot-a-program here\nEOF\nhead -n1\n", ["cat", "head"]),
        ("command -v awg >/dev/null || echo no\n", []),
        ("build/src/app/quarn node\n./x.sh\n$cc -c\n", []),
        ("a=(one two # it's\n  three)\ntouch x\n", ["touch"]),
        ("chroot /r apt-get install x\n", ["chroot"]),
        ("sh -c 'ip link; tc qdisc'\n", ["sh", "ip", "tc"]),
        ("trap 'rm -f x' EXIT\n", ["rm"]),
        ("ip netns exec ns1 ping -c1 x 2>&1 | tail -n 1\n", ["ip", "ping", "tail"]),
        ("if [ -x /usr/sbin/nft ]; then nft list ruleset; fi\n", ["nft"]),
        ("for f in a b; do xz -d \"$f\"; done\n", ["xz"]),
    ]
    failed = 0
    for text, want in cases:
        got = [p for _, p in programs_of(text)]
        if got != want:
            print(f"programs self-test: {text!r} gave {got}, want {want}")
            failed += 1
    # A tree whose script runs a program nothing installs fails; the same without it passes.
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "scripts"))
        with open(os.path.join(tmp, "scripts/run.sh"), "w") as f:
            f.write("#!/bin/sh\nls \"$(nproc)\"\nquarn-no-such-tool --help\n")
        got = check(tmp, ["scripts/run.sh"], {"ls", "nproc"})
        if len(got) != 1 or "scripts/run.sh:3: quarn-no-such-tool" not in got[0]:
            print(f"programs self-test: a script that runs a program nothing installs gave {got}")
            failed += 1
        if check(tmp, ["scripts/run.sh"], {"ls", "nproc", "quarn-no-such-tool"}):
            print("programs self-test: a script whose programs are all installed failed")
            failed += 1
    if failed:
        return 1
    print("programs self-test: passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) > 2:
        sys.exit("usage: check-programs.py [SOURCE_ROOT] | --self-test")
    sys.exit(main(sys.argv[1] if len(sys.argv) == 2 else os.path.join(os.path.dirname(__file__), "..")))
