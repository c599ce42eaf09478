#!/usr/bin/env bash
# Installs what is missing, builds the runtime and starts it on its own data
# root (./z9root, or $Z9_ROOT), with the sample application stored as its
# code file. Extra arguments go to the runtime (for example /port=1502).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/rel -j"$(nproc)"
root=${Z9_ROOT:-$PWD/z9root}
mkdir -p "$root"
exec build/rel/bin/z9runtime --root "$root" "$@"
