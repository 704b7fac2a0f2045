#!/usr/bin/env bash
# Installs, builds and starts the server on its defaults (SQLite file data/quorvel.db,
# port 5000), starting a local redis-server when none answers on the configured address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
REDIS_URL_EFFECTIVE="${REDIS_URL:-redis://localhost:6379/0}"
hostport="${REDIS_URL_EFFECTIVE#*://}"; hostport="${hostport##*@}"; hostport="${hostport%%/*}"
rhost="${hostport%%:*}"; rport="${hostport##*:}"; [ "$rport" = "$hostport" ] && rport=6379
if ! redis-cli -h "$rhost" -p "$rport" ping 2>/dev/null | grep -q PONG; then
  echo "[run] starting redis-server on ${rhost}:${rport}"
  mkdir -p data/redis
  redis-server --port "$rport" --bind 127.0.0.1 --dir "$PWD/data/redis" --daemonize yes \
    --logfile "$PWD/data/redis/redis.log" >/dev/null
fi
exec ./build/quorvel "$@"
