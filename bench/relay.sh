#!/usr/bin/env bash
# Relay benchmark: the same mock upstream called directly, through nginx as a plain
# reverse proxy, and through the router, side by side in one run: throughput, latency and
# CPU time per request (JSON and 20-event streams at concurrency 1/16/64), time to the
# first streamed event, and the router's memory idle, under load and with 1000 open
# streams. The same rows again with the mock behind TLS ("tls": HTTP/1.1 only; "h2": the
# same mock offering HTTP/2 through ALPN), its certificate made for the run and trusted by
# the router through SSL_CERT_FILE and by nginx through proxy_ssl_trusted_certificate. Builds nothing: run scripts/build.sh first. Everything listens on 127.0.0.1 and
# is stopped on exit. Only successful answers (2xx/3xx) count as throughput; each row
# prints the errors of its three targets (non-2xx/3xx answers plus socket errors), and the
# run fails (exit 1, after printing everything) when more than 0.1 % of the answers of any
# row or target were errors.
#   bench/relay.sh [seconds-per-run (default 5)]   STREAMS=n (default 1000) streams held open
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-5}
STREAMS=${STREAMS:-1000}
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "nginx is missing" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/ombrix-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$WORK"/nginx-*.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib.sh
UP=$(free_port); PROXY=$(free_port); HOLD=$(free_port)
UPTLS=$(free_port); UPH2=$(free_port); PROXYTLS=$(free_port); PROXYH2=$(free_port)

# A certificate for 127.0.0.1, made for this run (and deleted with $WORK).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# Three nginx instances, one worker each: the mock upstream, the same mock behind TLS, and
# the reverse proxy in front of them, so the proxy's CPU time is its own. Every connection
# is kept for as many requests as come, so no row pays handshakes the others do not.
relay_fixtures "$UP"
MOCK_LOCATIONS="location /json/ { default_type application/json; return 200 '$ANSWER'; }
    location /sse/ { default_type text/event-stream; return 200 \"$EVENTS\"; }"
# The protocol of each request is logged (buffered) to show which ones came over HTTP/2.
# (In each server: the http block's "access_log off" would silence one set beside it.)
TLS_LOG="access_log $WORK/tls-access.log proto buffer=64k flush=1s;"
nginx_conf tls "log_format proto \$server_port:\$server_protocol;
  ssl_certificate $WORK/cert.pem;
  ssl_certificate_key $WORK/key.pem;
  ssl_session_cache shared:tls:1m;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$UPTLS ssl; $TLS_LOG $MOCK_LOCATIONS }
  server { listen 127.0.0.1:$UPH2 ssl http2; $TLS_LOG $MOCK_LOCATIONS }"
proxy_to() { # listen-port upstream-name scheme
  echo "server {
    listen 127.0.0.1:$1;
    location / {
      proxy_pass $3://$2;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $WORK/cert.pem;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
  }"
}
nginx_conf proxy "upstream mock { server 127.0.0.1:$UP; keepalive 64; }
  upstream mocktls { server 127.0.0.1:$UPTLS; keepalive 64; }
  upstream mockh2 { server 127.0.0.1:$UPH2; keepalive 64; }
  $(proxy_to "$PROXY" mock http)
  $(proxy_to "$PROXYTLS" mocktls https)
  $(proxy_to "$PROXYH2" mockh2 https)"
for name in up tls proxy; do "$NGINX" -c "$WORK/nginx-$name.conf" -p "$WORK" 2>/dev/null; done
sleep 0.3
NGINX_WORKER=$(pgrep -P "$(cat "$WORK/nginx-proxy.pid")" | head -1)

