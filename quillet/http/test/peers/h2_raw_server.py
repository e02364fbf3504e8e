#!/usr/bin/env python3
"""An HTTP/2 server that writes raw frames and never answers a request with
a head: it ends each connection's first request in the way its scenario
names, one connection per scenario, in order.

usage: h2_raw_server.py PORT SCENARIO...
  reset  RST_STREAM (CANCEL) on the request's stream, the connection stays
  close  the connection closes
Prints "listening" once it accepts connections.
"""
import socket
import struct
import sys

from h2_raw_client import GOAWAY, HEADERS, RST_STREAM, SETTINGS, ACK, frame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def next_frame(self):
        head = self.read(9)
        if head is None:
            return None
        length = int.from_bytes(head[:3], "big")
        payload = self.read(length)
        if payload is None:
            return None
        stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
        return head[3], head[4], stream, payload


def serve(sock, scenario):
    c = Connection(sock)
    if c.read(len(PREFACE)) != PREFACE:
        return
    sock.sendall(frame(SETTINGS, 0, 0))
    while True:
        f = c.next_frame()
        if f is None:
            return
        kind, flags, stream, _ = f
        if kind == GOAWAY:
            return
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        if kind != HEADERS:
            continue
        if scenario == "close":
            return
        sock.sendall(frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))


def main():
    port, scenarios = int(sys.argv[1]), sys.argv[2:]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(10)
    print("listening", flush=True)
    for scenario in scenarios:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            return
        sock.settimeout(10)
        try:
            serve(sock, scenario)
        except OSError:
            pass
        sock.close()


if __name__ == "__main__":
    main()
