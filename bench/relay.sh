#!/usr/bin/env bash
# Relay benchmark: the same mock upstream called directly, through nginx as a plain
# reverse proxy, and through the router, side by side in one run. Builds nothing: run
# scripts/build.sh first. Everything listens on 127.0.0.1 and is stopped on exit.
#   bench/relay.sh [seconds-per-run (default 5)]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-5}
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "nginx is missing" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/ombrix-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $WORK/nginx.pid ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
UP=$(free_port); PROXY=$(free_port); RT=$(free_port)

# ~1 KB chat body.
CONTENT=$(head -c 900 /dev/zero | tr '\0' 'a')
BODY="{\"model\":\"bench\",\"messages\":[{\"role\":\"user\",\"content\":\"$CONTENT\"}],\"max_tokens\":64}"
SBODY="{\"model\":\"bench-sse\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$CONTENT\"}]}"
ANSWER='{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":9,"total_tokens":259}}'
EVENTS=""
for i in $(seq 1 20); do
  EVENTS+="data: {\\\"id\\\":\\\"c\\\",\\\"object\\\":\\\"chat.completion.chunk\\\",\\\"choices\\\":[{\\\"index\\\":0,\\\"delta\\\":{\\\"content\\\":\\\"tok$i \\\"}}]}\\n\\n"
done
EVENTS+="data: [DONE]\\n\\n"

mkdir -p "$WORK/nginx"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  upstream mock { server 127.0.0.1:$UP; keepalive 64; }
  server {
    listen 127.0.0.1:$UP;
    location /json/ { default_type application/json; return 200 '$ANSWER'; }
    location /sse/ { default_type text/event-stream; return 200 "$EVENTS"; }
  }
  server {
    listen 127.0.0.1:$PROXY;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null

mkdir -p "$WORK/rt"
(cd "$WORK/rt" && exec "$BIN" router -addr "127.0.0.1:$RT" -db "$WORK/rt/bench.db" -open=false -hub "http://127.0.0.1:1" \
  >"$WORK/router.out" 2>"$WORK/router.err" </dev/null) &
RPID=$!
PIDS+=("$RPID")
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$RT/healthz" >/dev/null && break; sleep 0.1; done
sqlite3 "$WORK/rt/bench.db" <<SQL
INSERT INTO rt_providers VALUES('mock','Mock','openai','http://127.0.0.1:$UP/json','','','',1);
INSERT INTO rt_providers VALUES('mocksse','Mock SSE','openai','http://127.0.0.1:$UP/sse','','','',2);
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench','bench','bench','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench-sse','bench-sse','bench-sse','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench','mock','bench',0,0,0,'','');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench-sse','mocksse','bench',0,0,0,'','');
INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('mock','sk-bench'),('mocksse','sk-bench');
SQL
KEY=$(sqlite3 "$WORK/rt/bench.db" "SELECT v FROM rt_settings WHERE k='unified_key'")
curl -sf -H "Authorization: Bearer $KEY" -d "$BODY" "http://127.0.0.1:$RT/v1/chat/completions" | grep -q chat.completion \
  || { echo "router relay does not answer; see $WORK/router.err" >&2; cat "$WORK/router.err" >&2; exit 1; }

lua() { # $1 = body
  cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$1]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $KEY"
LUA
}

# Prints "rps p50ms p99ms" for one wrk run.
measure() { # url conns
  local out
  out=$(wrk -t"$(( $2 < 2 ? 1 : 2 ))" -c"$2" -d"${SECS}s" --latency -s "$WORK/post.lua" "$1" 2>&1)
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/,"",v); printf "%.3f", v/1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v); printf "%.3f", v } else if (v ~ /s$/) { sub(/s$/,"",v); printf "%.3f", v*1000 } else print "nan" }'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$RPID/status"; }

echo "Relay benchmark: ${SECS}s per run, wrk on loopback, $(nproc) cores"
echo "router idle RSS: $(rss_kb) KiB"
printf "%-8s %-5s | %10s %8s %8s | %10s %8s %8s | %10s %8s %8s | %8s %8s\n" mode conc "direct/s" p50ms p99ms "nginx/s" p50ms p99ms "router/s" p50ms p99ms "rt/dir" "rt/ngx"
for mode in json stream; do
  if [[ $mode == json ]]; then lua "$BODY"; else lua "$SBODY"; fi
  [[ $mode == json ]] && path=json || path=sse
  for c in 1 16 64; do
    read -r d50 d50a d99 <<<"$(measure "http://127.0.0.1:$UP/$path/chat/completions" "$c")"
    read -r n50 n50a n99 <<<"$(measure "http://127.0.0.1:$PROXY/$path/chat/completions" "$c")"
    read -r r50 r50a r99 <<<"$(measure "http://127.0.0.1:$RT/v1/chat/completions" "$c")"
    printf "%-8s %-5s | %10s %8s %8s | %10s %8s %8s | %10s %8s %8s | %8.2f %8.2f\n" "$mode" "$c" \
      "$d50" "$d50a" "$d99" "$n50" "$n50a" "$n99" "$r50" "$r50a" "$r99" \
      "$(awk -v a="$r50" -v b="$d50" 'BEGIN{print a/b}')" "$(awk -v a="$r50" -v b="$n50" 'BEGIN{print a/b}')"
    [[ $c == 64 ]] && echo "router RSS under load (c=64, $mode): $(rss_kb) KiB"
  done
done
