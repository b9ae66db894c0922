#!/bin/sh
# The loopback servers of the download tests, for test programs running under
# Wine: they start this script as a Linux program (Wine runs ELF children), and it
# starts or stops one server in the background, by its pid.
#   serve.sh start https DIR       HTTPS file server for DIR/www; DIR/port once up
#   serve.sh start tinyproxy DIR PORT
#   serve.sh start microsocks DIR PORT
#   serve.sh stop DIR
set -eu
fixtures=$(cd "$(dirname "$0")/../netx" && pwd)
cmd=$1
case $cmd in
  start)
    kind=$2
    dir=$3
    mkdir -p "$dir"
    case $kind in
      https)
        mkdir -p "$dir/www"
        sh "$fixtures/make_certs.sh" "$dir"
        python3 "$fixtures/https_server.py" --dir "$dir/www" --cert "$dir/server.pem" --key "$dir/server.key" \
          >"$dir/server.out" 2>"$dir/server.out.err" </dev/null &
        ;;
      tinyproxy)
        printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogFile "%s"\nLogLevel Connect\nMaxClients 20\n' \
          "$4" "$dir/tinyproxy.log" >"$dir/tinyproxy.conf"
        tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.out" 2>&1 </dev/null &
        ;;
      microsocks)
        microsocks -i 127.0.0.1 -p "$4" >"$dir/microsocks.out" 2>"$dir/microsocks.out.err" </dev/null &
        ;;
      *)
        echo "serve.sh: unknown server $kind" >&2
        exit 2
        ;;
    esac
    echo $! >"$dir/pid.tmp"
    mv "$dir/pid.tmp" "$dir/pid"
    ;;
  stop)
    dir=$2
    if [ -f "$dir/pid" ]; then
      kill -9 "$(cat "$dir/pid")" 2>/dev/null || true
      rm -f "$dir/pid"
    fi
    : >"$dir/stopped"
    ;;
  *)
    echo "usage: serve.sh start KIND DIR [PORT] | stop DIR" >&2
    exit 2
    ;;
esac
