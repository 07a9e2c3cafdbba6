#!/usr/bin/env bash
# Runs clang-tidy 16 with the fault checks of .clang-tidy over every C and C++ source of
# src/, helpers/ and tests/ that the build's compile commands name (the fuzz targets, built
# only in the fuzz folder, borrow the flags of their package's library). Fails on any
# finding; exits 77 (skipped) without clang-tidy-16. QUARN_TIDY_JOBS sets how many run at
# once (default every core).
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
mkdir -p "$work"
python3 - "$build/compile_commands.json" "$root" "$work/compile_commands.json" "$work/files" <<'PY'
import glob, json, os, sys
db, root, out_db, out_files = sys.argv[1:]
tops = tuple(os.path.join(root, d) + os.sep for d in ("src", "helpers", "tests"))
seen, entries = set(), []
lib_of_dir = {}
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(tops) or f in seen:
        continue
    seen.add(f)
    entries.append(dict(e, file=f))
    if not f.endswith("_test.cpp"):
        lib_of_dir.setdefault(os.path.dirname(f), dict(e, file=f))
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
json.dump(entries, open(out_db, "w"))
open(out_files, "w").write("".join(e["file"] + "\0" for e in entries))
PY
count=$(tr -cd '\0' <"$work/files" | wc -c)
status=0
# One file a run, so that no process is left with a long queue at the end.
xargs -0 -n 1 -P "${QUARN_TIDY_JOBS:-$(nproc)}" "$tidy" -p "$work" --quiet \
  --header-filter="^$root/(src|helpers|tests)/" <"$work/files" >"$work/log" 2>&1 || status=$?
findings=$(grep -cE '^/.*:[0-9]+:[0-9]+: (warning|error):' "$work/log" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -E -A3 '^/.*:[0-9]+:[0-9]+: (warning|error):' "$work/log" || tail -n 50 "$work/log"
  echo "tidy: $findings findings in $count files"
  exit 1
fi
echo "tidy: $count files, 0 findings"
