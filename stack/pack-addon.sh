#!/bin/sh
# npm's prepack step: puts the built addon beside index.js so that the packed package
# carries it. CLIPVANE_BUILD names a build folder that already holds it; otherwise
# scripts/build makes build/. postpack removes the copy again, because a copy left in
# a source checkout would shadow every later build (index.js prefers it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  pre)
    build="${CLIPVANE_BUILD:-}"
    if [ -z "$build" ] || [ ! -f "$build/vantrix-stack.node" ]; then
      "$here/../scripts/build" --dir build >&2
      build="$here/../build"
    fi
    cp "$build/vantrix-stack.node" "$here/vantrix-stack.node" ;;
  post)
    rm -f "$here/vantrix-stack.node" ;;
  *) echo "pack-addon.sh pre|post" >&2; exit 2 ;;
esac