mkdir -p "$WORK/rt"
# Port 0: the router takes a free port and names it in its start line.
# The router trusts the run's certificate (and only it) as its CA store. Its limit on requests
# in flight (512 by default) is raised above the streams held open, or the rest would be 503s.
(cd "$WORK/rt" && SSL_CERT_FILE="$WORK/cert.pem" exec "$BIN" router -addr "127.0.0.1:0" -db "$WORK/rt/bench.db" -open=false -hub "http://127.0.0.1:1" \
  -max-requests $((STREAMS + 64)) \
  >"$WORK/router.out" 2>"$WORK/router.err" </dev/null) &
RPID=$!
PIDS+=("$RPID")
RT=""
for _ in $(seq 1 100); do
  RT=$(sed -nE 's|.*Ombrix Router 已启动：http://127\.0\.0\.1:([0-9]+).*|\1|p' "$WORK/router.err")
  [[ -n $RT ]] && break
  sleep 0.1
done
[[ -n $RT ]] || { echo "router did not start; see below" >&2; cat "$WORK/router.err" >&2; exit 1; }
sqlite3 "$WORK/rt/bench.db" <<SQL
INSERT INTO rt_providers VALUES('mock','Mock','openai','http://127.0.0.1:$UP/json','','','',1);
INSERT INTO rt_providers VALUES('mocksse','Mock SSE','openai','http://127.0.0.1:$UP/sse','','','',2);
INSERT INTO rt_providers VALUES('mockhold','Mock held streams','openai','http://127.0.0.1:$HOLD','','','',3);
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench-hold','bench-hold','bench-hold','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench-hold','mockhold','bench',0,0,0,'','');
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench','bench','bench','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('bench-sse','bench-sse','bench-sse','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench','mock','bench',1000000,100000000,0,'','');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('bench-sse','mocksse','bench',1000000,100000000,0,'','');
INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('mock','sk-bench'),('mocksse','sk-bench'),('mockhold','sk-bench');
SQL
# The TLS mocks: provider, model and endpoint per upstream and mode (bench-tls, bench-sse-h2...).
for up in "tls $UPTLS" "h2 $UPH2"; do
  read -r sfx port <<<"$up"
  for m in "bench /json" "bench-sse /sse"; do
    read -r model path <<<"$m"
    sqlite3 "$WORK/rt/bench.db" <<SQL
INSERT INTO rt_providers VALUES('mock-$model-$sfx','Mock $sfx','openai','https://127.0.0.1:$port$path','','','',9);
INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES('$model-$sfx','$model-$sfx','$model-$sfx','bench','["chat"]','[]',8192,1024,'');
INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) VALUES('$model-$sfx','mock-$model-$sfx','bench',1000000,100000000,0,'','');
INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('mock-$model-$sfx','sk-bench');
SQL
  done
