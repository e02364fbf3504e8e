#!/usr/bin/env python3
"""How fast the HTTP service takes in a flood of slow connections from one
address: http_bench_server on a loopback port, then rounds of COUNT
connections from 127.0.0.2 that each send a request head that never ends
(with "urgent", an urgent byte after it) and nothing more, and one prompt
request from there last. The service accepts in order, so once the prompt
one is answered every connection before it was accepted and admitted (and,
past the address's bound, the oldest turned away). Prints for each round
the server's CPU time (user and system) per connection and the rate that
makes for one core, and the wall-clock rate; the latter counts the
client's waits too (a SYN dropped while the accept queue is full is sent
again a second later). Never fails on the numbers. Bounded: each round
gives up after 60 s, and the server is stopped at the end.

Usage: accept_flood.py SERVER [rounds] [count] [plain|urgent]"""

import os
import resource
import socket
import subprocess
import sys
import time

SOURCE = "127.0.0.2"
HEAD = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
PROMPT = b"GET /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_round(port, count, urgent, pid):
    socks = []
    began = time.monotonic()
    cpu = cpu_seconds(pid)
    try:
        for _ in range(count):
            sock = socket.socket()
            sock.bind((SOURCE, 0))
            sock.connect(("127.0.0.1", port))
            sock.sendall(HEAD)
            if urgent:
                sock.send(b"!", socket.MSG_OOB)
            socks.append(sock)
        prompt = socket.create_connection(("127.0.0.1", port), timeout=60,
                                          source_address=(SOURCE, 0))
        socks.append(prompt)
        prompt.sendall(PROMPT)
        answer = prompt.recv(64)
        took = time.monotonic() - began
        cpu = cpu_seconds(pid) - cpu
        if not answer.startswith(b"HTTP/1.1 200"):
            return None, answer[:40]
        return ((count + 1) / took, cpu / (count + 1)), None
    finally:
        for sock in socks:
            sock.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    urgent = len(sys.argv) > 4 and sys.argv[4] == "urgent"
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server's too
    port = free_port()
    process = subprocess.Popen([server, str(port), "4"], stdout=subprocess.PIPE, text=True)
    try:
        if process.stdout.readline().strip() != "ready":
            sys.exit("the server did not start")
        for n in range(rounds):
            rates, failure = one_round(port, count, urgent, process.pid)
            if rates is None:
                print("round %d: the prompt request got %r" % (n + 1, failure))
            else:
                wall, cpu = rates
                print("round %d: %d connections, %.1f us server CPU each (%.0f per CPU "
                      "second), %.0f per wall second" % (
                          n + 1, count + 1, cpu * 1e6, 1 / cpu if cpu else 0, wall))
            sys.stdout.flush()
            time.sleep(1)  # the turned-away ones' closes settle
    finally:
        process.terminate()
        process.wait(10)


if __name__ == "__main__":
    main()
