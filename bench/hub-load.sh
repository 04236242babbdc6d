#!/usr/bin/env bash
# Hub under load: 64 concurrent clients read /api/catalog, the home page and the model list
# for a while (wrk), while the visits they make are recorded and an administrator logs in
# and publishes several catalog versions (curl against the editing API). Afterwards it
# checks that wrk saw no error answers or socket errors, that the visit log agrees with
# the traffic figures of the stats API, and that the catalog versions are consecutive and
# each one verified (a router synced every version right after it was published). Prints
# the figures; exits non-zero on any inconsistency.
#
# Builds nothing (run scripts/build.sh first). Starts its own MariaDB (scripts/mariadb.sh),
# a hub from build/ombrix or $OMBRIX_BINARY and a router for the verification, all on
# 127.0.0.1, and stops them on exit.
#   bench/hub-load.sh [seconds (default 30)] [clients (default 64)] [publishes (default 6)]
# With OMBRIX_HUB_CLUSTER=dir it runs instead against the balancer of a fresh deployment
# that `scripts/hub-cluster.sh up dir` started (two hubs on a Galera cluster), reading the
# database on node 1; that deployment is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-30}
CONNS=${2:-64}
PUBLISHES=${3:-6}
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
[[ -x $BIN ]] || { echo "no executable at $BIN (run scripts/build.sh or set OMBRIX_BINARY)" >&2; exit 1; }
for tool in wrk curl jq mariadb; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ombrix-hl.XXXXXX)
DBDIR=$WORK/db
CLUSTER=${OMBRIX_HUB_CLUSTER:-}
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [[ -n $CLUSTER ]] || scripts/mariadb.sh stop "$DBDIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib.sh
# Waits (at most $2 seconds) for the line $3 in the log $1.
wait_for_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$3' in $1:" >&2
  tail -n 20 "$1" >&2
  return 1
}

if [[ -n $CLUSTER ]]; then
  [[ -f $CLUSTER/cluster.env ]] || { echo "no deployment in $CLUSTER (scripts/hub-cluster.sh up $CLUSTER)" >&2; exit 1; }
  # shellcheck disable=SC1091
  source "$CLUSTER/cluster.env"
  sql() { mariadb --no-defaults --socket="$NODE1_SOCK" -uroot -N -B ombrix -e "$1"; }
  HUB=$BALANCER
  ADMIN=$ADMIN_USER
  PASSWORD=$ADMIN_PASSWORD
  HUB_PID=$(<"$HUB1_PIDFILE")
else
  DSN=$(scripts/mariadb.sh start "$DBDIR")
  sql() { mariadb --no-defaults --socket="$DBDIR/mysqld.sock" -uroot -N -B ombrix -e "$1"; }

  HUB_PORT=$(free_port)
  HUB=http://127.0.0.1:$HUB_PORT
  ADMIN=bench
  PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  OMBRIX_ADMIN_PASSWORD=$PASSWORD "$BIN" hub -addr "127.0.0.1:$HUB_PORT" -dsn "$DSN" -admin bench \
    >"$WORK/hub.out" 2>"$WORK/hub.err" &
  PIDS+=($!)
  HUB_PID=$!
  wait_for_line "$WORK/hub.err" 120 "Ombrix Hub"
fi
PUBKEY=$(sql "SELECT v FROM ox_settings WHERE k='catalog_pubkey'")

# The router that checks each published version with its own signature verification.
RT_PORT=$(free_port)
RT=http://127.0.0.1:$RT_PORT
"$BIN" router -addr "127.0.0.1:$RT_PORT" -db "$WORK/router.db" -hub "$HUB" -pubkey "$PUBKEY" -sync 24 -open=false \
  >"$WORK/router.out" 2>"$WORK/router.err" </dev/null &
PIDS+=($!)
wait_for_line "$WORK/router.err" 60 "Ombrix Router"

cat >"$WORK/mix.lua" <<'LUA'
-- Rotates over the catalog, the home page and the model list; counts the pages served,
-- which are the views the hub records.
local paths = {"/api/catalog", "/", "/models"}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) n = 0; pages = 0; json = 0 end
function request()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
function response(status, headers, body)
  local t = headers["Content-Type"] or headers["content-type"] or ""
  if status >= 200 and status < 300 then
    if t:find("text/html", 1, true) then pages = pages + 1 else json = json + 1 end
  end
end
function done(summary, latency, requests)
  local p, j = 0, 0
  for _, t in ipairs(threads) do p = p + t:get("pages"); j = j + t:get("json") end
  io.write(string.format("LUA pages=%d json=%d\n", p, j))
end
LUA

