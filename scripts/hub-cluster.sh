#!/usr/bin/env bash
# Several hubs on one replicated database, on this machine only (loopback):
#
#   scripts/hub-cluster.sh up   [dir]   start everything and print the balancer's address
#   scripts/hub-cluster.sh down [dir]   stop what `up` started in dir
#   scripts/hub-cluster.sh start-node N [dir]
#                                       start node N again (after it was stopped or
#                                       killed) and wait until it has rejoined, synced
#
# `up` starts a three-node MariaDB Galera cluster (Debian's galera-4 provider), two hub
# processes from build/ombrix (or $OMBRIX_BINARY), hub 1 connected to node 1 and hub 2 to
# node 2, each with the other nodes as -dsn-fallback, and nginx in front of them (round
# robin, no stickiness). The hubs listen on port 0 and their ports are read from their
# sockets; MariaDB, Galera and nginx take no port 0, so theirs are chosen free at run time
# (a port bound, released and handed on, which another process could take first: a node
# or nginx that then cannot listen fails `up`). dir (default
# var/hub-cluster) holds the data directories, logs, pid files and cluster.env, which
# names the ports, sockets, pids and the administrator's password for scripts and tests.
# The administrator is `admin` with $OMBRIX_ADMIN_PASSWORD, or a random password written
# to cluster.env. Only processes recorded in dir are ever stopped, by their pid.
#
# Exit status 3 from `up` means Galera is not installed here (the reason on stderr);
# anything else non-zero, a node that does not start or join included, is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

cmd=${1:-}
node_arg=""
if [[ $cmd == start-node ]]; then
  node_arg=${2:-}
  shift
fi
dir=${2:-var/hub-cluster}
BIN=${OMBRIX_BINARY:-$ROOT/build/ombrix}
NODES=3
HUBS=2
START_WAIT=${OMBRIX_GALERA_WAIT:-90}

say() { echo "hub-cluster: $*" >&2; }
die() { say "$*"; exit 1; }
unavailable() { say "Galera not installed: $*"; exit 3; }

[[ $cmd == up || $cmd == down || ($cmd == start-node && $node_arg =~ ^[1-9]$) ]] ||
  die "usage: scripts/hub-cluster.sh up|down [dir] | start-node N [dir]"
