#!/usr/bin/env python3
"""An HTTP/2 client that writes raw frames, for what well-behaved clients
never do. Header blocks use only HPACK literals without indexing, which any
decoder accepts; the server's header blocks are not decoded, only framed.

usage: h2_raw_client.py SCENARIO PORT
Prints one line per observation; the test reads them.
"""
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def headers(stream, method, path, end_stream, extra=()):
    block = b"".join(literal(n, v) for n, v in
                     [(":method", method), (":scheme", "http"), (":path", path),
                      (":authority", "localhost")] + list(extra))
    flags = END_HEADERS | (END_STREAM if end_stream else 0)
    return frame(HEADERS, flags, stream, block)


class Peer:
    def __init__(self, port, window=65535, ack=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.ack = ack
        settings = struct.pack(">HI", 4, window)  # SETTINGS_INITIAL_WINDOW_SIZE
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass  # the server closed; what it sent before is still read

    def next_frame(self):
        """(type, flags, stream, payload), or None when the server closed."""
        while len(self.buffer) < 9 or \
                len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            try:
                chunk = self.sock.recv(65536)
            except (OSError, socket.timeout):
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags = self.buffer[3], self.buffer[4]
        stream = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        if kind == SETTINGS and not flags & ACK and self.ack:
            self.send(frame(SETTINGS, ACK, 0))
        return kind, flags, stream, payload

    def until(self, predicate):
        while True:
            f = self.next_frame()
            if f is None or predicate(f):
                return f


def reset_mid_response(port):
    """RST_STREAM while a big body streams, a new request on the same
    connection, DATA on the reset stream, then GOAWAY."""
    p = Peer(port)
    p.send(headers(1, "POST", "/big", False))
    f = p.until(lambda f: f[0] == DATA and f[2] == 1)
    print("data-before-reset", f is not None)
    # Stream 1 used up the connection window; the answer on 3 needs more.
    p.send(frame(RST_STREAM, 0, 1, struct.pack(">I", 8)))
    p.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)))
    p.send(headers(3, "GET", "/small", True))
    body = b""
    status_seen = False
    while True:
        f = p.next_frame()
        if f is None:
            break
        if f[2] == 3 and f[0] == HEADERS:
            status_seen = True
        if f[2] == 3 and f[0] == DATA:
            body += f[3]
            if f[1] & END_STREAM:
                break
        if f[0] == GOAWAY:
            print("unexpected-goaway", struct.unpack(">I", f[3][4:8])[0])
            break
    print("stream3", status_seen, body.decode())
    p.send(frame(DATA, 0, 1, b"x" * 100))
    f = p.until(lambda f: f[0] == GOAWAY)
    print("goaway-after-data", None if f is None else struct.unpack(">I", f[3][4:8])[0])
    p.send(frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)))
    p.sock.shutdown(socket.SHUT_WR)
    print("closed", p.until(lambda f: False) is None)


def greedy_upload(port):
    """1 MiB of body on one stream, ignoring every window."""
    p = Peer(port)
    p.send(headers(1, "POST", "/slow", False))
    chunk = b"u" * 16384
    reset = None
    try:
        for i in range(64):
            p.send(frame(DATA, END_STREAM if i == 63 else 0, 1, chunk))
    except OSError:
        pass
    while True:
        f = p.next_frame()
        if f is None:
            break
        if f[0] == RST_STREAM and f[2] == 1:
            reset = struct.unpack(">I", f[3])[0]
            break
        if f[0] == GOAWAY:
            reset = struct.unpack(">I", f[3][4:8])[0]
            break
    print("reset", reset)


def stalled_body(port):
    """A POST head and then silence: the handler's read must give up."""
    p = Peer(port)
    p.send(headers(1, "POST", "/stall", False))
    f = p.until(lambda f: f[0] == RST_STREAM and f[2] == 1)
    print("reset", None if f is None else struct.unpack(">I", f[3])[0])


