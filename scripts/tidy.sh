#!/usr/bin/env bash
# Runs clang-tidy 16 with the fault checks of .clang-tidy over the product's C and C++
# sources (src/ and helpers/, not their *_test.cpp and *_fuzz.cpp files) that the build's
# compile commands name, each translation unit once; the product's headers are checked
# through the sources that include them. Fails on any finding; exits 77 (skipped) without
# clang-tidy-16. QUARN_TIDY_JOBS sets how many run at once (default every core).
#
# The test programs and fuzz targets are left out: they run whole under ASan+UBSan (the test
# build) and libFuzzer's sanitizers, which catch the same faults (a dangling view, a use
# after move) where they happen. QUARN_TIDY_ALL=1 checks them too (and tests/'s headers).
#
# A source whose clang-tidy run was clean is not run again while nothing it reads changed:
# the key is clang-tidy's version, .clang-tidy, the compile command and every file the
# build's dependency log (ninja -t deps) says the object read. Clean keys are kept in the
# project's cache folder (scripts/cache-dir.sh); findings are never kept. QUARN_TIDY_CACHE=0
# runs everything.
set -euo pipefail
build="$(cd "${1:?usage: tidy.sh BUILD_DIR}" && pwd)"
cd "$(dirname "$0")/.."
root="$(pwd)"
tidy="$(command -v clang-tidy-16 || true)"
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy-16 not found (scripts/install-deps.sh installs it); skipped"
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no compile_commands.json in $build"
  exit 1
fi
work="$build/tidy"
rm -rf "$work"
mkdir -p "$work/logs"
cache=""
if [ "${QUARN_TIDY_CACHE:-1}" != 0 ]; then
  cache="$(bash scripts/cache-dir.sh)/tidy"
  mkdir -p "$cache"
fi
deps="$work/deps"
(cd "$build" && ninja -t deps >"$deps" 2>/dev/null) || : >"$deps"
version="$("$tidy" --version | tr -s ' \n' ' ')"
QUARN_TIDY_VERSION="$version" python3 - "$build/compile_commands.json" "$root" "$work" "$deps" \
  "$cache" "${QUARN_TIDY_ALL:-0}" <<'PY'
import glob, hashlib, json, os, shlex, sys
db, root, work, deps_file, cache, everything = sys.argv[1:]
dirs = ("src", "helpers", "tests") if everything == "1" else ("src", "helpers")
tops = tuple(os.path.join(root, d) + os.sep for d in dirs)

def product(f):
    return everything == "1" or not f.endswith(("_test.cpp", "_fuzz.cpp"))

# What each object read, from ninja's dependency log.
deps, obj = {}, None
for line in open(deps_file, errors="replace"):
    if line.startswith("    "):
        if obj is not None:
            deps[obj].append(line.strip())
    elif line.strip() and "#deps" in line:
        obj = line.split(": #deps", 1)[0]
        deps[obj] = [] if "(VALID)" in line else None
        if deps[obj] is None:
            obj = None
    else:
        obj = None

seen, entries = set(), []
lib_of_dir = {}
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(tops) or f in seen:
        continue
    if not f.endswith("_test.cpp"):
        lib_of_dir.setdefault(os.path.dirname(f), dict(e, file=f))
    if not product(f):
        continue
    seen.add(f)
    entries.append(dict(e, file=f))
if everything == "1":
    # The fuzz targets, built only in the fuzz folder, borrow their package library's flags.
    for f in sorted(glob.glob(os.path.join(root, "src", "*", "*_fuzz.cpp"))):
        lib = lib_of_dir.get(os.path.dirname(f))
        if lib is None or f in seen:
            continue
        cmd = lib["command"].replace(lib["file"], f)
        cmd = cmd.replace(os.path.relpath(lib["file"], lib["directory"]), f)
        entries.append(dict(lib, file=f, command=cmd, output=os.path.basename(f) + ".o"))
        seen.add(f)
# clang 16 spells C++23 c++2b; libstdc++ 12's <expected> wants a newer concepts level than
# it reports. Of clang's own warnings only the dangling ones count.
extra = (" -U__cpp_concepts -D__cpp_concepts=202002L -Wno-everything -Wdangling"
         " -Wno-error")
for e in entries:
    e["command"] = e["command"].replace("-std=c++23", "-std=c++2b").replace(
        " -c ", extra + " -c ", 1)
json.dump(entries, open(os.path.join(work, "compile_commands.json"), "w"))

# The key of each source's run; None when the build's log does not know what it read.
memo = {}
def stamp(path):
    if path not in memo:
        p = path if os.path.isabs(path) else os.path.join(os.path.dirname(db), path)
        try:
            if os.path.realpath(p).startswith(root + os.sep):
                memo[path] = hashlib.sha256(open(p, "rb").read()).hexdigest()
            else:
                st = os.stat(p)
                memo[path] = "%d:%d" % (st.st_size, st.st_mtime_ns)
        except OSError:
            memo[path] = None
    return memo[path]
base = hashlib.sha256()
base.update(os.environ["QUARN_TIDY_VERSION"].encode())
base.update(open(os.path.join(root, ".clang-tidy"), "rb").read())
base.update(everything.encode())
run, cached = [], 0
for e in entries:
    key = None
    words = shlex.split(e["command"])
    output = words[words.index("-o") + 1] if "-o" in words[:-1] else e.get("output", "")
    read = deps.get(output)
    if cache and read:
        h = base.copy()
        h.update(e["command"].replace(root, "@").encode())
        h.update(e["file"].replace(root, "@").encode())
        for p in read:
            s = stamp(p)
            if s is None:
                h = None
                break
            h.update((os.path.normpath(os.path.join(os.path.dirname(db), p)).replace(root, "@") + "\0" + s + "\0").encode())
        key = h.hexdigest() if h else None
    if key and os.path.exists(os.path.join(cache, key)):
        cached += 1
        continue
    run.append((e["file"], key or "-"))
with open(os.path.join(work, "files"), "w") as out:
    for i, (f, key) in enumerate(run):
        out.write("%d\0%s\0%s\0" % (i, f, key))
open(os.path.join(work, "counts"), "w").write("%d %d\n" % (len(entries), cached))
PY
read -r count cached <"$work/counts"
# One file a run, so that no process is left with a long queue at the end; each run's
# output apart, so that a clean one can be kept.
export tidy work root cache
one() {
  local log="$work/logs/$1.log" rc=0
  "$tidy" -p "$work" --quiet --header-filter="^$root/(src|helpers|tests)/" "$2" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && ! grep -qE '^/.*:[0-9]+:[0-9]+: (warning|error):' "$log"; then
    [ -z "$cache" ] || [ "$3" = - ] || : >"$cache/$3"
  fi
  return "$rc"
}
export -f one
status=0
xargs -0 -r -n 3 -P "${QUARN_TIDY_JOBS:-$(nproc)}" bash -c 'one "$@"' one <"$work/files" || status=$?
cat "$work"/logs/*.log >"$work/log" 2>/dev/null || : >"$work/log"
findings=$(grep -cE '^/.*:[0-9]+:[0-9]+: (warning|error):' "$work/log" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -E -A3 '^/.*:[0-9]+:[0-9]+: (warning|error):' "$work/log" || tail -n 50 "$work/log"
  echo "tidy: $findings findings in $count files"
  exit 1
fi
echo "tidy: $count files, 0 findings ($cached of them unchanged since a clean run)"
