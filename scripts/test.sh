#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: once on SQLite and once on PostgreSQL (two test
# programs at a time on each; every test program makes its own databases),
# each against its own throw-away Redis and PostgreSQL servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# The Node peer of the real-time tests (they skip themselves when it cannot be installed).
(cd tests/realtime/peer && npm ci --no-audit --no-fund) ||
  echo "[test] npm ci failed: the real-time client tests will be skipped"
(cd tests/front/openapi && npm ci --no-audit --no-fund) ||
  echo "[test] npm ci failed: the API description test will try again and fail"
# shellcheck source=scripts/services.sh
source scripts/services.sh
trap stop_test_services EXIT
start_test_redis
start_test_postgres

status=0
echo "=== tests on SQLite ==="
(cd build && env -u TEST_DATABASE_URL ctest --output-on-failure -j 2 --timeout 1200) || status=1
echo "=== tests on PostgreSQL ==="
(cd build && TEST_DATABASE_URL="$PG_TEST_URL" ctest --output-on-failure -j 2 --timeout 1200 -L database) || status=1
exit $status