def no_window(port):
    """Asks for a big answer and never opens a window for it."""
    p = Peer(port, window=0)
    p.send(headers(1, "GET", "/big", True))
    f = p.until(lambda f: f[0] == RST_STREAM and f[2] == 1)
    print("reset", None if f is None else struct.unpack(">I", f[3])[0])


def preface_only(port):
    """Preface and SETTINGS; report what comes back until the server closes."""
    p = Peer(port, ack=False)
    while True:
        f = p.next_frame()
        if f is None:
            break
        if f[0] == GOAWAY:
            print("goaway", struct.unpack(">I", f[3][4:8])[0])
    print("closed")


def take_frames(p):
    """The complete frames already received, without waiting for more."""
    frames = []
    while len(p.buffer) >= 9 and \
            len(p.buffer) >= 9 + int.from_bytes(p.buffer[:3], "big"):
        length = int.from_bytes(p.buffer[:3], "big")
        kind, flags = p.buffer[3], p.buffer[4]
        stream = struct.unpack(">I", p.buffer[5:9])[0] & 0x7FFFFFFF
        frames.append((kind, flags, stream, p.buffer[9:9 + length]))
        p.buffer = p.buffer[9 + length:]
        if kind == SETTINGS and not flags & ACK:
            p.send(frame(SETTINGS, ACK, 0))
    return frames


def trickle(port, streams=64, seconds=6):
    """POST heads on many streams, then one body octet per stream every
    50 ms until the server has reset them all, or for at most seconds."""
    p = Peer(port)
    for i in range(streams):
        p.send(headers(1 + 2 * i, "POST", "/trickle", False))
    p.sock.settimeout(0.05)
    reset = set()
    end = time.time() + seconds
    while time.time() < end and len(reset) < streams:
        for i in range(streams):
            if 1 + 2 * i not in reset:
                p.send(frame(DATA, 0, 1 + 2 * i, b"t"))
        try:
            chunk = p.sock.recv(65536)
            if not chunk:
                break
            p.buffer += chunk
        except (socket.timeout, OSError):
            pass
        for f in take_frames(p):
            if f[0] == RST_STREAM:
                reset.add(f[2])
    print("reset", len(reset))


def reset_before_dispatch(port, streams=20):
    """Requests reset in the same write that sends them, then one more that
    is kept; reports whether that one was answered."""
    p = Peer(port)
    batch = b""
    for i in range(streams):
        batch += headers(1 + 2 * i, "GET", "/reset", True)
        batch += frame(RST_STREAM, 0, 1 + 2 * i, struct.pack(">I", 8))
    p.send(batch)
    kept = 1 + 2 * streams
    p.send(headers(kept, "GET", "/kept", True))
    f = p.until(lambda f: f[2] == kept and f[0] == DATA and f[1] & END_STREAM)
    print("kept answered", f is not None)


def held_batch(port, quick=9):
    """One write with a request whose handler waits to be released, then
    quick ones: their answers must come while it waits; only then is the
    release sent."""
    p = Peer(port)
    batch = headers(1, "GET", "/hold", True)
    for i in range(quick):
        batch += headers(3 + 2 * i, "GET", "/quick", True)
    p.send(batch)
    heads, done = set(), set()
    while len(done) < quick:
        f = p.next_frame()
        if f is None:
            break
        if f[0] == HEADERS:
            heads.add(f[2])
        if f[0] == DATA and f[1] & END_STREAM and f[2] != 1:
            done.add(f[2])
    print("quick answered", len(done), "with heads", len(heads & done))
    p.send(headers(3 + 2 * quick, "GET", "/release", True))
    f = p.until(lambda f: f[2] == 1 and f[0] == DATA and f[1] & END_STREAM)
    print("held answered", f is not None)


SCENARIOS = {
    "heldbatch": held_batch,
    "resetbefore": reset_before_dispatch,
    "trickle": trickle,
    "reset": reset_mid_response,
    "greedy": greedy_upload,
    "stall": stalled_body,
    "nowindow": no_window,
    "preface": preface_only,
}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](int(sys.argv[2]))
    sys.stdout.flush()