done
KEY=$(sqlite3 "$WORK/rt/bench.db" "SELECT v FROM rt_settings WHERE k='unified_key'")
# Each of the three targets gives each model's whole answer before anything is measured.
# The bodies for one upstream: the models of the plain mock, or of a TLS one ("-tls", "-h2").
bodies_for() { # model-suffix
  JBODY=${BODY/\"model\":\"bench\"/\"model\":\"bench$1\"}
  JSBODY=${SBODY/\"model\":\"bench-sse\"/\"model\":\"bench-sse$1\"}
}
check_answers() { # url auth-header model-suffix
  local json sse
  bodies_for "$3"
  json=$(curl -sf -H "$2" -H 'Content-Type: application/json' -d "$JBODY" "$1") || return 1
  grep -q '"object":"chat.completion"' <<<"$json" || return 1
  sse=$(curl -sfN -H "$2" -H 'Content-Type: application/json' -d "$JSBODY" "$1") || return 1
  [[ $(grep -c '^data: {' <<<"$sse") == 20 ]] && grep -q '^data: \[DONE\]' <<<"$sse"
}
for target in "direct http://127.0.0.1:$UP/json/chat/completions" "nginx http://127.0.0.1:$PROXY/json/chat/completions" \
  "direct-tls https://127.0.0.1:$UPTLS/json/chat/completions" "nginx-tls http://127.0.0.1:$PROXYTLS/json/chat/completions" \
  "direct-h2 https://127.0.0.1:$UPH2/json/chat/completions" "nginx-h2 http://127.0.0.1:$PROXYH2/json/chat/completions"; do
  read -r name url <<<"$target"
  # The mock serves JSON under /json/ and the stream under /sse/; the router picks by model.
  json=$(curl -sf --cacert "$WORK/cert.pem" -d "$BODY" "$url") && grep -q '"object":"chat.completion"' <<<"$json" \
    && [[ $(curl -sf --cacert "$WORK/cert.pem" -d "$SBODY" "${url/json/sse}" | grep -c '^data: {') == 20 ]] \
    || { echo "$name target does not answer as it should" >&2; exit 1; }
done
check_answers "http://127.0.0.1:$RT/v1/chat/completions" "Authorization: Bearer $KEY" "" \
  || { echo "router relay does not answer as it should; see below" >&2; cat "$WORK/router.err" >&2; exit 1; }
# Idle memory once plain upstreams were used, then once TLS ones were too (curl's TLS library
# set up with the CA store): real upstreams are HTTPS, so the second is what a user sees.
sleep 0.3
IDLE_RSS=$(awk '/VmRSS/ {print $2}' "/proc/$RPID/status")
for sfx in -tls -h2; do
  check_answers "http://127.0.0.1:$RT/v1/chat/completions" "Authorization: Bearer $KEY" "$sfx" \
    || { echo "router relay${sfx:+ ($sfx)} does not answer as it should; see below" >&2; cat "$WORK/router.err" >&2; exit 1; }
done
[[ $(curl -s --http2 --cacert "$WORK/cert.pem" -o /dev/null -w '%{http_version}' -d "$BODY" \
  "https://127.0.0.1:$UPH2/json/chat/completions") == 2 ]] || { echo "the h2 mock does not offer HTTP/2" >&2; exit 1; }

lua() { wrk_post_script "$WORK/post.lua" "$1" "$KEY"; } # $1 = body

# CPU seconds (user + system) a process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Prints "ok/s p50ms p99ms cpu-us-per-ok-answer errors error-permille" for one wrk run; $3
# is the pid whose CPU counts. Only 2xx/3xx answers count as throughput and carry the CPU
# time; errors are wrk's "Non-2xx or 3xx responses" plus its socket errors (connect, read,
# write, timeout), out of the answers plus the socket errors.
measure() { # url conns pid
  local out before after
  before=$(cpu_s "$3")
  # A target that refuses connections makes wrk stop at once: no answers, counted below.
  out=$(wrk -t"$(( $2 < 2 ? 1 : 2 ))" -c"$2" -d"${SECS}s" --latency -s "$WORK/post.lua" "$1" 2>&1) || true
  after=$(cpu_s "$3")
  local p50 p99 n took bad sock ok
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  took=$(awk '/requests in/ {v = $4; sub(/,$/, "", v); if (v ~ /ms$/) { sub(/ms$/, "", v); v /= 1000 }
                             else if (v ~ /m$/) { sub(/m$/, "", v); v *= 60 } else sub(/s$/, "", v); print v}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  sock=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<<"$out")
  n=${n:-0} bad=${bad:-0} sock=${sock:-0}
  ok=$((n - bad))
  awk -v ok="$ok" -v took="$took" -v p50="$(to_ms "$p50")" -v p99="$(to_ms "$p99")" -v a="$before" -v b="$after" \
      -v err="$((bad + sock))" -v all="$((n + sock))" 'BEGIN {
    printf "%.2f %s %s %s %d %.2f\n", (took > 0 ? ok / took : 0), p50, p99,
      (ok > 0 ? sprintf("%.1f", (b - a) * 1e6 / ok) : "n/a"), err, (all > 0 ? err * 1000 / all : 1000)
  }'
}
# True when an error share in per mille is above 0.1 % (a run with no answers at all counts
# as 1000 ‰).
too_many() { awk -v e="$1" 'BEGIN { exit !(e > 1) }'; }
FAILED=()
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us$/,"",v); printf "%.3f", v/1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v); printf "%.3f", v } else if (v ~ /s$/) { sub(/s$/,"",v); printf "%.3f", v*1000 } else print "nan" }'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$RPID/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "Relay benchmark: ${SECS}s per run, wrk on loopback, $(nproc) cores, nginx with one worker"
sleep 0.3
echo "router idle RSS: $IDLE_RSS KiB after plain answers, $(rss_kb) KiB after TLS ones too"
echo "ok/s: 2xx/3xx answers per second; cpuµs: CPU per such answer; err: errors (non-2xx/3xx + socket) direct/nginx/router"
printf "%-10s %-4s | %9s %7s %7s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s %6s %6s | %s\n" mode conc \
  "direct/s" p50ms p99ms "nginx/s" p50ms p99ms "cpuµs" "router/s" p50ms p99ms "cpuµs" "rt/ngx" "cpu×" "added×" "p99+×" err
