#!/usr/bin/env bash
# Builds TessarayEngine and installs it as bin/TessarayEngine, where the application finds it in
# a development checkout.
#   tools/build_engine.sh            build folder "build" (as make uses), all cores
#   BUILD=build-x JOBS=2 tools/build_engine.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
case $build in /*) ;; *) build=$root/$build ;; esac

"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target TessarayEngine

# Copied beside the target and renamed over it, so an engine that still runs keeps its own file
# and the application never finds half a binary.
mkdir -p "$root/bin"
staged=$(mktemp "$root/bin/.TessarayEngine.XXXXXX")
trap 'rm -f "$staged"' EXIT
cp "$build/engine/TessarayEngine" "$staged"
chmod 0755 "$staged"
mv -f "$staged" "$root/bin/TessarayEngine"
trap - EXIT
echo "build_engine: $root/bin/TessarayEngine"