# The administrator's session during the load: log in, then edit and publish at intervals.
admin_session() {
  local token i v ver sync
  token=$(curl -sS --noproxy '*' -X POST "$HUB/admin/api/login" -H 'Content-Type: application/json' \
    -d "{\"username\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" | jq -r .token)
  [[ ${#token} == 48 ]] || { echo "ADMIN login failed" ; return 1; }
  echo "ADMIN login ok"
  for ((i = 1; i <= PUBLISHES; i++)); do
    sleep $((SECS / (PUBLISHES + 1)))
    curl -sS --noproxy '*' -X POST "$HUB/admin/api/providers" -H "X-Ombrix-Admin: $token" \
      -H 'Content-Type: application/json' \
      -d "{\"id\":\"bench-load\",\"name\":\"Bench load $i\",\"base_url\":\"http://127.0.0.1:9/v1\",\"notes\":\"round $i\"}" \
      >/dev/null
    v=$(curl -sS --noproxy '*' -X POST "$HUB/admin/api/publish" -H "X-Ombrix-Admin: $token")
    ver=$(jq -r .version <<<"$v")
    # Behind a balancer the other hub takes up to a second to serve a new version.
    for ((k = 0; k < 20; k++)); do
      served=$(curl -sS --noproxy '*' "$HUB/api/catalog" | jq -r '"\(.version) \(.signature)"')
      [[ ${served%% *} == "$ver" ]] && break
      sleep 0.1
    done
    # The router syncs through the same address, so it too may first reach the other hub.
    for ((k = 0; k < 20; k++)); do
      sync=$(curl -sS --noproxy '*' -X POST "$RT/admin/api/sync")
      [[ $(jq -r .version <<<"$sync") == "$ver" ]] && break
      sleep 0.1
    done
    echo "PUBLISH $ver served=${served%% *} sig=${served#* } sync=$(jq -c . <<<"$sync")"
  done
}

echo "hub-load: ${SECS}s, $CONNS clients, $PUBLISHES publishes, hub $HUB"
VISITS_BEFORE=$(sql "SELECT COUNT(*) FROM ox_visit_log")
VERSIONS_BEFORE=$(sql "SELECT COUNT(*) FROM ox_catalog_versions")
admin_session >"$WORK/admin.log" 2>&1 &
ADMIN_PID=$!
wrk -t2 -c"$CONNS" -d"${SECS}s" --timeout 10s --latency -s "$WORK/mix.lua" "$HUB" >"$WORK/wrk.out" 2>&1 || true
wait "$ADMIN_PID" || true
cat "$WORK/wrk.out"
cat "$WORK/admin.log"

FAIL=0
fail() { echo "INCONSISTENT: $*"; FAIL=1; }

# wrk: every answer 2xx/3xx, no socket errors.
grep -q "Non-2xx or 3xx responses" "$WORK/wrk.out" && fail "$(grep 'Non-2xx' "$WORK/wrk.out")"
grep -q "Socket errors" "$WORK/wrk.out" && fail "$(grep 'Socket errors' "$WORK/wrk.out")"
REQS=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
RPS=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
PAGES=$(sed -n 's/^LUA pages=\([0-9]*\) json=.*/\1/p' "$WORK/wrk.out")
JSONS=$(sed -n 's/^LUA pages=[0-9]* json=\([0-9]*\)/\1/p' "$WORK/wrk.out")
[[ -n $REQS && -n $PAGES ]] || fail "wrk printed no figures"

# Visits are written by background tasks: wait until the log stops growing (bounded).
last=-1
for ((i = 0; i < 60; i++)); do
  now=$(sql "SELECT COUNT(*) FROM ox_visit_log")
  [[ $now == "$last" ]] && break
  last=$now
  sleep 1
done
ROWS=$(( $(sql "SELECT COUNT(*) FROM ox_visit_log") - VISITS_BEFORE ))
ROWS_TODAY=$(sql "SELECT COUNT(*) FROM ox_visit_log WHERE day = CURDATE()")
UV_TODAY=$(sql "SELECT COUNT(DISTINCT uid) FROM ox_visit_log WHERE day = CURDATE()")
ROWS_HOME=$(sql "SELECT COUNT(*) FROM ox_visit_log WHERE path = '/'")
ROWS_MODELS=$(sql "SELECT COUNT(*) FROM ox_visit_log WHERE path = '/models'")
ROWS_OTHER=$(sql "SELECT COUNT(*) FROM ox_visit_log WHERE path NOT IN ('/', '/models')")

TOKEN=$(curl -sS --noproxy '*' -X POST "$HUB/admin/api/login" -H 'Content-Type: application/json' \
  -d "{\"username\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" | jq -r .token)
STATS=$(curl -sS --noproxy '*' "$HUB/admin/api/stats" -H "X-Ombrix-Admin: $TOKEN")
S_TOTAL=$(jq .stats.total_pv <<<"$STATS")
S_TODAY=$(jq .stats.today_pv <<<"$STATS")
S_UV=$(jq .stats.today_uv <<<"$STATS")
S_MONTH=$(jq .stats.month_pv <<<"$STATS")
S_LASTDAY=$(jq '.stats.days[-1].pv' <<<"$STATS")
S_HOME=$(jq '[.stats.top[] | select(.path == "/") | .pv] | add // 0' <<<"$STATS")
S_MODELS=$(jq '[.stats.top[] | select(.path == "/models") | .pv] | add // 0' <<<"$STATS")

[[ $S_TOTAL == "$ROWS" ]] || fail "stats total_pv $S_TOTAL, visit log rows $ROWS"
[[ $S_TODAY == "$ROWS_TODAY" ]] || fail "stats today_pv $S_TODAY, rows of today $ROWS_TODAY"
[[ $S_UV == "$UV_TODAY" ]] || fail "stats today_uv $S_UV, distinct visitors today $UV_TODAY"
[[ $S_MONTH == "$ROWS" ]] || fail "stats month_pv $S_MONTH, rows $ROWS"
[[ $S_LASTDAY == "$S_TODAY" ]] || fail "last day of the series $S_LASTDAY, today_pv $S_TODAY"
[[ $S_HOME == "$ROWS_HOME" && $S_MODELS == "$ROWS_MODELS" ]] ||
  fail "top paths / $S_HOME and /models $S_MODELS, rows $ROWS_HOME and $ROWS_MODELS"
[[ $ROWS_OTHER == 0 ]] || fail "$ROWS_OTHER visits recorded for paths that were not requested"
# wrk sends no cookie, so every page view is a new visitor.
[[ $UV_TODAY == "$ROWS_TODAY" ]] || fail "distinct visitors $UV_TODAY for $ROWS_TODAY cookie-less views"
# A view is recorded when the request reaches its page, before the answer is written, so the
# pages still in flight when wrk stopped (at most one per connection) count too.
(( ROWS >= PAGES && ROWS <= PAGES + CONNS )) || fail "pages served $PAGES, views recorded $ROWS (allowed up to $CONNS in flight)"

# Catalog versions: consecutive, one per publish after those already there, each synced by
# the router.
mapfile -t VERSIONS < <(sql "SELECT version FROM ox_catalog_versions ORDER BY version")
(( ${#VERSIONS[@]} == VERSIONS_BEFORE + PUBLISHES )) ||
  fail "${#VERSIONS[@]} versions for $VERSIONS_BEFORE + $PUBLISHES publishes"
for ((i = 1; i < ${#VERSIONS[@]}; i++)); do
  (( VERSIONS[i] == VERSIONS[i - 1] + 1 )) || fail "version ${VERSIONS[i]} does not follow ${VERSIONS[i - 1]}"
done
VERIFIED=0
while read -r _ ver served sig sync; do
  stored=$(sql "SELECT signature FROM ox_catalog_versions WHERE version = '$ver'")
  [[ ${served#served=} == "$ver" ]] || fail "published $ver, /api/catalog then served ${served#served=}"
  [[ ${sig#sig=} == "$stored" ]] || fail "served signature of $ver differs from the stored one"
  if [[ $(jq -r '"\(.ok) \(.version)"' <<<"${sync#sync=}") == "true $ver" ]]; then
    VERIFIED=$((VERIFIED + 1))
  else
    fail "router could not apply $ver: ${sync#sync=}"
  fi
done < <(grep '^PUBLISH ' "$WORK/admin.log")
(( VERIFIED == PUBLISHES )) || fail "$VERIFIED of $PUBLISHES published versions verified by the router"

RSS=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$HUB_PID/status" 2>/dev/null || echo "?")
echo
echo "== hub-load figures"
echo "requests            $REQS in ${SECS}s ($RPS req/s), pages $PAGES, catalog $JSONS"
echo "visit log rows      $ROWS (stats: total $S_TOTAL, today $S_TODAY, uv $S_UV, / $S_HOME, /models $S_MODELS)"
echo "catalog versions    ${VERSIONS[*]}"
echo "verified by router  $VERIFIED of $PUBLISHES"
echo "hub resident memory $RSS"
if ((FAIL)); then
  echo "hub-load: INCONSISTENT"
  exit 1
fi
echo "hub-load: consistent"
