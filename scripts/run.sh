#!/usr/bin/env bash
# Installs, builds and starts the server on its defaults (SQLite file data/quorvel.db,
# port 5000), starting a local redis-server when none answers on the configured address.
# A redis-server started here is stopped when the server exits (Ctrl-C or SIGTERM stop both).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
REDIS_URL_EFFECTIVE="${REDIS_URL:-redis://localhost:6379/0}"
hostport="${REDIS_URL_EFFECTIVE#*://}"; hostport="${hostport##*@}"; hostport="${hostport%%/*}"
rhost="${hostport%%:*}"; rport="${hostport##*:}"; [ "$rport" = "$hostport" ] && rport=6379
if redis-cli -h "$rhost" -p "$rport" ping 2>/dev/null | grep -q PONG; then
  exec ./build/quorvel "$@"
fi

echo "[run] starting redis-server on ${rhost}:${rport}"
mkdir -p data/redis
redis_pidfile="$PWD/data/redis/redis.pid"
rm -f "$redis_pidfile"
redis-server --port "$rport" --bind 127.0.0.1 --dir "$PWD/data/redis" --daemonize yes \
  --pidfile "$redis_pidfile" --logfile "$PWD/data/redis/redis.log" >/dev/null
stop_redis() {
  # The pid file appears once the daemon is up; wait briefly for it if the server ended first.
  for _ in $(seq 1 50); do [ -s "$redis_pidfile" ] && break; sleep 0.1; done
  if [ -s "$redis_pidfile" ]; then
    kill "$(cat "$redis_pidfile")" 2>/dev/null || true
    echo "[run] stopped redis-server on ${rhost}:${rport}"
  fi
}
trap stop_redis EXIT

# The server runs as a child of this script (keeping the terminal as its input, for
# `quorvel shell`), so that the script outlives it and stops the redis-server after it.
# Ctrl-C in the terminal reaches the server itself, which shares this script's process group,
# so the script adds no stop of its own to it; a SIGTERM or SIGHUP sent to the script is passed
# on to the server once.
./build/quorvel "$@" <&0 &
server=$!
forwarded=0
forward_stop() {
  [ "$forwarded" = 1 ] && return
  forwarded=1
  kill -TERM "$server" 2>/dev/null || true
}
trap ':' INT
trap forward_stop TERM HUP
status=0
while :; do
  wait "$server" && status=0 || status=$?
  kill -0 "$server" 2>/dev/null || break
done
exit "$status"
