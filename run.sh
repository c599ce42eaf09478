#!/usr/bin/env bash
# Installs what is missing, builds the runtime and starts it on its own data
# root (./z9root, or $Z9_ROOT), with the sample application stored as its
# code file. Extra arguments go to the runtime (for example /port=1502); it
# binds 127.0.0.1 unless they hold a --bind.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what running needs; ./test.sh builds the tests.
cmake --build build/rel -j"$(nproc)" --target z9runtime z9img z9wb z9_samples
root=${Z9_ROOT:-$PWD/z9root}
mkdir -p "$root"

# The entry of `parent` named `name` regardless of letter case (the runtime
# matches path components that way and keeps the spelling on disk).
entry() {
  local found=
  [ -d "$1" ] && found=$(find "$1" -mindepth 1 -maxdepth 1 -iname "$2" -print -quit)
  echo "${found:-$1/$2}"
}
# The sample application (samples/counter.z9s) becomes the code file
# \System_Disk\Orvane\z9.cod unless an application is stored there already
# (a workbench download replaces it, and stays).
sample=$(mktemp)
trap 'rm -f "$sample"' EXIT
build/rel/bin/z9img samples/counter.z9s -o "$sample"
dir=$(entry "$(entry "$root" System_Disk)" Orvane)
mkdir -p "$dir"
code=$(entry "$dir" z9.cod)
if [ ! -s "$code" ]; then
  cp "$sample" "$code.tmp" && mv "$code.tmp" "$code"
  echo "run.sh: stored the sample application as $code"
fi
rm -f "$sample"
trap - EXIT
# The workbench protocol has no login: the runtime listens on the loopback
# address only, unless --bind says otherwise.
bind=(--bind 127.0.0.1)
for a in "$@"; do
  case "$a" in --bind|--bind=*) bind=() ;; esac
done
exec build/rel/bin/z9runtime --root "$root" "${bind[@]}" "$@"
