#!/usr/bin/env bash
# Installs the pinned npm packages the end-to-end tests use (from the lock files).
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/e2e/*/; do dir=${dir%/}
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
