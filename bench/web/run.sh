#!/bin/sh
# Dashboard benchmarks: time to the first thumbnails painted with 10,000 assets, and the bundle's
# gzip size. Installs the npm packages and builds the bundle first when needed.
set -e
cd "$(dirname "$0")/../.."
tests/browser/prepare.sh
node bench/web/dashboard_bench.mjs
