#!/usr/bin/env bash
# Instructions per relayed request, counted by callgrind: the router and nginx as a one-worker
# reverse proxy in front of the same mock upstream, each run under valgrind, for a ~1 KB JSON
# chat request and a 20-event stream. Instruction counts do not move with the machine's load
# the way requests/s and CPU time do, so this is the figure to compare builds with on a
# shared machine. OMBRIX_BASE=<another ombrix binary> adds that build to the same run;
# KEEP=<dir> keeps the callgrind dumps there (callgrind_annotate --inclusive=yes reads them).
# CONC=<n> counts under wrk with n connections for the given number of seconds instead (the
# count is then per answer wrk got; any non-2xx answer fails the run): what concurrency adds.
# PRELOAD=<shared library> runs the router with it preloaded (another malloc, say).
# Builds nothing: run scripts/build.sh first. Everything listens on 127.0.0.1 and is stopped
# on exit.
#   bench/relay-instructions.sh [requests per mode (default 300), or seconds with CONC (default 5)]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CONC=${CONC:-}
N=${1:-$([[ -n $CONC ]] && echo 5 || echo 300)}
WARM=50
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
for tool in valgrind callgrind_control callgrind_annotate sqlite3 curl ${CONC:+wrk}; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "nginx is missing (scripts/deps.sh installs it)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ombrix-instr.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $WORK/nginx-up.pid ]] && kill "$(cat "$WORK/nginx-up.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib.sh
UP=$(free_port)
relay_fixtures "$UP"
echo "$BODY" >"$WORK/json.body"
echo "$SBODY" >"$WORK/stream.body"
"$NGINX" -c "$WORK/nginx-up.conf" -p "$WORK" 2>/dev/null

# Sends `count` requests of one mode on one keep-alive connection and checks every answer.
send() { # port path body-file auth count
  python3 - "$@" <<'PY'
import http.client, sys
port, path, body_file, auth, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
body = open(body_file, 'rb').read().strip()
conn = http.client.HTTPConnection('127.0.0.1', int(port), timeout=60)
headers = {'Content-Type': 'application/json'}
if auth != '-':
    headers['Authorization'] = 'Bearer ' + auth
for _ in range(count):
    conn.request('POST', path, body, headers)
    r = conn.getresponse()
    data = r.read()
    if r.status != 200 or not (b'chat.completion' in data):
        sys.exit(f'bad answer {r.status}: {data[:200]!r}')
PY
}

# Sends requests of one mode with wrk on $CONC connections for $N seconds; prints how many
# answers came, or fails when any was not a 2xx.
send_wrk() { # port path body-file auth
  local script=$WORK/wrk-$RANDOM.lua out
  wrk_post_script "$script" "$(cat "$3")" "$4"
  out=$(wrk -t1 -c"$CONC" -d"$N" -s "$script" "http://127.0.0.1:$1$2")
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx answers under wrk: $out" >&2; exit 1; fi
  sed -nE 's/^ *([0-9]+) requests in .*/\1/p' <<<"$out"
}

# The program total of a callgrind dump.
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(/,/, "", $1); print $1; exit }'; }

# Runs the warm-up, then each mode between a zeroing and a dump; prints "json stream"
# instructions per request. $1 = pid under callgrind, $2 = port, $3/$4 = json/stream path,
# $5 = auth, $6 = dump file prefix.
count_modes() {
  local pid=$1 port=$2 jpath=$3 spath=$4 auth=$5 out=$6 mode path body file n answers
  send "$port" "$jpath" "$WORK/json.body" "$auth" "$WARM"
  send "$port" "$spath" "$WORK/stream.body" "$auth" "$WARM"
  for mode in json stream; do
    [[ $mode == json ]] && path=$jpath || path=$spath
    callgrind_control -z "$pid" >/dev/null 2>&1
    if [[ -n $CONC ]]; then
      answers=$(send_wrk "$port" "$path" "$WORK/$mode.body" "$auth")
    else
      send "$port" "$path" "$WORK/$mode.body" "$auth" "$N"
      answers=$N
    fi
    # The router writes its queued rows every 250 ms: let the last batch land in this count.
    sleep 0.6
    callgrind_control --dump="$mode" "$pid" >/dev/null 2>&1
    file=$(ls -t "$out".* 2>/dev/null | head -1)
    n=$(total "$file")
    printf '%s ' "$(awk -v t="$n" -v n="$answers" 'BEGIN { printf "%.0f", t / n }')"
    if [[ -n ${KEEP:-} ]]; then mv "$file" "$KEEP/$(basename "$out")-$mode"; else rm -f "$file"; fi
  done
  echo
}

