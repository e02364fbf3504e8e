#!/usr/bin/env python3
"""An independent codec of the agents' message frame and fixed payloads
(standard library only), with a tiny client and server for agent tests.

Every message is an 8-byte header, u32 total length (header included, 8 to
2,000,000) and u32 type (below 100), then the payload, little-endian.

    qelwire.py golden                  print "<case> <hex>" for the golden table
    qelwire.py ping --port N           send a ping series to an agent, check replies
    qelwire.py serve --port-file F     accept one connection, answer a slave hello
                                       with a confirm, print what came
    qelwire.py changes                 print "<case> <hex>" for the change messages
    qelwire.py parse-changes           read "<case> <hex>" lines of change messages,
                                       print each record's fields
    qelwire.py send-changes --port N   send the change messages to an agent
"""

import argparse
import os
import socket
import struct
import sys
import time

MIN_LENGTH = 8
MAX_LENGTH = 2000000
TYPE_LIMIT = 100

TYPES = {
    0: "QEL_SM_SLAVE_MSG", 1: "QEL_MS_SLAVE_CONFIRM_MSG", 2: "QEL_SM_HEARTBEAT_MSG",
    3: "QEL_MS_HEARTBEAT_MSG", 4: "QEL_TIMESTAMP_MSG", 5: "QEL_FETCH_PERSISTENT_DATA_MSG",
    6: "QEL_FETCH_PERSISTENT_DATA_REPLY", 7: "QELStateUpdateMsg", 8: "QELStateUpdateMsg",
    9: "QELStateUpdateMsg", 10: "QELStateUpdateMsg", 11: "QELStateUpdateMsg",
    12: "QELExecutionMsg", 13: "QELExecutionUpdateMsg", 14: "QELExecutionWithdrawMsg",
    15: "QEL_PING_MSG",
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


# ---------------------------------------------------------------------------
# Heartbeat reads through a slave: the text of types 24 and 25. Fields are
# separated by one blank; the path and the VM paths are length-prefixed.

def read_hb_request(path, io_error, values, wanted):
    """values: [(key, last value)]; wanted: [(host id, instance id, known
    power-on list modification time)]."""
    text = lp(path) + (" %d %d" % (1 if io_error else 0, len(values))).encode()
    for key, value in values:
        text += (" %s %d" % (key, value)).encode()
    text += (" %d" % len(wanted)).encode()
    for host, instance, mod_time in wanted:
        text += (" %s %d %d" % (host, instance, mod_time)).encode()
    return text


def read_hb_text(path, ok, changed, records):
    """records: [(host id, instance id, isolated, mod time, version, [paths])]."""
    text = lp(path)
    if not ok:
        return text
    text += (" %d" % len(changed)).encode()
    for key, value in changed:
        text += (" %s %d" % (key, value)).encode()
    text += b" 1" if records else b" 0"
    for host, instance, isolated, mod_time, version, paths in records:
        text += (" %s %d %d %d %d %d" % (host, instance, 1 if isolated else 0, mod_time,
                                         version, len(paths))).encode()
        for vm in paths:
            text += b" " + lp(vm)
    return text


def hb_golden():
    return [
        ("read_hb_request", frame(24, read_hb_request(
            "/tarvo/volumes/ds7", True, [("host-1", 100), ("host-2", 0)],
            [("host-2", 5, 1700000000)]))),
        ("read_hb_full_reply", frame(25, read_hb_reply(1, 0, read_hb_text(
            "/tarvo/volumes/ds7", True, [("host-1", 130)],
            [("host-2", 5, False, 1700000001, 9, ["/tarvo/volumes/ds7/vm 1/vm1.tqx"])]
        ).decode()))),
        ("read_hb_failed_reply", frame(25, read_hb_reply(0, 5, read_hb_text(
            "/tarvo/volumes/ds7", False, [], []).decode()))),
    ]

# End of the heartbeat reads.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Datastore coordination, types 18 to 20 and 23: a master asking a slave to
# hold a datastore's lock for it. The cases carry a path of their own choosing
# and, for the refused ones, a field that lies about its size.

def ds_frames(path, unknown):
    long_len = struct.pack("<I", 513)
    return [
        ("acquire", frame(19, acquire(5, 0, False, path))),
        ("acquire_again", frame(19, acquire(6, 0, False, path))),
        ("acquire_unknown", frame(19, acquire(7, 0, False, unknown))),
        ("acquire_long_path", frame(19, acquire(8, 0, False, path)[:520] + long_len)),
        ("release_wrong_id", frame(18, ds_lock(99, path))),
        ("release", frame(18, ds_lock(5, path))),
        ("release_long_path", frame(18, ds_lock(5, path)[:516] + long_len)),
        ("lost_lock_long_path", frame(23, ds_lock(5, path)[:516] + long_len)),
        ("reply_huge_count", frame(20, acquire_reply(0, 0, 1, path, [])[:532] +
                                   struct.pack("<I", 0x7FFFFFFF))),
        ("reply_short", frame(20, acquire_reply(0, 0, 1, path, [record(cfg="/a")])[:532] +
                              struct.pack("<I", 2) + record(cfg="/a"))),
    ]


def decode_acquire_reply(data):
    length, msg_type = struct.unpack_from("<II", data, 0)
    assert msg_type == 20 and length == len(data), (msg_type, length, len(data))
    status, error, version = struct.unpack_from("<IiQ", data, 8)
    path_len, count = struct.unpack_from("<II", data, 8 + 528)
    assert path_len <= 512 and length == 8 + 536 + count * 856
    path = data[8 + 16:8 + 16 + path_len].decode()
    cfgs = []
    for i in range(count):
        at = 8 + 536 + i * 856
        (cfg_len,) = struct.unpack_from("<I", data, at + 196)
        cfgs.append(data[at + 200:at + 200 + cfg_len].decode())
    return "%d %d %d %s %d %s" % (status, error, version, path, count, ",".join(cfgs) or "-")


def ds_main(argv):
    if argv[0] == "ds-frames":
        for name, data in ds_frames(argv[1], argv[2]):
            print(name, data.hex())
        return 0
    for hex_text in argv[1:]:
        print(decode_acquire_reply(bytes.fromhex(hex_text)))
    return 0

# End of the datastore coordination.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Protection changes through a slave, types 21 and 22: the master's text of
# changes and the slave's answer. Strings are length-prefixed, fields one
# blank apart; an unset optional number is "0", a set one "1 <value>".

def protect_reply(path, all_good, error=0, good=0):
    rest = " 1" if all_good else " 0 %d %d" % (error, good)
    return frame(22, lp(path) + rest.encode())


def protect_opt(value):
    return " 0" if value is None else " 1 %d" % value


def protect_change(path, io_error, num_slots, changes):
    """changes: [(cfg, slot, protect, version)]; protections carry no
    attributes but the preferred host and start time block and the pmem flag."""
    text = lp(path) + (" %d %d %d" % (1 if io_error else 0, num_slots, len(changes))).encode()
    for cfg, slot, protect, version in changes:
        text += b" " + lp(cfg) + (" %d %d %d" % (slot, 1 if protect else 0, version)).encode()
        if protect:
            text += (protect_opt(None) * 3).encode() + b" " + lp("") + b" 1 " + lp("")
            text += (protect_opt(None) * 3).encode()
    return frame(21, text)


class TextStream:
    """Tokens of a text payload; strings are "<length> <bytes>"."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def token(self):
        while self.at < len(self.data) and self.data[self.at:self.at + 1] == b" ":
            self.at += 1
        end = self.data.find(b" ", self.at)
        end = len(self.data) if end < 0 else end
        out, self.at = self.data[self.at:end], end
        return out.decode()

    def number(self):
        return int(self.token())

    def string(self):
        length = self.number()
        if length == 0:
            return ""
        self.at += 1
        out = self.data[self.at:self.at + length]
        self.at += length
        return out.decode()

    def optional(self):
        return self.number() if self.number() == 1 else None


def decode_protection_change(data):
    """One line: path ioError numSlots count, then per change
    cfg:slot:protect:version[:mem:cpu:overhead:fdId]."""
    length, msg_type = struct.unpack_from("<II", data, 0)
    assert msg_type == 21 and length == len(data), (msg_type, length, len(data))
    s = TextStream(data[8:])
    path = s.string()
    io_error, num_slots, count = s.number(), s.number(), s.number()
    out = ["%s %d %d %d" % (path, io_error, num_slots, count)]
    for _ in range(count):
        cfg, slot, protect, version = s.string(), s.number(), s.number(), s.number()
        item = "%s:%d:%d:%d" % (cfg, slot, protect, version)
        if protect:
            mem, cpu, overhead = s.optional(), s.optional(), s.optional()
            fd_id = s.string()
            if s.number() == 1:
                s.string()
                s.optional()
            s.optional()  # agentVmType
            s.optional()  # pmemFailoverEnabled
            item += ":%s:%s:%s:%s" % (mem, cpu, overhead, fd_id or "-")
        out.append(item)
    assert s.at >= len(data) - 8 or not data[8 + s.at:].strip(), data[8 + s.at:]
    return " ".join(out)


def decode_protect_reply(data):
    length, msg_type = struct.unpack_from("<II", data, 0)
    assert msg_type == 22 and length == len(data), (msg_type, length, len(data))
    s = TextStream(data[8:])
    path = s.string()
    if s.number() == 1:
        return "%s 1" % path
    return "%s 0 %d %d" % (path, s.number(), s.number())


def protect_frames(path):
    vm0 = path + "/vm0/vm0.tqx"
    return [
        ("acquired", frame(20, acquire_reply(0, 0, 3, path, [record(cfg=vm0, mem=64)]))),
        ("reply_all_good", protect_reply(path, True)),
        ("reply_bad_count", protect_reply(path, False, 5, 7)),
        ("reply_negative_count", protect_reply(path, False, 5, -1)),
        ("change", protect_change(path, False, 2, [(path + "/vm1/vm1.tqx", 1, True, 9)])),
        ("change_bad_slot", protect_change(path, False, 2, [(path + "/vm1/vm1.tqx", 2, True, 9)])),
        ("change_huge_count", frame(21, lp(path) + b" 0 2 4000000000 1 a")),
        ("change_huge_slots", protect_change(path, False, 99999999, [])),
    ]


def protect_main(argv):
    if argv[0] == "ds-protect-frames":
        for name, data in protect_frames(argv[1]):
            print(name, data.hex())
        return 0
    for hex_text in argv[1:]:
        data = bytes.fromhex(hex_text)
        (msg_type,) = struct.unpack_from("<I", data, 4)
        print(decode_protection_change(data) if msg_type == 21 else decode_protect_reply(data))
    return 0

# End of the protection changes.
# ---------------------------------------------------------------------------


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
    ] + hb_golden()


# ---------------------------------------------------------------------------
# Change messages 7 to 11 and 28: the counted text of the change records.
#
# A text is tokens separated by one blank; numbers in decimal, booleans 0/1,
# strings as "<byte length> <bytes>"; an optional value is its is-set flag
# and, when set, the value (None: not set); a three-state value is the
# is-set flag, then the null flag, then the value (NOT_SET, NULL or a value).

NOT_SET = object()
NULL = object()
STRING_LIMIT = 2048


class TextWriter:
    def __init__(self):
        self.parts = []

    def glued(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.parts.append(str(len(data)).encode() + b" " + data)

    def _blank(self):
        if self.parts:
            self.parts.append(b" ")

    def string(self, text):
        self._blank()
        self.glued(text)

    def num(self, value):
        self._blank()
        self.parts.append(str(int(value)).encode())

    def opt(self, value, kind=int):
        self.num(value is not None)
        if value is not None:
            self.string(value) if kind is str else self.num(value)

    def tri(self, value, kind=int):
        self.num(value is not NOT_SET)
        if value is NOT_SET:
            return
        self.num(value is NULL)
        if value is not NULL:
            self.string(value) if kind is str else self.num(value)

    def raw(self, data):
        self.parts.append(data)

    def text(self):
        return b"".join(self.parts)


class TextReader:
    """Formatted reads over the bytes: numbers skip white space first."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def at_end(self):
        while self.pos < len(self.data) and self.data[self.pos:self.pos + 1].isspace():
            self.pos += 1
        return self.pos >= len(self.data)

    def num(self):
        if self.at_end():
            raise ValueError("text ends before a number")
        start = self.pos
        if self.data[self.pos:self.pos + 1] in (b"-", b"+"):
            self.pos += 1
        while self.pos < len(self.data) and self.data[self.pos:self.pos + 1].isdigit():
            self.pos += 1
        if self.pos == start or not self.data[start:self.pos].lstrip(b"+-"):
            raise ValueError("no number at %d" % start)
        return int(self.data[start:self.pos])

    def flag(self):
        value = self.num()
        if value not in (0, 1):
            raise ValueError("flag %d" % value)
        return value == 1

    def string(self):
        size = self.num()
        if size < 0 or size > STRING_LIMIT:
            raise ValueError("string length %d" % size)
        if size == 0:
            return ""
        self.pos += 1  # the separator
        if self.pos + size > len(self.data):
            raise ValueError("string cut short")
        value = self.data[self.pos:self.pos + size]
        self.pos += size
        return value.decode()

    def opt(self, kind=int):
        if not self.flag():
            return None
        return self.string() if kind is str else self.num()

    def tri(self, kind=int):
        if not self.flag():
            return NOT_SET
        if self.flag():
            return NULL
        return self.string() if kind is str else self.num()


def vm_state_text(v, fast_upgrade=True, pmem=True):
    """v: id, moId and the sent fields by name (absent: not set)."""
    w = TextWriter()
    w.glued(v.get("id", ""))
    w.glued(v.get("moId", ""))
    for name in ("pwrState", "pwrStateReason", "ftState"):
        w.opt(v.get(name))
    w.tri(v.get("ftPaircfg", NOT_SET), str)
    w.opt(v.get("type"))
    w.opt(v.get("isCptFt"))
    w.tri(v.get("cleanPwrOff", NOT_SET))
    w.tri(v.get("memRes", NOT_SET))
    w.tri(v.get("cpuRes", NOT_SET))
    w.opt(v.get("overhead"))
    w.opt(v.get("removed"))
    dvs = v.get("dvsSwitchMap")
    w.num(dvs is not None)
    if dvs is not None:
        w.num(len(dvs))
        for key in sorted(dvs):
            w.num(key)
            w.string(dvs[key][0])
            w.string(dvs[key][1])
    vnic = v.get("vnicResInfo")
    w.num(vnic is not None)
    if vnic is not None:
        w.num(len(vnic))
        for key in sorted(vnic):
            network, reservation, switch_type = vnic[key]
            w.num(key)
            w.string(network)
            w.num(reservation)
            w.num(switch_type)
    w.opt(v.get("numCpu"))
    w.opt(v.get("configuredMemoryMB"))
    w.opt(v.get("vmFaultDomainId"), str)
    w.num(fast_upgrade)
    if fast_upgrade:
        w.tri(v.get("stmVMFailoverPreferredHostId", NOT_SET), str)
        w.tri(v.get("stmStartTimeUSecs", NOT_SET))
    ds = v.get("datastoresInUse") or {}
    w.num(len(ds))
    for key in sorted(ds, key=lambda k: k.encode()):
        w.string(key)
        w.num(ds[key])
    w.tri(v.get("agentVmType", NOT_SET))
    if pmem:
        w.opt(v.get("pmemFailoverEnabled"))
    return w.text()


def parse_vm_state(data, fast_upgrade=True, pmem=True):
    r = TextReader(data)
    v = {"id": r.string(), "moId": r.string()}
    for name in ("pwrState", "pwrStateReason", "ftState"):
        v[name] = r.opt()
    v["ftPaircfg"] = r.tri(str)
    v["type"] = r.opt()
    v["isCptFt"] = r.opt()
    v["cleanPwrOff"] = r.tri()
    v["memRes"] = r.tri()
    v["cpuRes"] = r.tri()
    v["overhead"] = r.opt()
    v["removed"] = r.opt()
    v["dvsSwitchMap"] = None
    if r.flag():
        count = r.num()
        if count < 0:
            raise ValueError("dvsSwitchMap count")
        v["dvsSwitchMap"] = {}
        for _ in range(count):
            key = r.num()
            v["dvsSwitchMap"][key] = (r.string(), r.string())
    v["vnicResInfo"] = None
    if r.flag():
        count = r.num()
        if count < 0:
            raise ValueError("vnicResInfo count")
        v["vnicResInfo"] = {}
        for _ in range(count):
            key = r.num()
            v["vnicResInfo"][key] = (r.string(), r.num(), r.num())
    v["numCpu"] = r.opt()
    v["configuredMemoryMB"] = r.opt()
    v["vmFaultDomainId"] = r.opt(str)
    if r.flag():
        preferred, start = r.tri(str), r.tri()
        if fast_upgrade:
            v["stmVMFailoverPreferredHostId"], v["stmStartTimeUSecs"] = preferred, start
    v["datastoresInUse"] = None
    count = r.num()
    if count >= 1:
        v["datastoresInUse"] = {}
        for _ in range(count):
            key = r.string()
            v["datastoresInUse"][key] = r.flag()
    v["agentVmType"] = r.tri()
    if pmem:
        v["pmemFailoverEnabled"] = r.opt()
    return v


def heartbeat_text(vm_id, guest_hb=None, crashed=None, app_hb=None, tools=None, standby=None):
    w = TextWriter()
    w.glued(vm_id)
    for value in (guest_hb, crashed, app_hb, tools, standby):
        w.opt(value)
    return w.text()


def parse_heartbeat(data):
    r = TextReader(data)
    return {"vmId": r.string(), "guestHB": r.opt(), "guestKernelCrashed": r.opt(),
            "appHB": r.opt(), "toolsStatus": r.opt(), "onlineStandby": r.opt()}


def app_state_text(vm_id, app_state=None):
    w = TextWriter()
    w.glued(vm_id)
    w.opt(app_state)
    return w.text()


def parse_app_state(data):
    r = TextReader(data)
    return {"vmId": r.string(), "appState": r.opt()}


def ds_state_text(path, change_type=9, lumd_mo_id=None, ds_type=None, dralo_ds_type=None,
                  head_partition=None, accessible=None):
    w = TextWriter()
    w.glued(path)
    w.opt(lumd_mo_id, str)
    w.num(change_type)
    w.opt(ds_type)
    w.opt(dralo_ds_type)
    w.opt(head_partition, str)
    w.opt(accessible)
    return w.text()


def parse_ds_state(data):
    r = TextReader(data)
    d = {"path": r.string(), "lumdMoId": r.opt(str), "changeType": r.num(),
         "dsType": r.opt(), "draloDsType": r.opt(), "headPartitionPath": r.opt(str)}
    d["accessible"] = r.num() if r.flag() else None
    return d


HOST_NUMBERS_BEFORE = ("reservedMem", "reservedCpu", "unreservedMem", "unreservedCpu")
HOST_NUMBERS_AFTER = ("cpuLoadMHz", "memLoadMB", "cpuFrequencyHz", "numCpuCores",
                      "totalMemoryBytes")


def host_state_text(h):
    """h: the sent fields by name; maps as dicts (dvs: key -> (uuid, ports,
    [pnics]); pelkan: id -> [names]; pnic: device -> (bandwidth, [vnics]))."""
    w = TextWriter()
    w.num(h.get("removed", False))
    for name in HOST_NUMBERS_BEFORE:
        w.opt(h.get(name))
    w.num(h.get("capacityIncreased", False))
    w.opt(h.get("lumdHttpPort"))
    dvs = h.get("dvsSwitchInfoMap")
    w.num(dvs is not None)
    if dvs is not None:
        w.num(len(dvs))
        for key, (uuid, ports, pnics) in dvs.items():
            w.string(key)
            w.string(uuid)
            w.num(ports)
            w.num(len(pnics))
            for pnic in pnics:
                w.string(pnic)
    pelkan = h.get("pelkanNetworkInfoMap")
    w.num(pelkan is not None)
    if pelkan is not None:
        w.num(len(pelkan))
        for key in sorted(pelkan, key=lambda k: k.encode()):
            w.string(key)
            w.num(len(pelkan[key]))
            for name in pelkan[key]:
                w.string(name)
    w.opt(h.get("version"), str)
    w.tri(h.get("maxVm", NOT_SET))
    w.tri(h.get("maxVCpu", NOT_SET))
    w.opt(h.get("inMaintenanceMode"))
    pnic = h.get("physicalNicInfoMap")
    w.num(pnic is not None)
    if pnic is not None:
        w.num(len(pnic))
        for device, (bandwidth, vnics) in pnic.items():
            w.string(device)
            w.num(bandwidth)
            w.num(len(vnics))
            for vnic in vnics:
                w.string(vnic)
    for name in HOST_NUMBERS_AFTER:
        w.opt(h.get(name))
    return w.text()


def parse_host_state(data):
    r = TextReader(data)
    h = {"removed": r.flag()}
    for name in HOST_NUMBERS_BEFORE:
        h[name] = r.opt()
    h["capacityIncreased"] = r.flag()
    h["lumdHttpPort"] = r.opt()
    h["dvsSwitchInfoMap"] = None
    if r.flag():
        h["dvsSwitchInfoMap"] = {}
        for _ in range(r.num()):
            key, uuid, ports, count = r.string(), r.string(), r.num(), r.num()
            h["dvsSwitchInfoMap"][key] = (uuid, ports, sorted(r.string() for _ in range(count)))
    h["pelkanNetworkInfoMap"] = None
    if r.flag():
        h["pelkanNetworkInfoMap"] = {}
        for _ in range(r.num()):
            key, count = r.string(), r.num()
            h["pelkanNetworkInfoMap"][key] = [r.string() for _ in range(count)]
    h["version"] = r.opt(str)
    h["maxVm"] = r.tri()
    h["maxVCpu"] = r.tri()
    h["inMaintenanceMode"] = r.opt()
    h["physicalNicInfoMap"] = None
    if r.flag():
        h["physicalNicInfoMap"] = {}
        for _ in range(r.num()):
            device, bandwidth, count = r.string(), r.num(), r.num()
            h["physicalNicInfoMap"][device] = (bandwidth, sorted(r.string() for _ in range(count)))
    for name in HOST_NUMBERS_AFTER:
        h[name] = r.opt()
    return h


def reservation_text(entries, host_id, issue_time):
    """entries: VM id -> placement type."""
    w = TextWriter()
    w.raw(str(len(entries)).encode() + b" ")
    for vm_id in sorted(entries, key=lambda k: k.encode()):
        w.glued(vm_id)
        w.raw(str(entries[vm_id]).encode() + b" ")
    w.glued(host_id)
    w.raw(str(issue_time).encode())
    return w.text()


def parse_reservation(data):
    r = TextReader(data)
    count = r.num()
    if count < 1:
        raise ValueError("no entries")
    entries = {}
    for _ in range(count):
        if r.at_end():
            break
        vm_id = r.string()
        entries[vm_id] = r.num()
    return {"entries": entries, "hostId": r.string(), "issueTime": r.num()}


CHANGE_PARSERS = {7: parse_vm_state, 8: parse_heartbeat, 9: parse_app_state,
                  10: parse_ds_state, 11: parse_host_state, 28: parse_reservation}


def parse_change_frame(data):
    """The record of one whole change message, checked as the master does."""
    length, msg_type = struct.unpack_from("<II", data, 0)
    if length != len(data) or msg_type not in CHANGE_PARSERS:
        raise ValueError("frame length %d of %d, type %d" % (length, len(data), msg_type))
    payload = data[8:]
    if len(payload) <= 3:
        raise ValueError("short")
    (count,) = struct.unpack_from("<I", payload, 0)
    if count + 4 != len(payload):
        raise ValueError("expected %d got %d" % (len(payload), count + 4))
    return msg_type, CHANGE_PARSERS[msg_type](payload[4:])


# The change table: the C++ test parses these frames and builds the same
# records, whose frames must be these bytes.
def change_golden():
    full_vm = {
        "id": "/tarvo/volumes/ds 1/vm one/vm.tqx", "moId": "12", "pwrState": 1,
        "pwrStateReason": 1, "ftState": 5, "ftPaircfg": "/tarvo/volumes/ds2/pair.tqx",
        "type": 0, "isCptFt": 1, "cleanPwrOff": NULL, "memRes": NULL, "cpuRes": -7,
        "overhead": 123456789012, "removed": 0,
        "dvsSwitchMap": {4000: ("port 1", "uuid-a"), -2: ("", "uuid-b")},
        "vnicResInfo": {4000: ("net-1", 100, 2)}, "numCpu": 4, "configuredMemoryMB": 2048,
        "vmFaultDomainId": "fd 1", "stmVMFailoverPreferredHostId": "host-9",
        "stmStartTimeUSecs": 99,
        "datastoresInUse": {"/tarvo/volumes/b": 1, "/tarvo/volumes/a": 0},
        "agentVmType": 2, "pmemFailoverEnabled": 1,
    }
    host = {
        "reservedMem": 1, "unreservedCpu": -1, "capacityIncreased": True, "lumdHttpPort": 80,
        "dvsSwitchInfoMap": {"key-1": ("dvs uuid", 12, ["tpnic0"])},
        "pelkanNetworkInfoMap": {"net-a": ["tpnic1", "tpnic2"], "net-b": []},
        "version": "8.0.3", "maxVm": NULL, "maxVCpu": 768, "inMaintenanceMode": 0,
        "physicalNicInfoMap": {"tpnic0": (1000, ["vm-14000"])},
        "numCpuCores": 32, "totalMemoryBytes": 1 << 40,
    }
    return [
        ("vm_state_min", frame(7, counted_text_bytes(vm_state_text(
            {"id": "vm1", "moId": "12", "pwrState": 0})))),
        ("vm_state_full", frame(7, counted_text_bytes(vm_state_text(full_vm)))),
        ("vm_heartbeat", frame(8, counted_text_bytes(heartbeat_text("vm1", 1, None, 2, 3)))),
        ("vm_app_state", frame(9, counted_text_bytes(app_state_text("vm1", 1)))),
        ("ds_added", frame(10, counted_text_bytes(ds_state_text(
            "/tarvo/volumes/ds1", 2, "datastore-11", 3, None, None, 1)))),
        ("ds_head", frame(10, counted_text_bytes(ds_state_text(
            "/tarvo/volumes/my ds", 8, None, 4, 3, "/dev/disks/naa.1:1", 0)))),
        ("host_cpu", frame(11, counted_text_bytes(host_state_text({"cpuLoadMHz": 1200})))),
        ("host_full", frame(11, counted_text_bytes(host_state_text(host)))),
        ("reservation", frame(28, counted_text_bytes(reservation_text(
            {"vm-12": 2, "vm 3": 0}, "host-7", 123)))),
    ]


def counted_text_bytes(data):
    return struct.pack("<I", len(data)) + data


def show(value):
    if value is NULL:
        return "null"
    if value is NOT_SET:
        return "unset"
    if isinstance(value, dict):
        return "{" + ",".join("%s:%s" % (k, show(value[k])) for k in sorted(value, key=str)) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(show(v) for v in value) + "]"
    return repr(value)


def parse_changes(lines):
    """Each "<name> <hex>" line: the record parsed, one "<name> <field>=<value>"
    line per field, or "<name> ERROR <reason>"."""
    for line in lines:
        if not line.strip():
            continue
        name, hexdata = line.split()
        try:
            msg_type, fields = parse_change_frame(bytes.fromhex(hexdata))
        except (ValueError, UnicodeDecodeError, struct.error) as e:
            print(name, "ERROR", e)
            continue
        print(name, "msgType=%d" % msg_type)
        for key in sorted(fields):
            print(name, "%s=%s" % (key, show(fields[key])))
    return 0

def send_changes(port):
    """Sends the change table's frames, then one datastore change whose text
    does not parse, to an agent's port."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        for _, data in change_golden():
            sock.sendall(data)
        sock.sendall(frame(10, counted_text_bytes(b"x")))
    print("SENT %d" % (len(change_golden()) + 1))
    return 0

def change_sink(port_file, count, until=None):
    """A master's side of a slave's connection: prints each of the first
    count change messages as "CHANGE <type> <field>=<value> ...", with only
    the fields the record carries, then closes; with until, it closes after
    the first line that holds that text."""
    with accept_one(port_file) as conn:
        conn.settimeout(20)
        for _ in range(count):
            msg_type, payload = read_msg(conn)
            if msg_type not in CHANGE_PARSERS:
                continue
            data = struct.pack("<II", len(payload) + 8, msg_type) + payload
            try:
                _, fields = parse_change_frame(data)
            except (ValueError, UnicodeDecodeError, struct.error) as e:
                print("FAIL", msg_type, e)
                return 1
            carried = [k for k in sorted(fields)
                       if fields[k] is not NOT_SET and fields[k] is not None]
            line = "CHANGE %d %s" % (msg_type, " ".join(
                "%s=%s" % (k, show(fields[k])) for k in carried))
            print(line)
            sys.stdout.flush()
            if until is not None and until in line:
                break
    return 0


def change_main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=CHANGE_MODES)
    parser.add_argument("--port", type=int)
    parser.add_argument("--port-file")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--until")
    args = parser.parse_args(argv)
    if args.mode == "change-sink":
        return change_sink(args.port_file, args.count, args.until)
    if args.mode == "changes":
        for name, data in change_golden():
            print(name, data.hex())
        return 0
    if args.mode == "parse-changes":
        return parse_changes(sys.stdin)
    return send_changes(args.port)


CHANGE_MODES = ["changes", "parse-changes", "send-changes", "change-sink"]

# End of the change messages.
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# Execution messages 12, 13 and 14: a command for the host that is to run it,
# the update that comes back and the master's withdrawal of VMs of a command
# it sent, each a counted text. Strings are glued
# "<length> <bytes>" with nothing after them; numbers are followed by one
# blank.

def exec_str(text):
    data = text.encode() if isinstance(text, str) else text
    return str(len(data)).encode() + b" " + data


def failover_command_text(command_id, vms, pmem=None):
    """vms: list of VM ids; pmem: their flags while the switch is on."""
    out = exec_str(command_id) + b"0 " + str(len(vms)).encode() + b" "
    for i, vm in enumerate(vms):
        out += exec_str(vm)
        if pmem is not None:
            out += b" " + (b"1" if pmem[i] else b"0") + b" "
    return out


def start_secondary_text(command_id, primary, secondary_host, port):
    return (exec_str(command_id) + b"1 " + exec_str(primary) + exec_str(secondary_host)
            + str(port).encode())


def update_text(ptype, op_id, host_id, completed, failed):
    out = str(ptype).encode() + b" " + exec_str(op_id) + exec_str(host_id)
    out += str(len(completed)).encode() + b" " + b"".join(exec_str(v) for v in completed)
    out += str(len(failed)).encode() + b" "
    for vm, fault in failed:
        out += exec_str(vm) + exec_str(fault)
    return out


def withdraw_text(command_id, vms):
    return (exec_str(command_id) + str(len(vms)).encode() + b" "
            + b"".join(exec_str(v) for v in vms))


def exec_golden():
    return [
        ("failover", frame(12, counted_text_bytes(failover_command_text(
            "host-12:4:7a3f", ["/v/a.cfg", "/v/b c.cfg"])))),
        ("failover_pmem", frame(12, counted_text_bytes(failover_command_text(
            "host-12:5:1", ["/v/a.cfg", "/v/b.cfg"], [True, False])))),
        ("secondary", frame(12, counted_text_bytes(start_secondary_text(
            "host-12:6:2", "/v/p.cfg", "host-3", 8100)))),
        ("update", frame(13, counted_text_bytes(update_text(
            0, "host-12:4:7a3f-0", "host-13", ["/v/a.cfg"],
            [("/v/b c.cfg", "zund.fault.InvalidState")])))),
        ("update_empty", frame(13, counted_text_bytes(update_text(1, "op", "host-2", [], [])))),
        ("withdraw", frame(14, counted_text_bytes(withdraw_text(
            "host-12:4:7a3f", ["/v/a.cfg", "/v/b c.cfg"])))),
    ]


def exec_main(argv):
    for name, data in exec_golden():
        print(name, data.hex())
    return 0


class ExecReader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def number(self):
        end = self.data.index(b" ", self.at)
        value = int(self.data[self.at:end])
        self.at = end + 1
        return value

    def string(self):
        size = self.number()
        value = self.data[self.at:self.at + size].decode()
        self.at += size
        return value


def parse_update_text(text):
    r = ExecReader(text)
    ptype, op_id, host_id = r.number(), r.string(), r.string()
    completed = [r.string() for _ in range(r.number())]
    failed = [(r.string(), r.string()) for _ in range(r.number())]
    return ptype, op_id, host_id, completed, failed


def exec_master_main(argv):
    """exec-master PORT COMMAND_ID VM...: the master's side of one command:
    sends it, then prints every VM outcome that type 13 updates report, one
    "completed <vm>" or "failed <vm> <fault>" line each, until all are in."""
    port, command_id, vms = int(argv[0]), argv[1], argv[2:]
    # The caller bounds the whole run; an update may come late on a loaded machine.
    with socket.create_connection(("127.0.0.1", port), timeout=90) as sock:
        sock.sendall(frame(12, counted_text_bytes(failover_command_text(command_id, vms))))
        pending = set(vms)
        while pending:
            msg_type, payload = read_msg(sock)
            if msg_type != 13:
                continue
            size = struct.unpack("<I", payload[:4])[0]
            _, op_id, host_id, completed, failed = parse_update_text(payload[4:4 + size])
            for vm in completed:
                print("completed", vm, op_id, host_id, flush=True)
                pending.discard(vm)
            for vm, fault in failed:
                print("failed", vm, fault, flush=True)
                pending.discard(vm)
    return 0

def parse_command_text(text):
    """(command id, type, VM ids) of a type 12 text; a start-secondary
    command lists its primary, secondary host and port."""
    r = ExecReader(text)
    command_id, ptype = r.string(), r.number()
    if ptype == 0:
        return command_id, ptype, [r.string() for _ in range(r.number())]
    primary, host = r.string(), r.string()
    return command_id, ptype, [primary, host, text[r.at:].decode().strip()]


def counted_payload(payload):
    size = struct.unpack("<I", payload[:4])[0]
    return payload[4:4 + size]


def exec_slave_main(argv):
    """exec-slave PORT [--claim HOST] [--fail VM]...: a slave's side of the
    master's commands: prints "command <id> <type> <vm>..." for the first
    type 12 that arrives and answers a failover command with one type 13
    update (the --fail VMs failed, the others completed), naming the host
    --claim in its text (default "self")."""
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--claim", default="self")
    parser.add_argument("--fail", action="append", default=[])
    args = parser.parse_args(argv)
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as sock:
        while True:
            msg_type, payload = read_msg(sock)
            if msg_type == 12:
                break
        command_id, ptype, fields = parse_command_text(counted_payload(payload))
        print("command", command_id, ptype, *fields)
        sys.stdout.flush()
        if ptype == 0:
            done = [vm for vm in fields if vm not in args.fail]
            failed = [(vm, "zund.fault.InsufficientResourcesFault")
                      for vm in fields if vm in args.fail]
            sock.sendall(frame(13, counted_text_bytes(update_text(
                0, command_id + "-0", args.claim, done, failed))))
        # Everything sent goes out before the end of the stream.
        sock.shutdown(socket.SHUT_WR)
    return 0


def exec_stranger_main(argv):
    """exec-stranger PORT VM: sends a type 13 that fails VM without ever
    being a slave; prints "closed" when the agent drops the connection
    within five seconds, else "open"."""
    port, vm = int(argv[0]), argv[1]
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(frame(13, counted_text_bytes(update_text(
            0, "stranger:1:1-0", "host-2", [], [(vm, "zund.fault.InvalidState")]))))
        try:
            print("open" if sock.recv(4096) else "closed")
        except socket.timeout:
            print("open")
        except OSError:
            print("closed")
    return 0

# End of the execution messages.
# ---------------------------------------------------------------------------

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


def accept_one(port_file):
    """Listens on a free loopback port, announces it in port_file (written
    whole, then renamed) and returns the first connection."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        _announce_port(port_file, listener.getsockname()[1])
        conn, _ = listener.accept()
        return conn


def serve(port_file):
    with accept_one(port_file) as conn:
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

# ---------------------------------------------------------------------------
# Fake cluster members: a master that a real slave connects to, and a slave
# that connects to a real master. Each prints what it saw, one line per fact,
# and "FAIL ..." on the first thing that is wrong.

def _wait_msg(sock, wanted, deadline):
    """Reads until a message of a type in wanted arrives; returns (type,
    payload) or None at the deadline. Other types are returned too when
    wanted is None."""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            msg_type, payload = read_msg(sock)
        except socket.timeout:
            return None
        if wanted is None or msg_type in wanted:
            return msg_type, payload
    return None


def parse_hello(payload):
    if len(payload) < 32:
        return None
    election_id, has_uuid = struct.unpack_from("<QB", payload, 0)
    (host_length,) = struct.unpack_from("<I", payload, 28)
    if host_length != len(payload) - 32:
        return None
    return election_id, has_uuid, payload[32:].decode()


def fake_master(port_file, clock_offset_s):
    with accept_one(port_file) as conn:
        msg_type, payload = read_msg(conn)
        hello = parse_hello(payload) if msg_type == 0 else None
        if hello is None:
            print("FAIL hello type %d length %d" % (msg_type, len(payload)))
            return 1
        print("HELLO %d %d %s" % hello)
        sys.stdout.flush()
        # Heartbeats until the slave has taken this connection as its
        # master's and answers.
        deadline = time.monotonic() + 15
        answered = False
        while not answered and time.monotonic() < deadline:
            conn.sendall(frame(3, b""))
            answered = _wait_msg(conn, {2}, time.monotonic() + 0.1) is not None
        if not answered:
            print("FAIL no heartbeat reply")
            return 1
        print("HEARTBEAT ANSWERED")
        now_us = int(time.time() * 1000000)
        conn.sendall(frame(4, timestamp(now_us + int(clock_offset_s * 1000000))))
        print("TIMESTAMP SENT")
        sys.stdout.flush()
        # The confirm only when the test says so, so it can look at the
        # slave before.
        if sys.stdin.readline().strip() != "confirm":
            print("FAIL no go")
            return 1
        conn.sendall(frame(1, b""))
        conn.sendall(frame(3, b""))
        if _wait_msg(conn, {2}, time.monotonic() + 5) is None:
            print("FAIL no heartbeat reply after confirm")
            return 1
        print("CONFIRMED")
        sys.stdout.flush()
        sys.stdin.readline()
    return 0


def fake_master_confirming_at_once(port_file, clock_offset_s):
    """Confirms the slave right after its hello and sends it one heartbeat
    and its clock, as a master that admits it at once does, and sends no
    other heartbeat until that one is answered. Then proves the slave has
    read all three: a ping sent after them is answered only once they were
    read."""
    with accept_one(port_file) as conn:
        msg_type, payload = read_msg(conn)
        if msg_type != 0 or parse_hello(payload) is None:
            print("FAIL hello type %d length %d" % (msg_type, len(payload)))
            return 1
        conn.sendall(frame(1, b""))
        conn.sendall(frame(3, b""))
        now_us = int(time.time() * 1000000)
        conn.sendall(frame(4, timestamp(now_us + int(clock_offset_s * 1000000))))
        conn.sendall(frame(15, ping(5, 1, 1, 16)))
        if _wait_msg(conn, {2}, time.monotonic() + 10) is None:
            print("FAIL no heartbeat reply")
            return 1
        print("HEARTBEAT ANSWERED")
        sys.stdout.flush()
        if _wait_msg(conn, {16}, time.monotonic() + 10) is None:
            print("FAIL no ping reply")
            return 1
        print("CONFIRM READ")
        sys.stdout.flush()
        sys.stdin.readline()
    return 0


def fake_slave(port, host_id, election_id, answers):
    """Says hello, answers `answers` heartbeats, spoofing a master's
    heartbeat on the way, then falls silent until the master closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(frame(0, slave_hello(election_id, host_id)))
        seen = {1: 0, 3: 0, 4: 0}
        replies_to_spoof = 0
        deadline = time.monotonic() + 20
        while seen[3] < answers and time.monotonic() < deadline:
            got = _wait_msg(sock, None, deadline)
            if got is None:
                break
            msg_type, payload = got
            if msg_type == 2:
                replies_to_spoof += 1
            elif msg_type in seen:
                seen[msg_type] += 1
            if msg_type == 4 and len(payload) != 8:
                print("FAIL timestamp length %d" % len(payload))
                return 1
            if msg_type == 3:
                sock.sendall(frame(2, b""))
                if seen[3] == 1:
                    # A heartbeat only a master may send; a master must not
                    # answer it.
                    sock.sendall(frame(3, b""))
        print("CONFIRMS %d HEARTBEATS %d TIMESTAMPS %d SPOOF-ANSWERS %d" %
              (seen[1], seen[3], seen[4], replies_to_spoof))
        sys.stdout.flush()
        # Silent now: the master gives up on this slave and closes.
        sock.settimeout(20)
        try:
            while sock.recv(4096):
                pass
            print("CLOSED")
        except socket.timeout:
            print("FAIL still open")
            return 1
    return 0


def member_main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["fake-master", "fake-master-confirming-at-once",
                                         "fake-slave"])
    parser.add_argument("--port-file")
    parser.add_argument("--port", type=int)
    parser.add_argument("--clock-offset", type=float, default=0)
    parser.add_argument("--host-id", default="host-b")
    parser.add_argument("--election-id", type=int, default=0)
    parser.add_argument("--answers", type=int, default=3)
    args = parser.parse_args(argv)
    if args.mode == "fake-master":
        return fake_master(args.port_file, args.clock_offset)
    if args.mode == "fake-master-confirming-at-once":
        return fake_master_confirming_at_once(args.port_file, args.clock_offset)
    return fake_slave(args.port, args.host_id, args.election_id, args.answers)

# End of the fake cluster members.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Fetches of the stored cluster objects (types 5 and 6).
#
#     qelwire.py fetch --port N --type T --version V [--host-id H --election-id E]
#
# With --host-id the peer first registers as a slave (hello, then the
# confirm); without it the request comes from an unregistered connection.
# Prints "REPLY <type> <requested> <held> <data length> <uncompressed>" and,
# for a compressed reply, "TEXT <decompressed text>"; "CLOSED" when the agent
# closes without answering.

def parse_fetch_reply(payload):
    if len(payload) < 32:
        return None
    ptype, requested, held, length, uncompressed = struct.unpack_from("<I4xQQII", payload, 0)
    if length != len(payload) - 32:
        return None
    return ptype, requested, held, payload[32:], uncompressed


def fetch_main(argv):
    import zlib
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["fetch"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--type", type=int, required=True)
    parser.add_argument("--version", type=int, required=True)
    parser.add_argument("--host-id")
    parser.add_argument("--election-id", type=int, default=0)
    args = parser.parse_args(argv)
    with socket.create_connection(("127.0.0.1", args.port), timeout=10) as sock:
        deadline = time.monotonic() + 10
        if args.host_id:
            sock.sendall(frame(0, slave_hello(args.election_id, args.host_id)))
            if _wait_msg(sock, (1,), deadline) is None:
                print("FAIL no confirm")
                return 1
        sock.sendall(frame(5, fetch(args.type, args.version)))
        try:
            got = _wait_msg(sock, (6,), deadline)
        except (ConnectionError, EOFError, ValueError, struct.error):
            got = None
        if got is None:
            sock.settimeout(5)
            try:
                closed = sock.recv(1) == b""
            except (socket.timeout, ConnectionError):
                closed = False
            print("CLOSED" if closed else "FAIL no reply")
            return 0 if closed else 1
        reply = parse_fetch_reply(got[1])
        if reply is None:
            print("FAIL bad reply")
            return 1
        ptype, requested, held, data, uncompressed = reply
        print("REPLY %d %d %d %d %d" % (ptype, requested, held, len(data), uncompressed))
        if uncompressed:
            text = zlib.decompress(data)
            if len(text) != uncompressed:
                print("FAIL length")
                return 1
            print("TEXT " + text.decode())
    return 0

# End of the fetches.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# A master that serves stored objects to a real slave, and slaves that
# answer a real master's key-value proposals.
#
#     qelwire.py serve-objects --port-file F --object TYPE:VERSION:FILE ...
#
# Takes one connection, confirms the slave and answers each fetch (type 5)
# with the object of that type: the file's bytes as they are for the host
# list (type 0), zlib-compressed for the others. Prints "SERVED <type>
# <held>" per reply and ends when the slave closes. With --peer it is a
# member that is not the fetcher's master: no hello is awaited, and one
# connection after another is answered until --connections have closed.
#
#     qelwire.py kv-slave --port N --host-id H --election-id E --ack A --proposals P
#
# Says hello, answers heartbeats, and answers each proposal (type 30) with
# ack A, printing "PROPOSAL <version> <isDelete> <isUpdate> <text>"; ends
# once it answered P proposals and its stdin has ended, or when the master
# closes. A slave leaving right behind its last answer would reset the
# connection under the master's next heartbeat, and the master ends a
# connection whose write failed without reading the answer still queued.
#
#     qelwire.py kv-stranger --port N --version V [--text XML] [--seconds S]
#
# An unregistered connection sending a proposal (with --text) or positive
# acks of version V.
#
#     qelwire.py kv-master --port-file F --propose VERSION:ISDELETE:ISUPDATE:FILE ...
#
# Takes one slave, waits for a line on stdin, sends each proposal and prints
# "ACK <version> <ack>" or "NO ANSWER <version>".

def confirm_slave(conn):
    """Waits for the slave's hello and confirms it; False (and a FAIL line)
    without a hello."""
    got = _wait_msg(conn, {0}, time.monotonic() + 10)
    if got is None or parse_hello(got[1]) is None:
        print("FAIL no hello")
        return False
    conn.sendall(frame(1, b""))
    return True


def serve_objects(port_file, objects, peer=False, connections=1):
    import zlib
    held = {}
    for spec in objects:
        ptype, version, path = spec.split(":", 2)
        with open(path, "rb") as f:
            text = f.read()
        ptype = int(ptype)
        if ptype == 0:
            held[ptype] = (int(version), text, 0)
        else:
            held[ptype] = (int(version), zlib.compress(text), len(text))
    if not peer:
        with accept_one(port_file) as conn:
            if not confirm_slave(conn):
                return 1
            _answer_fetches(conn, held)
        return 0
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(20)
        _announce_port(port_file, listener.getsockname()[1])
        for _ in range(connections):
            conn, _ = listener.accept()
            with conn:
                _answer_fetches(conn, held)
            print("CLOSED")
            sys.stdout.flush()
    return 0


def _announce_port(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)


def _answer_fetches(conn, held):
    deadline = time.monotonic() + 20
    while True:
        try:
            got = _wait_msg(conn, {5}, deadline)
        except (ConnectionError, EOFError, OSError):
            break
        if got is None:
            break
        ptype, requested = struct.unpack_from("<I4xQ", got[1], 0)
        version, data, uncompressed = held.get(ptype, (0, b"", 0))
        conn.sendall(frame(6, fetch_reply(ptype, requested, version, data, uncompressed)))
        print("SERVED %d %d" % (ptype, version))
        sys.stdout.flush()


def kv_slave(port, host_id, election_id, ack, proposals):
    import select
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(frame(0, slave_hello(election_id, host_id)))
        answered = 0
        stdin_open = True
        deadline = time.monotonic() + 30
        while (answered < proposals or stdin_open) and time.monotonic() < deadline:
            watched = [sock] + ([sys.stdin] if stdin_open else [])
            ready, _, _ = select.select(watched, [], [], max(0, deadline - time.monotonic()))
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                stdin_open = False
            if sock not in ready:
                continue
            try:
                got = _wait_msg(sock, None, deadline)
            except (ConnectionError, EOFError):
                break
            if got is None:
                break
            msg_type, payload = got
            if msg_type == 3:
                sock.sendall(frame(2, b""))
            elif msg_type == 30:
                length, is_delete, is_update, _, version = struct.unpack_from("<IBBBxQ", payload)
                text = payload[16:16 + length].decode()
                print("PROPOSAL %d %d %d %s" % (version, is_delete, is_update, text))
                sys.stdout.flush()
                sock.sendall(frame(31, kv_proposal(is_delete, is_update, ack, version, "")))
                answered += 1
    print("ANSWERED %d" % answered)
    return 0


def kv_stranger(port, version, text, seconds):
    """Never says hello. With text, sends one proposal of that version and
    prints "REPLY <ack>" or "NO REPLY"; without, sends a positive ack of
    that version every 100 ms for the given seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        if text:
            sock.sendall(frame(30, kv_proposal(0, 1, 0, version, text)))
            try:
                got = _wait_msg(sock, {31}, time.monotonic() + seconds)
            except (ConnectionError, EOFError):
                got = None
            print("REPLY %d" % got[1][6] if got else "NO REPLY")
            return 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                sock.sendall(frame(31, kv_proposal(0, 1, 1, version, "")))
            except OSError:
                break
            time.sleep(0.1)
    print("SENT")
    return 0


def kv_master(port_file, proposals):
    """Takes one slave, waits for a line on stdin, then sends each proposal
    VERSION:ISDELETE:ISUPDATE:FILE and prints "ACK <version> <ack>" or
    "NO ANSWER <version>" (half a second each)."""
    with accept_one(port_file) as conn:
        if not confirm_slave(conn):
            return 1
        sys.stdin.readline()
        for spec in proposals:
            version, is_delete, is_update, path = spec.split(":", 3)
            with open(path) as f:
                text = f.read()
            conn.sendall(frame(30, kv_proposal(int(is_delete), int(is_update), 0, int(version),
                                               text)))
            got = _wait_msg(conn, {31}, time.monotonic() + 0.5)
            if got is None:
                print("NO ANSWER %s" % version)
            else:
                ack = got[1][6]
                (answered,) = struct.unpack_from("<q", got[1], 8)
                print("ACK %d %d" % (answered, ack))
            sys.stdout.flush()
    return 0


def objects_main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["serve-objects", "kv-slave", "kv-stranger",
                                         "kv-master"])
    parser.add_argument("--port-file")
    parser.add_argument("--object", action="append", default=[])
    parser.add_argument("--port", type=int)
    parser.add_argument("--host-id")
    parser.add_argument("--election-id", type=int, default=0)
    parser.add_argument("--ack", type=int, default=1)
    parser.add_argument("--proposals", type=int, default=1)
    parser.add_argument("--version", type=int, default=0)
    parser.add_argument("--text", default="")
    parser.add_argument("--seconds", type=float, default=1)
    parser.add_argument("--propose", action="append", default=[])
    parser.add_argument("--peer", action="store_true")
    parser.add_argument("--connections", type=int, default=1)
    args = parser.parse_args(argv)
    if args.mode == "kv-master":
        return kv_master(args.port_file, args.propose)
    if args.mode == "kv-stranger":
        return kv_stranger(args.port, args.version, args.text, args.seconds)
    if args.mode == "serve-objects":
        return serve_objects(args.port_file, args.object, args.peer, args.connections)
    return kv_slave(args.port, args.host_id, args.election_id, args.ack, args.proposals)

