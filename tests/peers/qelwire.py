#!/usr/bin/env python3
"""An independent codec of the agents' message frame and fixed payloads
(standard library only), with a tiny client and server for agent tests.

Every message is an 8-byte header, u32 total length (header included, 8 to
2,000,000) and u32 type (below 100), then the payload, little-endian.

    qelwire.py golden                  print "<case> <hex>" for the golden table
    qelwire.py ping --port N           send a ping series to an agent, check replies
    qelwire.py serve --port-file F     accept one connection, answer a slave hello
                                       with a confirm, print what came
"""

import argparse
import os
import socket
import struct
import sys

MIN_LENGTH = 8
MAX_LENGTH = 2000000
TYPE_LIMIT = 100

TYPES = {
    0: "QEL_SM_SLAVE_MSG", 1: "QEL_MS_SLAVE_CONFIRM_MSG", 2: "QEL_SM_HEARTBEAT_MSG",
    3: "QEL_MS_HEARTBEAT_MSG", 4: "QEL_TIMESTAMP_MSG", 5: "QEL_FETCH_PERSISTENT_DATA_MSG",
    6: "QEL_FETCH_PERSISTENT_DATA_REPLY", 7: "QELStateUpdateMsg", 8: "QELStateUpdateMsg",
    9: "QELStateUpdateMsg", 10: "QELStateUpdateMsg", 11: "QELStateUpdateMsg",
    12: "QELExecutionMsg", 13: "QELExecutionUpdateMsg", 15: "QEL_PING_MSG",
    16: "QEL_PING_REPLY_MSG", 17: "QELEventMsg", 18: "QEL_DATASTORE_RELEASED_MSG",
    19: "QEL_SM_ACQUIRE_DATASTORE_MSG", 20: "QEL_SM_ACQUIRE_DATASTORE_REPLY",
    21: "QEL_MS_PROTECTION_CHANGE_MSG", 22: "QEL_SM_PROTECTION_CHANGE_REPLY",
    23: "QEL_SM_LOST_LOCK_MSG", 24: "QEL_MS_READ_HB_MSG", 25: "QEL_SM_READ_HB_REPLY",
    26: "QELVerifyMasterMsg", 27: "QELVerifyMasterReply", 28: "QELVmReservationRequestMsg",
    29: "QELVmReservationResultMsg", 30: "QEL_MS_KVSTORE_PROPOSAL",
    31: "QEL_SM_KVSTORE_PROPOSAL_REPLY",
}


def frame(msg_type, payload):
    return struct.pack("<II", len(payload) + 8, msg_type) + payload


def fixed(text, width):
    data = text.encode()
    assert len(data) <= width
    return data + b"\0" * (width - len(data))


def lp(text):
    """The length-prefixed string of the text streams."""
    data = text.encode()
    return str(len(data)).encode() + b" " + data


# Payload builders, one per fixed layout.

def slave_hello(election_id, host_id, uuid=None):
    host = host_id.encode()
    return (struct.pack("<QB", election_id, 1 if uuid else 0) + (uuid or b"\0" * 16) +
            b"\0" * 3 + struct.pack("<I", len(host)) + host)


def timestamp(time_us):
    return struct.pack("<Q", time_us)


def fetch(ptype, version):
    return struct.pack("<I4xQ", ptype, version)


def fetch_reply(ptype, requested, held, data, uncompressed):
    return struct.pack("<I4xQQII", ptype, requested, held, len(data), uncompressed) + data


