#!/usr/bin/env python3
"""A scripted HTTP/1.1 server and proxy for the client tests.

Prints its port, then answers every request with the bytes scripted for its
path, closing the connection where the script says so. CONNECT requests are
answered by target: "ok:1" opens a tunnel (the same script then serves the
requests that come through it), the others answer badly in their own way.
"""
import socket
import sys
import threading

CHUNK = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
SCRIPT = {
    "/cl": ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", False),
    "/cl-trunc": ("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + "x" * 60, True),
    "/chunked": (CHUNK + "5\r\nhello\r\n0\r\n\r\n", False),
    "/chunk-data-trunc": (CHUNK + "a\r\nhello", True),
    "/chunk-terminal-trunc": (CHUNK + "5\r\nhello", True),
    "/chunk-size-trunc": (CHUNK + "5\r\nhello\r\n", True),
    "/last-chunk-trunc": (CHUNK + "5\r\nhello\r\n0\r\n", True),
    "/terminal-absent": (CHUNK + "5\r\nhelloXY0\r\n\r\n", True),
    "/chunk-overflow": (CHUNK + "10000000000000000\r\n", True),
    "/no-size-line": (CHUNK + "a" * 8192, True),
    "/extra-after-chunked": (CHUNK + "5\r\nhello\r\n0\r\n\r\nX", False),
    "/until-close": ("HTTP/1.1 200 OK\r\n\r\nabc", True),
    "/head-cl": ("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", False),
    "/204": ("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", False),
    "/304": (
        "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", False),
    "/header-closed": ("HTTP/1.1 200 OK\r\nContent-", True),
    "/401": ("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", False),
    "/500": ("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", False),
    "/conn-close": ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                    False),
    "/ten": ("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", False),
}
PROXY = {
    "deny:1": "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
    "garbage:1": "garbage\r\n\r\n",
    "big:1": "a" * 8193,
}


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def serve(conn):
    pending = b""
    try:
        while True:
            head, pending = read_head(conn, pending)
            if head is None:
                return
            method, target, _ = head.split("\r\n", 1)[0].split(" ", 2)
            if method == "CONNECT":
                if target == "ok:1":
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    SCRIPT["/connect-head"] = (
                        "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                        % (len(head), head), False)
                    continue
                conn.sendall(PROXY.get(target, "HTTP/1.1 502 Bad\r\n\r\n").encode())
                # Wait for the client to give up on the answer.
                while conn.recv(65536):
                    pass
                return
            answer, close = SCRIPT.get(
                target, ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", False))
            conn.sendall(answer.encode("latin-1"))
            if close:
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), listener.close(),
                                     __import__("os")._exit(0)), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
