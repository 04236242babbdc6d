#!/usr/bin/env bash
# A private MariaDB server for this checkout, separate from any system server.
#
#   scripts/mariadb.sh start [dir]   start (or find running) and print the DSN on stdout
#   scripts/mariadb.sh stop  [dir]   stop the server started in dir
#   scripts/mariadb.sh dsn   [dir]   print the DSN of the running server
#
# dir defaults to var/mariadb. It holds the data directory, the socket, the pid file,
# the chosen port and the error log. The server listens on 127.0.0.1 only, on a free
# port, runs as the invoking user (as root it needs --user=root), and has a database
# `ombrix` whose root@localhost account needs no password. Everything but the DSN goes
# to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

cmd=${1:-}
dir=${2:-var/mariadb}
START_WAIT=${OMBRIX_MARIADB_WAIT:-60}   # seconds to wait for a server to accept connections
STOP_WAIT=30

say() { echo "mariadb: $*" >&2; }
die() { say "$*"; exit 1; }

usage() { die "usage: scripts/mariadb.sh start|stop|dsn [dir]"; }

[[ $cmd == start || $cmd == stop || $cmd == dsn ]] || usage

if [[ $cmd == start ]]; then
  mkdir -p "$dir"
  chmod 700 "$dir"   # the socket inside grants password-less root: keep other users out
fi
[[ -d $dir ]] || die "no server directory $dir"
dir=$(cd "$dir" && pwd)

data=$dir/data
sock=$dir/mysqld.sock
pidf=$dir/mysqld.pid
portf=$dir/port
errlog=$dir/error.log

# A Unix socket path must fit in sun_path (108 bytes with its terminator).
((${#sock} < 100)) || die "path too long for a socket: $sock (choose a shorter dir)"

dsn_for() { echo "root@tcp(127.0.0.1:$1)/ombrix?charset=utf8mb4&parseTime=true"; }

# The pid of our server when it is alive, else nothing.
running_pid() {
  [[ -f $pidf ]] || return 1
  local pid
  pid=$(<"$pidf")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

client() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local p i
  for ((i = 0; i < 50; i++)); do
    p=$((20000 + RANDOM % 40000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

stop_server() {
  local pid i
  pid=$(running_pid) || { rm -f "$pidf"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < STOP_WAIT * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "server $pid did not stop in ${STOP_WAIT}s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.5
  fi
  rm -f "$pidf" "$sock"
}

case $cmd in
stop)
  stop_server
  exit 0
  ;;
dsn)
  running_pid >/dev/null || die "no server running in $dir"
  dsn_for "$(<"$portf")"
  exit 0
  ;;
esac

# ---- start
PATH=$PATH:/usr/sbin   # mariadbd lives there, often off a normal user's PATH
for prog in mariadbd mariadb-install-db mariadb; do
  command -v "$prog" >/dev/null 2>&1 || die "$prog not found (run scripts/deps.sh)"
done

if running_pid >/dev/null && [[ -f $portf ]] && client -e 'SELECT 1' >/dev/null 2>&1; then
  dsn_for "$(<"$portf")"
  exit 0
fi
stop_server   # a stale pid file or a half-started server

user_opt=()
if [[ $(id -u) -eq 0 ]]; then user_opt=(--user=root); fi

if [[ ! -d $data/mysql ]]; then
  say "initialising $data"
  rm -rf "$data"
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
    { tail -20 "$dir/install.log" >&2; die "mariadb-install-db failed (log: $dir/install.log)"; }
fi

started=0
for attempt in 1 2 3; do
  port=$(pick_port) || die "no free port found on 127.0.0.1"
  : >"$errlog"
  setsid mariadbd --no-defaults "${user_opt[@]}" \
    --datadir="$data" --socket="$sock" --pid-file="$pidf" \
    --port="$port" --bind-address=127.0.0.1 \
    --log-error="$errlog" --skip-log-bin \
    --character-set-server=utf8mb4 \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    </dev/null >/dev/null 2>&1 &
  spid=$!
  for ((i = 0; i < START_WAIT * 10; i++)); do
    if client -e 'SELECT 1' >/dev/null 2>&1; then
      started=1
      break
    fi
    kill -0 "$spid" 2>/dev/null || break   # exited: port taken or a real failure
    sleep 0.1
  done
  ((started)) && break
  if kill -0 "$spid" 2>/dev/null; then
    kill -TERM "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    tail -20 "$errlog" >&2
    die "server did not accept connections within ${START_WAIT}s (log: $errlog)"
  fi
  wait "$spid" 2>/dev/null || true
  grep -qi "address already in use" "$errlog" || { tail -20 "$errlog" >&2; die "server failed to start (log: $errlog)"; }
  say "port $port was taken; trying another"
done
((started)) || die "server failed to start (log: $errlog)"
echo "$port" >"$portf"

# Loopback TCP logins map to root@localhost (name resolution stays on); the account is
# made password-less here too in case the data directory was created another way.
client <<'SQL' || die "setting up the ombrix database failed"
CREATE DATABASE IF NOT EXISTS ombrix CHARACTER SET utf8mb4;
ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('');
SQL

mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' ombrix >/dev/null ||
  die "root@localhost cannot log in over TCP on 127.0.0.1:$port"

say "running on 127.0.0.1:$port (pid $(<"$pidf"), dir $dir)"
dsn_for "$port"
