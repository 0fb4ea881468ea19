#!/bin/sh
# npm's prepack step: puts the addon and the libraries it loads (lib/) and their
# licences (LICENSES/) beside index.js, taken from a bundle of scripts/package:
# CLIPVANE_BUNDLE names one, otherwise scripts/package makes one. postpack removes the
# copies again, because a copy left in a source checkout would shadow every later
# build (index.js prefers it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  pre)
    bundle="${CLIPVANE_BUNDLE:-}"
    if [ -z "$bundle" ]; then
      bundle=$("$here/../scripts/package" --out "$here/../build-package/dist")
    fi
    rm -rf "$here/lib" "$here/LICENSES"
    python3 "$here/../scripts/bundle.py" addon "$bundle" "$here" ;;
  post)
    rm -rf "$here/lib" "$here/LICENSES" ;;
  *) echo "pack-addon.sh pre|post" >&2; exit 2 ;;
esac