SUMMARY=()
# One block of rows: JSON and stream at 1/16/64 connections, direct, through nginx and
# through the router, for one upstream.
rows() { # label direct-base nginx-base model-suffix
  local label=$1 mode path c
  bodies_for "$4"
  for mode in json stream; do
    if [[ $mode == json ]]; then lua "$JBODY"; path=json; else lua "$JSBODY"; path=sse; fi
    for c in 1 16 64; do
      read -r dr dp50 dp99 _ derr dpm <<<"$(measure "$2/$path/chat/completions" "$c" "$RPID")"
      read -r nr np50 np99 ncpu nerr npm <<<"$(measure "$3/$path/chat/completions" "$c" "$NGINX_WORKER")"
      read -r rr rp50 rp99 rcpu rerr rpm <<<"$(measure "http://127.0.0.1:$RT/v1/chat/completions" "$c" "$RPID")"
      for who in "direct $dpm" "nginx $npm" "router $rpm"; do
        read -r name pm <<<"$who"
        too_many "$pm" && FAILED+=("$label$mode c=$c $name: ${pm}‰ of its answers were errors (1000: none answered)")
      done
      # Added latency: p50 (p99) through the proxy minus p50 (p99) direct.
      nadd=$(awk -v a="$np50" -v b="$dp50" 'BEGIN { printf "%.3f", a - b }')
      radd=$(awk -v a="$rp50" -v b="$dp50" 'BEGIN { printf "%.3f", a - b }')
      nadd99=$(awk -v a="$np99" -v b="$dp99" 'BEGIN { printf "%.3f", a - b }')
      radd99=$(awk -v a="$rp99" -v b="$dp99" 'BEGIN { printf "%.3f", a - b }')
      printf "%-10s %-4s | %9s %7s %7s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s %6s %6s %6s | %s\n" "$label$mode" "$c" \
        "$dr" "$dp50" "$dp99" "$nr" "$np50" "$np99" "$ncpu" "$rr" "$rp50" "$rp99" "$rcpu" \
        "$(ratio "$rr" "$nr")" "$(ratio "$rcpu" "$ncpu")" "$(ratio "$radd" "$nadd")" "$(ratio "$radd99" "$nadd99")" \
        "$derr/$nerr/$rerr"
      [[ $c == 1 ]] && SUMMARY+=("$label$mode c=1 added p50: router ${radd} ms, nginx ${nadd} ms; added p99: router ${radd99} ms, nginx ${nadd99} ms")
      if [[ $c == 64 && -z $label ]]; then echo "router RSS under load (c=64, $mode): $(rss_kb) KiB"; fi
    done
  done
}
rows "" "http://127.0.0.1:$UP" "http://127.0.0.1:$PROXY" ""
rows "tls " "https://127.0.0.1:$UPTLS" "http://127.0.0.1:$PROXYTLS" -tls
rows "h2 " "https://127.0.0.1:$UPH2" "http://127.0.0.1:$PROXYH2" -h2
printf '%s\n' "${SUMMARY[@]}"
# nginx speaks HTTP/1.1 to upstreams, and wrk too: the HTTP/2 requests the h2 mock saw are the router's.
sleep 1.2
echo "requests the h2 mock got over HTTP/2: $(grep -c "^$UPH2:HTTP/2.0" "$WORK/tls-access.log" || true)," \
  "over HTTP/1.1: $(grep -c "^$UPH2:HTTP/1.1" "$WORK/tls-access.log" || true)"

