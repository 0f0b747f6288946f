#!/bin/sh
# Installs the npm packages the extension build and the browser tests need (only when the lock
# file changed since the last install) and builds the dashboard bundle and the extension when
# they are missing or older than their sources. Quiet unless something fails.
set -e
repo=$(cd "$(dirname "$0")/../.." && pwd)
browser="$repo/tests/browser"
extension="$repo/packages/extension"

npm_ci() {
  # npm ci leaves node_modules/.package-lock.json behind; reinstall when the lock file is newer.
  if [ ! -f "$1/node_modules/.package-lock.json" ] || [ "$1/package-lock.json" -nt "$1/node_modules/.package-lock.json" ]; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

npm_ci "$browser"
npm_ci "$extension"

"$repo/scripts/build-dashboard" --require

if [ ! -f "$extension/dist/manifest.json" ] || [ -n "$(find "$extension/src" "$extension/static" "$extension/scripts" "$extension/package-lock.json" -newer "$extension/dist/manifest.json" 2>/dev/null | head -n 1)" ]; then
  (cd "$extension" && npm run --silent build >/dev/null)
fi
