#!/usr/bin/env python3
"""How fast the HTTP service takes in a flood of slow connections from one
address: http_bench_server on a loopback port, then rounds of COUNT
connections from 127.0.0.2 that each send a request head that never ends
(with "urgent", an urgent byte after it) and nothing more, a prompt
request from there after each hundred. The service accepts in order, so
once a prompt one is answered every connection before it was accepted and
admitted (and, past the address's bound, the oldest turned away); a batch
never overfills the accept queue. Prints for each round the slow
connections accepted per second and, last, the median of the rounds.
Never fails on the numbers. Bounded: a prompt request waits 60 s at most,
and the server is stopped at the end.

Usage: accept_flood.py SERVER [rounds] [count] [plain|urgent]"""

import resource
import socket
import statistics
import struct
import subprocess
import sys
import time

SOURCE = "127.0.0.2"
HEAD = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
BATCH = 100
PROMPT = b"GET /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def prompt_request(port):
    """Whether a prompt request from SOURCE is answered 200 (60 s at most),
    and the start of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=60,
                                  source_address=(SOURCE, 0)) as prompt:
        prompt.sendall(PROMPT)
        answer = prompt.recv(64)
    return answer.startswith(b"HTTP/1.1 200"), answer[:40]


def one_round(port, count, urgent):
    """In batches that the accept queue (128) holds, each followed by a
    prompt request, so that no SYN waits for its second try."""
    socks = []
    began = time.monotonic()
    try:
        for i in range(count):
            sock = socket.socket()
            sock.bind((SOURCE, 0))
            sock.connect(("127.0.0.1", port))
            sock.sendall(HEAD)
            if urgent:
                sock.send(b"!", socket.MSG_OOB)
            socks.append(sock)
            if (i + 1) % BATCH == 0 or i + 1 == count:
                answered, answer = prompt_request(port)
                if not answered:
                    return None, answer
        return count / (time.monotonic() - began), None
    finally:
        # Reset, so that no port waits in TIME_WAIT for the next round.
        for sock in socks:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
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
        rates = []
        for n in range(rounds):
            rate, failure = one_round(port, count, urgent)
            if rate is None:
                print("round %d: the prompt request got %r" % (n + 1, failure))
            else:
                rates.append(rate)
                print("round %d: %d connections, %.0f accepted per second" % (
                    n + 1, count, rate))
            sys.stdout.flush()
            time.sleep(1)  # the turned-away ones' closes settle
        if rates:
            print("median: %.0f accepted per second" % statistics.median(rates))
    finally:
        process.terminate()
        process.wait(10)


if __name__ == "__main__":
    main()