def counted_text(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


def ping(start, count, index, extra=0):
    return struct.pack("<QII", start, count, index) + b"\0" * extra


def event(send_time, text):
    data = text.encode()
    return struct.pack("<I4xQ", len(data), send_time) + data


def ds_lock(request_id, path):
    return struct.pack("<I", request_id) + fixed(path, 512) + struct.pack("<I", len(path))


def acquire(request_id, option, retry, path):
    return (struct.pack("<IBB", request_id, option, 1 if retry else 0) + fixed(path, 512) +
            b"\0\0" + struct.pack("<I", len(path)))


def opt64(value):
    return struct.pack("<B7xQ", 0, 0) if value is None else struct.pack("<B7xQ", 1, value)


def record(mem=None, cpu=None, overhead=None, stm=None, preferred="", cfg="", fd="",
           agent_type=None, pmem=None):
    out = opt64(mem) + opt64(cpu) + opt64(overhead) + opt64(stm)
    out += struct.pack("<I", len(preferred)) + fixed(preferred, 128)
    out += struct.pack("<I", len(cfg)) + fixed(cfg, 512)
    out += struct.pack("<I", len(fd)) + fixed(fd, 128)
    out += struct.pack("<B3xI", 0, 0) if agent_type is None else struct.pack("<B3xI", 1, agent_type)
    out += struct.pack("<BB2x", 0, 0) if pmem is None else struct.pack("<BB2x", 1, 1 if pmem else 0)
    assert len(out) == 856
    return out


def acquire_reply(status, error, version, path, records):
    return (struct.pack("<IiQ", status, error, version) + fixed(path, 512) +
            struct.pack("<II", len(path), len(records)) + b"".join(records))


def path_text(path, rest):
    return lp(path) + rest.encode()


def read_hb_reply(s1, s2, text):
    data = text.encode()
    return struct.pack("<III", s1, s2, len(data)) + data


def verify(election_id, host_id):
    host = host_id.encode()
    return struct.pack("<QI", election_id, len(host)) + host + b"\0" * 4


def verify_reply(valid, election_id):
    return struct.pack("<B7xQ", 1 if valid else 0, election_id)


def kv_proposal(is_delete, is_update, ack, version, text):
    data = text.encode()
    return struct.pack("<IBBBxQ", len(data), is_delete, is_update, ack, version) + data


# The golden table: the C++ test encodes the same values and compares.
def golden():
    rec = record(mem=1024, cpu=2000, overhead=77, stm=123456789, preferred="host-7",
                 cfg="/tarvo/volumes/ds1/vm1/vm1.tqx", fd="fd-1", agent_type=2, pmem=True)
    empty_slot = record()
    return [
        ("slave_hello", frame(0, slave_hello(0x0102030405060708, "host-12",
                                             bytes(range(16))))),
        ("slave_hello_no_uuid", frame(0, slave_hello(9, "h"))),
        ("confirm", frame(1, b"")),
        ("heartbeat_slave", frame(2, b"")),
        ("heartbeat_master", frame(3, b"")),
        ("timestamp", frame(4, timestamp(1700000000123456))),
        ("fetch", frame(5, fetch(3, 42))),
        ("fetch_reply", frame(6, fetch_reply(1, 42, 43, b"\x10\x00\x00\x00zlib", 16))),
        ("vm_state", frame(7, counted_text("vm state text"))),
        ("execution", frame(12, counted_text("1 2 abc"))),
        ("reservation_result", frame(29, counted_text(""))),
        ("ping", frame(15, ping(111, 5, 1, extra=8))),
        ("ping_reply", frame(16, ping(111, 5, 1))),
        ("event", frame(17, event(0xFFFFFFFFFFFFFFFF, "<event/>"))),
        ("released", frame(18, ds_lock(7, "/tarvo/volumes/ds1"))),
        ("lost_lock", frame(23, ds_lock(8, "/tarvo/volumes/ds2"))),
        ("acquire", frame(19, acquire(9, 3, True, "/tarvo/volumes/ds3"))),
        ("acquire_reply", frame(20, acquire_reply(0, -5, 77, "/tarvo/volumes/ds4",
                                                  [rec, empty_slot]))),
        ("protection_change", frame(21, path_text("/tarvo/volumes/ds5", " 1 2 3"))),
        ("read_hb_reply", frame(25, read_hb_reply(1, 2, lp("/tarvo/volumes/ds6").decode() + " x"))),
        ("verify", frame(26, verify(55, "host-3"))),
        ("verify_reply", frame(27, verify_reply(True, 56))),
        ("kv_proposal", frame(30, kv_proposal(0, 1, 0, 99, "kv text"))),
        ("kv_reply", frame(31, kv_proposal(0, 1, 1, 99, "")[:16])),
    ]


# A tiny peer.

def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_msg(sock):
    length, msg_type = struct.unpack("<II", read_exact(sock, 8))
    if length < MIN_LENGTH or length > MAX_LENGTH:
        raise ValueError("bad length %d" % length)
    if msg_type >= TYPE_LIMIT:
        raise ValueError("bad type %d" % msg_type)
    return msg_type, read_exact(sock, length - 8)


def run_ping(port, count):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        for index in range(1, count + 1):
            sock.sendall(frame(15, ping(1000, count, index, extra=4)))
            msg_type, payload = read_msg(sock)
            if msg_type != 16 or payload != ping(1000, count, index):
                print("FAIL reply %d: type %d payload %s" % (index, msg_type, payload.hex()))
                return 1
    print("PING OK %d" % count)
    return 0


def serve(port_file):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        with open(port_file + ".tmp", "w") as f:
            f.write(str(listener.getsockname()[1]))
        os.rename(port_file + ".tmp", port_file)
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(20)
            msg_type, payload = read_msg(conn)
            if msg_type != 0 or len(payload) < 32:
                print("FAIL hello type %d length %d" % (msg_type, len(payload)))
                return 1
            election_id, has_uuid = struct.unpack_from("<QB", payload, 0)
            (host_length,) = struct.unpack_from("<I", payload, 28)
            if host_length != len(payload) - 32:
                print("FAIL host id length %d of %d" % (host_length, len(payload)))
                return 1
            host = payload[32:].decode()
            print("HELLO %d %d %s" % (election_id, has_uuid, host))
            conn.sendall(frame(1, b""))
            # Then one timestamp so the agent sees two messages in order.
            conn.sendall(frame(4, timestamp(123)))
            sys.stdout.flush()
            try:
                conn.recv(1)
            except OSError:
                pass
    return 0


# ---------------------------------------------------------------------------
# The election datagram (UDP, not framed): 312 bytes, little-endian.
#
#     qelwire.py election-golden          print "<case> <hex>" datagrams
#     qelwire.py election-decode HEX      print the fields of one datagram
#     qelwire.py election-send --port N HEX [HEX ...]
#                                         send datagrams to 127.0.0.1:N
#     qelwire.py election-peer --port N --host-id H --fault-domain D
#                                         on 127.0.0.2:N, print the fields of
#                                         the first datagram that arrives, then
#                                         answer with a 313-byte datagram and an
#                                         AmMasterMsg of host H

ELECTION_LENGTH = 312
ELECTION_BUILD = 0x71656c0000000001
ELECTION_TYPES = {0: "StartupMsg", 1: "StartElectionMsg", 2: "AmMasterMsg",
                  3: "HostListVersionMsg", 4: "ForceMasterMsg"}
# type, reserved, build, sequence, fault domain length and text, host id
# length and text, election id, remaining, goodness, tcp port, reserved,
# four versions, degraded, reserved.
ELECTION_FORMAT = "<I4xQQI104sI104sQQQI4x4QB7x"
assert struct.calcsize(ELECTION_FORMAT) == ELECTION_LENGTH


def election_msg(msg_type, host_id, fault_domain="", sequence=0, election_id=0,
                 remaining=0, goodness=0, tcp_port=8182, versions=(0, 0, 0, 0),
                 degraded=False, build=ELECTION_BUILD):
    host = host_id.encode()
    domain = fault_domain.encode()
    assert len(host) <= 100 and len(domain) <= 103
    return struct.pack(ELECTION_FORMAT, msg_type, build, sequence, len(domain), domain,
                       len(host), host, election_id, remaining, goodness, tcp_port,
                       *versions, 1 if degraded else 0)


def election_fields(data):
    if len(data) != ELECTION_LENGTH:
        raise ValueError("datagram of %d bytes" % len(data))
    (msg_type, build, sequence, domain_length, domain, host_length, host, election_id,
     remaining, goodness, tcp_port, v0, v1, v2, v3, degraded) = struct.unpack(
        ELECTION_FORMAT, data)
    if host_length > 100:
        raise ValueError("host id length %d" % host_length)
    return {
        "type": ELECTION_TYPES.get(msg_type, str(msg_type)), "build": build,
        "sequence": sequence,
        "faultDomainId": domain[:min(domain_length, 103)].split(b"\0")[0].decode(),
        "hostId": host[:host_length].decode(), "electionId": election_id,
        "remaining": remaining, "goodness": goodness, "tcpPort": tcp_port,
        "versions": "%d,%d,%d,%d" % (v0, v1, v2, v3), "degraded": degraded,
    }


def election_golden():
    return [
        ("startup", election_msg(0, "host-1", "domain-1", sequence=1, remaining=4000000,
                                 goodness=2, versions=(5, 0, 0, 0))),
        ("start_election", election_msg(1, "host-2", "domain-1", sequence=2,
                                        election_id=123456789, remaining=9000000, goodness=3)),
        ("am_master", election_msg(2, "host-3", "domain-1", sequence=3, election_id=987654321,
                                   remaining=10000000, goodness=1, tcp_port=9000,
                                   versions=(7, 8, 9, 10))),
        ("host_list_version", election_msg(3, "host-4", "domain-1", versions=(11, 0, 0, 0))),
        ("force_master_degraded", election_msg(4, "h" * 100, "d" * 103, sequence=2 ** 64 - 1,
                                               goodness=2 ** 64 - 1, degraded=True)),
    ]


def election_send(port, hex_datagrams):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for text in hex_datagrams:
            sock.sendto(bytes.fromhex(text), ("127.0.0.1", port))
    return 0


def election_peer(port, host_id, fault_domain):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.2", port))
        sock.settimeout(20)
        data, source = sock.recvfrom(1024)
        for key, value in election_fields(data).items():
            print("%s=%s" % (key, value))
        sys.stdout.flush()
        master = election_msg(2, host_id, fault_domain, sequence=1, election_id=4242,
                              remaining=10000000, goodness=9)
        sock.sendto(master + b"\0", source)
        sock.sendto(master, source)
    return 0


def election_main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["election-golden", "election-decode", "election-send",
                                         "election-peer"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--host-id")
    parser.add_argument("--fault-domain", default="")
    parser.add_argument("datagrams", nargs="*")
    args = parser.parse_args(argv)
    if args.mode == "election-golden":
        for name, data in election_golden():
            print(name, data.hex())
        return 0
    if args.mode == "election-decode":
        for key, value in election_fields(bytes.fromhex(args.datagrams[0])).items():
            print("%s=%s" % (key, value))
        return 0
    if args.mode == "election-peer":
        return election_peer(args.port, args.host_id, args.fault_domain)
    return election_send(args.port, args.datagrams)

# End of the election datagram.
# ---------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("election-"):
        return election_main(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["golden", "ping", "serve"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--count", type=int, default=3)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    if args.mode == "golden":
        for name, data in golden():
            print(name, data.hex())
        return 0
    if args.mode == "ping":
        return run_ping(args.port, args.count)
    return serve(args.port_file)


if __name__ == "__main__":
    sys.exit(main())