await_port() { # log-file regex
  local p=""
  for _ in $(seq 1 300); do
    p=$(sed -nE "$2" "$1" 2>/dev/null | head -1)
    [[ -n $p ]] && { echo "$p"; return; }
    sleep 0.1
  done
  return 1
}

router_count() { # binary label
  local dir=$WORK/rt-$2 pid port key
  mkdir -p "$dir"
  sqlite3 "$dir/bench.db" 'PRAGMA journal_mode' >/dev/null
  (cd "$dir" && exec env ${PRELOAD:+LD_PRELOAD=$PRELOAD} valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$1" router -addr 127.0.0.1:0 \
    -db "$dir/bench.db" -open=false -hub http://127.0.0.1:1 >"$dir/out" 2>"$dir/err" </dev/null) &
  pid=$!
  PIDS+=("$pid")
  port=$(await_port "$dir/err" 's|.*Ombrix Router 已启动：http://127\.0\.0\.1:([0-9]+).*|\1|p') \
    || { echo "router ($2) did not start under valgrind" >&2; cat "$dir/err" >&2; exit 1; }
  sqlite3 "$dir/bench.db" <<SQL
INSERT INTO rt_providers VALUES('mock','Mock','openai','http://127.0.0.1:$UP/json','','','',1);
INSERT INTO rt_providers VALUES('mocksse','Mock SSE','openai','http://127.0.0.1:$UP/sse','','','',2);
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench','bench','bench','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench-sse','bench-sse','bench-sse','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench','mock','bench',1000000,100000000,0,'','');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench-sse','mocksse','bench',1000000,100000000,0,'','');
INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('mock','sk-bench'),('mocksse','sk-bench');
SQL
  key=$(sqlite3 "$dir/bench.db" "SELECT v FROM rt_settings WHERE k='unified_key'")
  # callgrind_control finds the process by pid; valgrind runs it under that pid.
  count_modes "$pid" "$port" /v1/chat/completions /v1/chat/completions "$key" "$dir/cg.out" | sed "s/^/$2 /"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

nginx_count() {
  local port pid
  port=$(free_port)
  nginx_conf proxy "upstream mock { server 127.0.0.1:$UP; keepalive 64; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
  # One process that both listens and proxies, so the whole proxy is under callgrind.
  valgrind --tool=callgrind --callgrind-out-file="$WORK/ngx.out" "$NGINX" -c "$WORK/nginx-proxy.conf" -p "$WORK" \
    -g 'daemon off; master_process off;' >"$WORK/ngx.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$port/json/x" -d '{}' && break
    sleep 0.1
  done
  count_modes "$pid" "$port" /json/chat/completions /sse/chat/completions - "$WORK/ngx.out" | sed 's/^/nginx /'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

if [[ -n $CONC ]]; then
  echo "Instructions per relayed request (callgrind, all threads; $WARM to warm up, then wrk on $CONC connections for ${N}s per mode)"
else
  echo "Instructions per relayed request (callgrind, all threads; $WARM to warm up, then $N per mode on one keep-alive connection)"
fi
[[ -n ${PRELOAD:-} ]] && echo "router run with LD_PRELOAD=$PRELOAD"
results=$(
  nginx_count
  router_count "$BIN" router
  [[ -n ${OMBRIX_BASE:-} ]] && router_count "$OMBRIX_BASE" base
  true
)
printf '%-8s %12s %12s %10s %10s\n' who json stream "json×ngx" "stream×ngx"
read -r _ nj ns <<<"$(grep '^nginx ' <<<"$results")"
while read -r who j s; do
  printf '%-8s %12s %12s %10s %10s\n' "$who" "$j" "$s" \
    "$(awk -v a="$j" -v b="$nj" 'BEGIN { printf "%.2f", a / b }')" "$(awk -v a="$s" -v b="$ns" 'BEGIN { printf "%.2f", a / b }')"
done <<<"$results"