# Time to the first event of a stream, each request on a fresh connection.
echo "$SBODY" > "$WORK/sbody.json"
read -r td50 td90 <<<"$(python3 bench/streams.py ttfe "$UP" /sse/chat/completions "$WORK/sbody.json" x 60)"
read -r tn50 tn90 <<<"$(python3 bench/streams.py ttfe "$PROXY" /sse/chat/completions "$WORK/sbody.json" x 60)"
read -r tr50 tr90 <<<"$(python3 bench/streams.py ttfe "$RT" /v1/chat/completions "$WORK/sbody.json" "$KEY" 60)"
echo "first event (median/p90 of 60, ms): direct $td50/$td90, nginx $tn50/$tn90, router $tr50/$tr90;" \
  "added by router $(awk -v a="$tr50" -v b="$td50" 'BEGIN { printf "%.3f", a - b }') ms, by nginx $(awk -v a="$tn50" -v b="$td50" 'BEGIN { printf "%.3f", a - b }') ms"
# The same stream to an Anthropic client: every upstream chunk converted to Anthropic events.
echo "{\"model\":\"bench-sse\",\"max_tokens\":64,\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$CONTENT\"}]}" > "$WORK/abody.json"
read -r ta50 ta90 <<<"$(python3 bench/streams.py ttfe "$RT" /v1/messages "$WORK/abody.json" "$KEY" 60)"
echo "first event, Anthropic surface (median/p90 of 60, ms): router $ta50/$ta90;" \
  "added over the OpenAI surface $(awk -v a="$ta50" -v b="$tr50" 'BEGIN { printf "%.3f", a - b }') ms"

# 1000 streams held open through the router to an upstream that sends one event and waits.
python3 bench/streams.py hold-upstream "$HOLD" 60 &
PIDS+=("$!")
sleep 0.5
echo "${SBODY/bench-sse/bench-hold}" > "$WORK/hbody.json"
sleep 1
BASE_RSS=$(rss_kb)
python3 bench/streams.py open "$RT" /v1/chat/completions "$WORK/hbody.json" "$KEY" "$STREAMS" 4 > "$WORK/open.out" &
OPENER=$!
PIDS+=("$OPENER")
for _ in $(seq 1 600); do grep -q '^open' "$WORK/open.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
HELD_RSS=$(rss_kb)
# Per stream that actually got its first event through the router, not per stream asked for.
OPEN=$(awk '/^open/ {print $2}' "$WORK/open.out")
OPEN=${OPEN:-0}
echo "router RSS with $OPEN of $STREAMS asked-for streams open: $HELD_RSS KiB (before: $BASE_RSS KiB;" \
  "$(awk -v a="$HELD_RSS" -v b="$BASE_RSS" -v n="$OPEN" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "n/a" }') KiB per open stream)"
((OPEN * 1000 >= STREAMS * 999)) || FAILED+=("held streams: only $OPEN of $STREAMS opened")
wait "$OPENER" 2>/dev/null || true

if ((${#FAILED[@]})); then
  printf 'bench: FAILED: %s\n' "${FAILED[@]}" >&2
  exit 1
fi
