#!/usr/bin/env bash
# Helpers to run throw-away Redis and PostgreSQL servers on free loopback ports.
# Source this file; call start_test_redis / start_test_postgres / stop_test_services.

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

redis_answers() { # host port
  redis-cli -h "$1" -p "$2" ping 2>/dev/null | grep -q PONG
}

start_test_redis() {
  QV_SERVICES_DIR="${QV_SERVICES_DIR:-$(mktemp -d /tmp/quorvel-services.XXXXXX)}"
  export QV_SERVICES_DIR
  REDIS_TEST_PORT=$(free_port)
  mkdir -p "$QV_SERVICES_DIR/redis"
  redis-server --port "$REDIS_TEST_PORT" --bind 127.0.0.1 --dir "$QV_SERVICES_DIR/redis" \
    --save "" --appendonly no --daemonize yes --pidfile "$QV_SERVICES_DIR/redis/redis.pid" \
    --logfile "$QV_SERVICES_DIR/redis/redis.log" >/dev/null
  for _ in $(seq 1 50); do redis_answers 127.0.0.1 "$REDIS_TEST_PORT" && break; sleep 0.1; done
  export REDIS_URL="redis://127.0.0.1:${REDIS_TEST_PORT}/0"
  echo "[services] redis on 127.0.0.1:${REDIS_TEST_PORT}"
}

start_test_postgres() {
  QV_SERVICES_DIR="${QV_SERVICES_DIR:-$(mktemp -d /tmp/quorvel-services.XXXXXX)}"
  export QV_SERVICES_DIR
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  PG_TEST_PORT=$(free_port)
  PG_DATA="$QV_SERVICES_DIR/pg"
  mkdir -p "$PG_DATA"
  local runas=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$QV_SERVICES_DIR" "$PG_DATA"
    chmod 755 "$QV_SERVICES_DIR"
    runas=(runuser -u postgres --)
  fi
  "${runas[@]}" "$bindir/initdb" -D "$PG_DATA" -U quorvel --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  "${runas[@]}" "$bindir/pg_ctl" -D "$PG_DATA" -l "$PG_DATA/server.log" -w \
    -o "-p $PG_TEST_PORT -k $PG_DATA -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" start >/dev/null
  "${runas[@]}" "$bindir/createdb" -h 127.0.0.1 -p "$PG_TEST_PORT" -U quorvel quorvel_test
  export PG_BINDIR="$bindir" PG_DATA PG_TEST_PORT
  export PG_TEST_URL="postgresql://quorvel@127.0.0.1:${PG_TEST_PORT}/quorvel_test"
  echo "[services] postgresql on 127.0.0.1:${PG_TEST_PORT}"
}

stop_test_services() {
  if [ -n "${QV_SERVICES_DIR:-}" ]; then
    if [ -f "$QV_SERVICES_DIR/redis/redis.pid" ]; then
      kill "$(cat "$QV_SERVICES_DIR/redis/redis.pid")" 2>/dev/null || true
    fi
    if [ -n "${PG_DATA:-}" ] && [ -d "$PG_DATA" ]; then
      local runas=()
      [ "$(id -u)" -eq 0 ] && runas=(runuser -u postgres --)
      "${runas[@]}" "$PG_BINDIR/pg_ctl" -D "$PG_DATA" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$QV_SERVICES_DIR"
  fi
}
