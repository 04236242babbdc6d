#!/usr/bin/env bash
# Hub benchmark: the cached /api/catalog, the home page and a model page at concurrency 64,
# each side by side with nginx (one worker) serving the very same bytes as a static file, in one run;
# requests/s, p50/p99 and CPU time per request of each server.
#
# Builds nothing (run scripts/build.sh first). Starts its own MariaDB (scripts/mariadb.sh),
# a hub from build/ombrix or $OMBRIX_BINARY, and nginx, all on 127.0.0.1; stops them on exit.
#   bench/hub.sh [seconds-per-run (default 5)] [connections (default 64)]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-5}
CONNS=${2:-64}
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $BIN ]] || { echo "no executable at $BIN (run scripts/build.sh or set OMBRIX_BINARY)" >&2; exit 1; }
for tool in wrk curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ombrix-hb.XXXXXX)
DBDIR=$WORK/db
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [[ -f $WORK/nginx-static.pid ]] && kill "$(cat "$WORK/nginx-static.pid")" 2>/dev/null || true
  scripts/mariadb.sh stop "$DBDIR" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
. bench/lib.sh

DSN=$(scripts/mariadb.sh start "$DBDIR")
HUB_PORT=$(free_port); NGX_PORT=$(free_port)
HUB=http://127.0.0.1:$HUB_PORT
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
OMBRIX_ADMIN_PASSWORD=$PASSWORD "$BIN" hub -addr "127.0.0.1:$HUB_PORT" -dsn "$DSN" -admin bench \
  >"$WORK/hub.out" 2>"$WORK/hub.err" &
HUB_PID=$!
PIDS+=("$HUB_PID")
for _ in $(seq 1 600); do grep -q "Ombrix Hub" "$WORK/hub.err" 2>/dev/null && break; sleep 0.1; done
TOKEN=$(curl -sS --noproxy '*' -X POST "$HUB/admin/api/login" -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"password\":\"$PASSWORD\"}" | jq -r .token)
curl -sS --noproxy '*' -X POST "$HUB/admin/api/publish" -H "X-Ombrix-Admin: $TOKEN" >/dev/null

# The same bytes as static files for nginx.
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"  # nginx workers run as an unprivileged user
curl -sS --noproxy '*' -o "$WORK/www/catalog.json" "$HUB/api/catalog"
curl -sS --noproxy '*' -o "$WORK/www/index.html" "$HUB/"
# The first model of the listing (the first card on the home page).
MODEL_PATH=/model/$(curl -sS --noproxy '*' "$HUB/api/models" | jq -r '.models[0].slug')
curl -sS --noproxy '*' -o "$WORK/www/model.html" "$HUB$MODEL_PATH"
nginx_conf static "types { application/json json; text/html html; }
  server { listen 127.0.0.1:$NGX_PORT; root $WORK/www; }"
"$NGINX" -c "$WORK/nginx-static.conf" -p "$WORK" 2>/dev/null
sleep 0.3
NGX_WORKER=$(pgrep -P "$(cat "$WORK/nginx-static.pid")" | head -1)

cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/,"",v); printf "%.3f", v/1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v); printf "%.3f", v } else if (v ~ /s$/) { sub(/s$/,"",v); printf "%.3f", v*1000 } else print "nan" }'; }
# Prints "rps p50ms p99ms cpu-us-per-request errors" for one wrk run against $1, CPU of pid $2.
measure() {
  local out before after
  before=$(cpu_s "$2")
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$1" 2>&1)
  after=$(cpu_s "$2")
  local n errs
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ {e = e $0 "; "} END {print (e == "" ? "none" : "\"" e "\"")}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")" \
    "$(awk -v a="$before" -v b="$after" -v n="$n" 'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / n; else print 0 }')" "$errs"
}

echo "Hub benchmark: ${SECS}s per run, $CONNS connections, $(nproc) cores, nginx with one worker"
printf "%-24s %8s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s\n" page bytes "hub/s" p50ms p99ms cpuµs "nginx/s" p50ms p99ms cpuµs "ratio" "cpu×"
for page in "/api/catalog catalog.json" "/ index.html" "$MODEL_PATH model.html"; do
  read -r path file <<<"$page"
  read -r hr h50 h99 hcpu herr <<<"$(measure "$HUB$path" "$HUB_PID")"
  read -r nr n50 n99 ncpu nerr <<<"$(measure "http://127.0.0.1:$NGX_PORT/$file" "$NGX_WORKER")"
  printf "%-24s %8s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s\n" "$path" "$(stat -c %s "$WORK/www/$file")" \
    "$hr" "$h50" "$h99" "$hcpu" "$nr" "$n50" "$n99" "$ncpu" \
    "$(awk -v a="$hr" -v b="$nr" 'BEGIN { printf "%.2f", a / b }')" "$(awk -v a="$hcpu" -v b="$ncpu" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  [[ $herr == none && $nerr == none ]] || echo "  errors: hub $herr, nginx $nerr"
done
[[ -n ${HUB_PERF:-} ]] && { (wrk -t2 -c"$CONNS" -d8s "$HUB$HUB_PERF" >/dev/null &); sleep 1; perf record -F 2000 -g -p "$HUB_PID" -o /tmp/hub-perf.data -- sleep 5 >/dev/null 2>&1; }
echo "hub RSS: $(awk '/VmRSS/ {print $2}' "/proc/$HUB_PID/status") KiB"