# End of the object server and the key-value slaves.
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
    if len(sys.argv) > 1 and sys.argv[1] in ("ds-frames", "ds-decode-reply"):
        sys.exit(ds_main(sys.argv[1:]))
    if len(sys.argv) > 1 and sys.argv[1] in ("ds-protect-frames", "ds-protect-decode"):
        sys.exit(protect_main(sys.argv[1:]))
    if len(sys.argv) > 1 and sys.argv[1] in ("fake-master", "fake-master-confirming-at-once",
                                             "fake-slave"):
        sys.exit(member_main(sys.argv[1:]))
    if len(sys.argv) > 1 and sys.argv[1] in ("serve-objects", "kv-slave", "kv-stranger",
                                            "kv-master"):
        sys.exit(objects_main(sys.argv[1:]))
    if len(sys.argv) > 1 and sys.argv[1] == "fetch":
        sys.exit(fetch_main(sys.argv[1:]))
    if len(sys.argv) > 1 and sys.argv[1] == "exec-master":
        sys.exit(exec_master_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "execution":
        sys.exit(exec_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "exec-slave":
        sys.exit(exec_slave_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "exec-stranger":
        sys.exit(exec_stranger_main(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] in CHANGE_MODES:
        sys.exit(change_main(sys.argv[1:]))
    sys.exit(main())
