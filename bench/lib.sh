# Shared by the benchmarks (sourced, not run). The caller sets WORK, a private directory.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Writes a wrk script that POSTs the JSON body BODY, with a bearer key unless AUTH is "-".
wrk_post_script() { # file body auth
  {
    echo 'wrk.method = "POST"'
    echo "wrk.body = [[$2]]"
    echo 'wrk.headers["Content-Type"] = "application/json"'
    [[ $3 == - ]] || echo "wrk.headers[\"Authorization\"] = \"Bearer $3\""
  } >"$1"
}

# Writes $WORK/nginx-NAME.conf: one worker, no access log, temporary files and the pid file
# under $WORK, and BODY inside its http block.
nginx_conf() { # name body
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx-$1.conf" <<CONF
worker_processes 1;
pid $WORK/nginx-$1.pid;
error_log $WORK/nginx-$1-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  $2
}
CONF
}

# The relay benchmarks' traffic: a ~1 KB chat body (BODY), the same as a stream (SBODY), the
# mock's chat completion (ANSWER) and its 20-event stream (EVENTS, escaped for an nginx
# string), and the mock upstream on port $1 serving them under /json/ and /sse/.
relay_fixtures() { # upstream-port
  CONTENT=$(head -c 900 /dev/zero | tr '\0' 'a')
  BODY="{\"model\":\"bench\",\"messages\":[{\"role\":\"user\",\"content\":\"$CONTENT\"}],\"max_tokens\":64}"
  SBODY="{\"model\":\"bench-sse\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$CONTENT\"}]}"
  ANSWER='{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":250,"completion_tokens":9,"total_tokens":259}}'
  EVENTS=""
  local i
  local finish
  for i in $(seq 1 20); do
    # The last event ends the answer as real upstreams do, with its finish reason.
    [[ $i == 20 ]] && finish='\"stop\"' || finish=null
    EVENTS+="data: {\\\"id\\\":\\\"c\\\",\\\"object\\\":\\\"chat.completion.chunk\\\",\\\"choices\\\":[{\\\"index\\\":0,\\\"delta\\\":{\\\"content\\\":\\\"tok$i \\\"},\\\"finish_reason\\\":$finish}]}\\n\\n"
  done
  EVENTS+="data: [DONE]\\n\\n"
  nginx_conf up "server {
    listen 127.0.0.1:$1;
    location /json/ { default_type application/json; return 200 '$ANSWER'; }
    location /sse/ { default_type text/event-stream; return 200 \"$EVENTS\"; }
  }"
}
