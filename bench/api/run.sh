#!/bin/sh
# HTTP API throughput and latency beside nginx on the same machine in the same run:
# /api/health against nginx `return 200` (kept-alive, and a new connection per request),
# /api/catalog (10,000 assets) against nginx serving the same bytes as a static file; wrk for
# HTTP/1.1 and h2load for HTTP/2 (prior knowledge). The same-user check's own cost per connection
# is peer_user_bench's figure (built with the other *_bench programs). Then the program's peak
# memory while large saves arrive at once, beside its idle memory.
set -e
python3 "$(dirname "$0")/bench.py" "$@"
python3 "$(dirname "$0")/save_memory.py"
