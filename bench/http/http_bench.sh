#!/bin/bash
# Load benchmark of the HTTP service against nginx on another loopback port,
# both with the same number of worker threads and the same small response.
# Prints requests/s and p99 latency of each and the ratio; it reports, it
# does not judge. Usage: http_bench.sh SERVER [SECONDS] [THREADS] [CONNECTIONS]
set -u
server=$1
seconds=${2:-3}
threads=${3:-2}
connections=${4:-32}

for tool in wrk nginx; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # port
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

ours=$(free_port)
theirs=$(free_port)

"$server" "$ours" "$threads" >"$work/server.out" 2>&1 &
pids+=($!)

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$theirs;
        location / {
            default_type text/plain;
            return 200 "Hello, world!\n";
        }
    }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)

wait_for "$ours" || { cat "$work/server.out"; exit 1; }
wait_for "$theirs" || { cat "$work/nginx/error.log"; exit 1; }

# Requests/s and the 99th percentile latency in milliseconds.
measure() {  # port
    local out
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/")
    local rps p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    echo "$rps $(to_ms "$p99")"
}

to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n }'
}

# A short warm-up of each, then the measured runs.
wrk -t1 -c4 -d1s "http://127.0.0.1:$ours/" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$theirs/" >/dev/null
read -r our_rps our_p99 <<<"$(measure "$ours")"
read -r their_rps their_p99 <<<"$(measure "$theirs")"

printf 'threads %s, connections %s, %ss per run\n' "$threads" "$connections" "$seconds"
printf 'qel HTTP service: %s requests/s, p99 %s ms\n' "$our_rps" "$our_p99"
printf 'nginx:            %s requests/s, p99 %s ms\n' "$their_rps" "$their_p99"
awk -v a="$our_rps" -v b="$their_rps" 'BEGIN {
    if (b > 0) printf "ratio (qel / nginx requests/s): %.2f (goal 1.00)\n", a / b }'
exit 0