mkdir -p "$dir"
# Others may pass through (the nodes may run as another user) but not list it; cluster.env,
# which holds the password, is the owner's alone.
chmod 711 "$dir"
dir=$(cd "$dir" && pwd)
((${#dir} < 90)) || die "path too long for the sockets: $dir (choose a shorter dir)"

PATH=$PATH:/usr/sbin

# The pid in file $1 when that process is alive.
alive_pid() {
  [[ -f $1 ]] || return 1
  local pid
  pid=$(<"$1")
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Stops the process of pid file $1: TERM, then KILL after $2 seconds.
stop_pidfile() {
  local pid i
  pid=$(alive_pid "$1") || { rm -f "$1"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "pid $pid did not stop in $2 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

down() {
  local n
  stop_pidfile "$dir/nginx.pid" 10
  for ((n = 1; n <= HUBS; n++)); do stop_pidfile "$dir/hub$n.pid" 10; done
  # The last node to stop is the one that can bootstrap the cluster again.
  for ((n = NODES; n >= 1; n--)); do stop_pidfile "$dir/node$n/mysqld.pid" 60; done
}

if [[ $cmd == down ]]; then
  down
  say "stopped (data kept in $dir; remove it to start afresh)"
  exit 0
fi

# ---------------------------------------------------------------- up

for prog in mariadbd mariadb-install-db mariadb nginx rsync; do
  command -v "$prog" >/dev/null 2>&1 || die "$prog not found (run scripts/deps.sh)"
done
PROVIDER=""
for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so; do
  [[ -f $p ]] && PROVIDER=$p && break
done
[[ -n $PROVIDER ]] || unavailable "no libgalera_smm.so (install galera-4: scripts/deps.sh)"
[[ -x $BIN ]] || die "no executable at $BIN (run scripts/build.sh or set OMBRIX_BINARY)"

# Free loopback ports for the servers that cannot listen on port 0, none handed out twice
# in this run.
declare -A TAKEN=()
free_port() {
  local p
  while :; do
    p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
    [[ -z ${TAKEN[$p]:-} ]] && break
  done
  TAKEN[$p]=1
  echo "$p"
}

# As root the nodes run as the mysql account where there is one: the rsync daemon of a state
# transfer, started by root, would drop to nobody and could not write the data directory.
USER_OPT=()
RUN_USER=""
if [[ $(id -u) -eq 0 ]]; then
  if id mysql >/dev/null 2>&1; then RUN_USER=mysql; else RUN_USER=root; fi
  USER_OPT=(--user="$RUN_USER")
fi
CLUSTER_NAME=ombrix_$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')

declare -a SQL_PORT GCOMM_PORT IST_PORT SST_PORT
for ((n = 1; n <= NODES; n++)); do
  SQL_PORT[n]=$(free_port)
  GCOMM_PORT[n]=$(free_port)
  IST_PORT[n]=$(free_port)
  SST_PORT[n]=$(free_port)
done
GCOMM=""
for ((n = 1; n <= NODES; n++)); do GCOMM+="${GCOMM:+,}127.0.0.1:${GCOMM_PORT[n]}"; done

node_client() { mariadb --no-defaults --socket="$dir/node$1/mysqld.sock" -uroot "${@:2}"; }

# Writes the node's option file; `up` and the tests' restarts start nodes from it.
write_node_cnf() {
  local n=$1 d=$dir/node$1
  cat >"$d/my.cnf" <<EOF
[mariadbd]
datadir=$d/data
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
port=${SQL_PORT[n]}
bind-address=127.0.0.1
log-error=$d/error.log
character-set-server=utf8mb4
innodb-buffer-pool-size=64M
innodb-log-file-size=16M
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=$PROVIDER
wsrep-cluster-name=$CLUSTER_NAME
wsrep-cluster-address=gcomm://$GCOMM
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:${GCOMM_PORT[n]}
wsrep-node-incoming-address=127.0.0.1:${SQL_PORT[n]}
wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:${GCOMM_PORT[n]};ist.recv_addr=127.0.0.1:${IST_PORT[n]};gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:${SST_PORT[n]}
EOF
}

# Starts node $1 ($2: extra options such as --wsrep-new-cluster) and waits until it is
# synced with the cluster.
start_node() {
  local n=$1 d=$dir/node$1 i state
  shift
  : >"$d/error.log"
  setsid mariadbd --defaults-file="$d/my.cnf" "${USER_OPT[@]}" "$@" </dev/null >/dev/null 2>&1 &
  local spid=$!
  for ((i = 0; i < START_WAIT * 10; i++)); do
    state=$(node_client "$n" -N -B -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2) || true
    [[ $state == Synced ]] && return 0
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 30 "$d/error.log" >&2
  return 1
}

if [[ $cmd == start-node ]]; then
  [[ -f $dir/node$node_arg/my.cnf ]] || die "no node $node_arg in $dir"
  alive_pid "$dir/node$node_arg/mysqld.pid" >/dev/null && die "node $node_arg is running"
  start_node "$node_arg" || die "node $node_arg did not rejoin (log: $dir/node$node_arg/error.log)"
  say "node $node_arg synced"
  exit 0
fi

# A leftover cluster in this dir is stopped first: `up` always starts from a known state.
down

for ((n = 1; n <= NODES; n++)); do
  d=$dir/node$n
  mkdir -p "$d"
  write_node_cnf "$n"
  if [[ ! -d $d/data/mysql ]]; then
    rm -rf "$d/data"
    [[ -n $RUN_USER ]] && chown "$RUN_USER:" "$d"
    mariadb-install-db --no-defaults "${USER_OPT[@]}" --datadir="$d/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$d/install.log" 2>&1 ||
      { tail -n 20 "$d/install.log" >&2; die "mariadb-install-db failed for node $n"; }
  fi
  [[ -n $RUN_USER ]] && chown -R "$RUN_USER:" "$d"
done

# Node 1 bootstraps the cluster (its data wins); the others join it and copy its state.
sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node1/data/grastate.dat" 2>/dev/null || true
start_node 1 --wsrep-new-cluster || { down; die "node 1 did not bootstrap a cluster (log: $dir/node1/error.log)"; }
node_client 1 <<'SQL' || { down; die "setting up the ombrix database failed"; }
CREATE DATABASE IF NOT EXISTS ombrix CHARACTER SET utf8mb4;
ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('');
SQL
for ((n = 2; n <= NODES; n++)); do
  start_node "$n" || { down; die "node $n did not join the cluster (log: $dir/node$n/error.log)"; }
done
size=$(node_client 1 -N -B -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2)
[[ $size == "$NODES" ]] || { down; die "cluster size $size, expected $NODES"; }
say "Galera cluster $CLUSTER_NAME: $NODES nodes synced"

dsn_of() { echo "root@tcp(127.0.0.1:${SQL_PORT[$1]})/ombrix?charset=utf8mb4&parseTime=true"; }

PASSWORD=${OMBRIX_ADMIN_PASSWORD:-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}
declare -a HUB_PORT
# Hub n starts on node n, then falls back to the following nodes in order.
# The port a process listens on, from its socket (empty while it has none).
listening_port() {
  ss -Hltnp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }'
}
for ((h = 1; h <= HUBS; h++)); do
  fallback=""
  for ((k = 1; k < NODES; k++)); do
    m=$(((h - 1 + k) % NODES + 1))
    fallback+="${fallback:+ }$(dsn_of "$m")"
  done
  : >"$dir/hub$h.log"
  OMBRIX_ADMIN_PASSWORD=$PASSWORD setsid "$BIN" hub -addr "127.0.0.1:0" -dsn "$(dsn_of "$h")" \
    -dsn-fallback "$fallback" -admin admin </dev/null >>"$dir/hub$h.log" 2>&1 &
  echo $! >"$dir/hub$h.pid"
  # One after the other: the first migrates and publishes, so every deployment starts alike.
  # (Hubs started together take turns on one server; on different nodes of a cluster they
  # meet only through their writes, which start-up then tries again.)
  for ((i = 0; i < 1200; i++)); do
    grep -q "Ombrix Hub 已启动" "$dir/hub$h.log" && break
    alive_pid "$dir/hub$h.pid" >/dev/null || { tail -n 20 "$dir/hub$h.log" >&2; down; die "hub $h exited"; }
    sleep 0.1
  done
  grep -q "Ombrix Hub 已启动" "$dir/hub$h.log" || { tail -n 20 "$dir/hub$h.log" >&2; down; die "hub $h did not start"; }
  HUB_PORT[h]=$(listening_port "$(<"$dir/hub$h.pid")")
  [[ ${HUB_PORT[h]} =~ ^[0-9]+$ ]] || { down; die "hub $h listens on no port that ss shows"; }
done

LB_PORT=$(free_port)
mkdir -p "$dir/nginx-tmp"
{
  [[ $(id -u) -eq 0 ]] && echo "user root;"
  cat <<EOF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx-tmp/body;
  proxy_temp_path $dir/nginx-tmp/proxy;
  fastcgi_temp_path $dir/nginx-tmp/fastcgi;
  uwsgi_temp_path $dir/nginx-tmp/uwsgi;
  scgi_temp_path $dir/nginx-tmp/scgi;
  upstream ombrix_hubs {
EOF
  for ((h = 1; h <= HUBS; h++)); do echo "    server 127.0.0.1:${HUB_PORT[h]} max_fails=0;"; done
  cat <<EOF
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$LB_PORT;
    client_max_body_size 8m;
    location / {
      proxy_pass http://ombrix_hubs;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
    }
  }
}
EOF
} >"$dir/nginx.conf"
nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" 2>>"$dir/nginx-error.log" ||
  { tail -n 20 "$dir/nginx-error.log" >&2; down; die "nginx did not start"; }
for ((i = 0; i < 100; i++)); do
  curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$LB_PORT/api/catalog" && break
  sleep 0.1
done

{
  echo "BALANCER=http://127.0.0.1:$LB_PORT"
  echo "ADMIN_USER=admin"
  echo "ADMIN_PASSWORD=$PASSWORD"
  echo "NODES=$NODES"
  echo "HUBS=$HUBS"
  for ((n = 1; n <= NODES; n++)); do
    echo "NODE${n}_PORT=${SQL_PORT[n]}"
    echo "NODE${n}_SOCK=$dir/node$n/mysqld.sock"
    echo "NODE${n}_CNF=$dir/node$n/my.cnf"
    echo "NODE${n}_PIDFILE=$dir/node$n/mysqld.pid"
  done
  for ((h = 1; h <= HUBS; h++)); do
    echo "HUB${h}=http://127.0.0.1:${HUB_PORT[h]}"
    echo "HUB${h}_PIDFILE=$dir/hub$h.pid"
    echo "HUB${h}_LOG=$dir/hub$h.log"
  done
} >"$dir/cluster.env"
chmod 600 "$dir/cluster.env"
say "hubs ${HUB_PORT[*]} on nodes 1..$HUBS; details in $dir/cluster.env"
echo "http://127.0.0.1:$LB_PORT"
