#!/bin/bash
# Load benchmark of the HTTP service against nginx on other loopback ports,
# both with the same number of worker threads and the same small response.
# HTTP/1.1 is driven by wrk; HTTP/2 (cleartext, prior knowledge) by h2load
# when it is installed, with STREAMS concurrent streams per connection. Each
# of PAIRS rounds measures both servers one after the other; the medians of
# requests/s, of the p99 latency (HTTP/1.1) and of the CPU time per request
# are printed with the ratios and the load average. It reports, it does not
# judge.
# Usage: http_bench.sh SERVER [SECONDS] [THREADS] [CONNECTIONS] [PAIRS] [STREAMS]
set -u
server=$1
seconds=${2:-3}
threads=${3:-2}
connections=${4:-32}
pairs=${5:-1}
streams=${6:-10}

for tool in wrk nginx; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
have_h2load=0
command -v h2load >/dev/null 2>&1 && have_h2load=1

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
ours_h2=$(free_port)
theirs=$(free_port)
theirs_h2=$(free_port)

"$server" "$ours" "$threads" >"$work/server.out" 2>&1 &
our_pid=$!
pids+=($our_pid)
our_h2_pid=
if [ "$have_h2load" = 1 ]; then
    "$server" "$ours_h2" "$threads" h2 >"$work/server-h2.out" 2>&1 &
    our_h2_pid=$!
    pids+=($our_h2_pid)
fi

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 1024; }
http {
    access_log off;
    # Not capped: a closed connection would cost it a reconnect in the runs.
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$theirs;
        listen 127.0.0.1:$theirs_h2 http2;
        location / {
            default_type text/plain;
            return 200 "Hello, world!\n";
        }
    }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=($nginx_pid)

wait_for "$ours" || { cat "$work/server.out"; exit 1; }
wait_for "$theirs" || { cat "$work/nginx/error.log"; exit 1; }
if [ "$have_h2load" = 1 ]; then
    wait_for "$ours_h2" || { cat "$work/server-h2.out"; exit 1; }
    wait_for "$theirs_h2" || { cat "$work/nginx/error.log"; exit 1; }
fi

# CPU ticks (user and system) of a process and its children that still run.
cpu_ticks() {  # pid
    local total=0 pid
    for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        [ -r "/proc/$pid/stat" ] || continue
        total=$((total + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")))
    done
    echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n }'
}

# Requests/s, the 99th percentile latency in milliseconds and the server's CPU
# microseconds per request.
measure_h1() {  # port pid
    local out before after rps p99 requests
    before=$(cpu_ticks "$2")
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/")
    after=$(cpu_ticks "$2")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    echo "$rps $(to_ms "$p99") $(awk -v t=$(((after - before) * tick_us)) -v n="$requests" \
        'BEGIN { printf "%.1f", (n > 0 ? t / n : 0) }')"
}

# Requests/s and CPU microseconds per request over h2c.
measure_h2() {  # port pid
    local out before after rps requests
    before=$(cpu_ticks "$2")
    out=$(h2load -D "$seconds" -c"$connections" -m"$streams" -t"$threads" \
        "http://127.0.0.1:$1/" 2>&1)
    after=$(cpu_ticks "$2")
    rps=$(awk '/^finished in/ {print $4}' <<<"$out")
    requests=$(awk '/^requests:/ {print $8}' <<<"$out")
    echo "${rps:-0} $(awk -v t=$(((after - before) * tick_us)) -v n="${requests:-0}" \
        'BEGIN { printf "%.1f", (n > 0 ? t / n : 0) }')"
}

median() {
    tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print 0; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A short warm-up of each, then the measured rounds.
wrk -t1 -c4 -d1s "http://127.0.0.1:$ours/" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$theirs/" >/dev/null
declare -A col
for ((round = 1; round <= pairs; ++round)); do
    read -r a b c <<<"$(measure_h1 "$ours" "$our_pid")"
    col[our_rps]+=" $a"; col[our_p99]+=" $b"; col[our_cpu]+=" $c"
    read -r a b c <<<"$(measure_h1 "$theirs" "$nginx_pid")"
    col[their_rps]+=" $a"; col[their_p99]+=" $b"; col[their_cpu]+=" $c"
    if [ "$have_h2load" = 1 ]; then
        read -r a c <<<"$(measure_h2 "$ours_h2" "$our_h2_pid")"
        col[our_h2_rps]+=" $a"; col[our_h2_cpu]+=" $c"
        read -r a c <<<"$(measure_h2 "$theirs_h2" "$nginx_pid")"
        col[their_h2_rps]+=" $a"; col[their_h2_cpu]+=" $c"
    fi
done
m() { median <<<"${col[$1]:-}"; }

printf 'threads %s, connections %s, %ss per run, medians of %s pairs, load average %s\n' \
    "$threads" "$connections" "$seconds" "$pairs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'HTTP/1.1 qel:   %s requests/s, p99 %s ms, %s us CPU per request\n' \
    "$(m our_rps)" "$(m our_p99)" "$(m our_cpu)"
printf 'HTTP/1.1 nginx: %s requests/s, p99 %s ms, %s us CPU per request\n' \
    "$(m their_rps)" "$(m their_p99)" "$(m their_cpu)"
awk -v a="$(m our_rps)" -v b="$(m their_rps)" -v c="$(m our_cpu)" -v d="$(m their_cpu)" 'BEGIN {
    if (b > 0) printf "HTTP/1.1 ratio (qel / nginx requests/s): %.2f (goal 1.00)\n", a / b
    if (d > 0) printf "HTTP/1.1 ratio (qel / nginx CPU per request): %.2f (goal 1.50)\n", c / d }'
if [ "$have_h2load" = 1 ]; then
    printf 'HTTP/2 qel:     %s requests/s, %s us CPU per request (%s streams per connection)\n' \
        "$(m our_h2_rps)" "$(m our_h2_cpu)" "$streams"
    printf 'HTTP/2 nginx:   %s requests/s, %s us CPU per request\n' \
        "$(m their_h2_rps)" "$(m their_h2_cpu)"
    awk -v a="$(m our_h2_rps)" -v b="$(m their_h2_rps)" 'BEGIN {
        if (b > 0) printf "HTTP/2 ratio (qel / nginx requests/s): %.2f (goal 1.00)\n", a / b }'
else
    echo "HTTP/2: skipped, h2load is not installed"
fi
exit 0
