#!/usr/bin/env python3
"""The agent's shared-storage files, read and written with struct alone.

  read-protected FILE    one line per slot: index, then "empty" or the fields
  write-protected FILE   a list of version 12 with the slots the tests expect
  read-heartbeat FILE    the 8-byte heartbeat value
  read-poweron FILE      version, isolated flag and the paths, one per line
  write-volume FILE      a volume device with three heartbeat slots
  read-dralo FILE        distributed-storage protection records, one per line:
                         the fields, or "invalid"
  write-dralo FILE       the records the tests expect, one per line
"""
import struct
import sys

MAGIC = 0xBAFD1949
BLOCK = 1024
RECORD = 872


def checksum(data, skip):
    total = 0
    for at in range(0, len(data) - len(data) % 4, 4):
        if at != skip:
            total += struct.unpack_from('<I', data, at)[0]
    for at in range(len(data) - len(data) % 4, len(data)):
        total += data[at]
    return total & 0xFFFFFFFF


def fail(why):
    print('bad: ' + why)
    sys.exit(1)


def read_protected(path):
    data = open(path, 'rb').read()
    if len(data) % BLOCK:
        fail('size %d' % len(data))
    magic, fmt, version, hsum, count = struct.unpack_from('<IIQII', data, 0)
    if magic != MAGIC or fmt != 30 or hsum != checksum(data[:24], 16):
        fail('header')
    if any(data[24:BLOCK]):
        fail('header padding')
    if len(data) < (count + 1) * BLOCK:
        fail('short')
    print('version %d records %d' % (version, count))
    for i in range(count):
        rec = data[(i + 1) * BLOCK:(i + 2) * BLOCK]
        rmagic, size, valid = struct.unpack_from('<IIB', rec, 0)
        if rmagic != MAGIC or size != RECORD:
            fail('record %d' % i)
        if struct.unpack_from('<I', rec, 12)[0] != checksum(rec[:RECORD], 12):
            fail('record checksum %d' % i)
        if any(rec[RECORD:]) or any(rec[9:12]):
            fail('record padding %d' % i)
        if not valid:
            if any(rec[16:RECORD]):
                fail('empty record %d has content' % i)
            print('%d empty' % i)
            continue

        def opt(flag_at, fmt, at):
            return str(struct.unpack_from(fmt, rec, at)[0]) if rec[flag_at] else '-'

        def text(at, room):
            (n,) = struct.unpack_from('<I', rec, at)
            if n > room:
                fail('length %d' % n)
            if any(rec[at + 4 + n:at + 4 + room]):
                fail('string padding')
            return rec[at + 4:at + 4 + n].decode() if n else '-'

        fields = [
            'mem=' + opt(16, '<q', 24), 'cpu=' + opt(32, '<q', 40),
            'overhead=' + opt(48, '<q', 56), 'stmStart=' + opt(64, '<q', 72),
            'stmHost=' + text(80, 128), 'path=' + text(212, 512),
            'fdId=' + text(728, 128), 'agentVmType=' + opt(860, '<i', 864),
            'pmem=' + opt(868, '<B', 869),
        ]
        print('%d %s' % (i, ' '.join(fields)))


def record(path, valid=True, mem=None, cpu=None, overhead=None, stm_start=None,
           stm_host=None, fd_id=None, agent=None, pmem=None):
    rec = bytearray(BLOCK)
    struct.pack_into('<IIB', rec, 0, MAGIC, RECORD, 1 if valid else 0)
    if valid:
        for flag_at, value in ((16, mem), (32, cpu), (48, overhead), (64, stm_start)):
            if value is not None:
                rec[flag_at] = 1
                struct.pack_into('<q', rec, flag_at + 8, value)
        for at, value in ((80, stm_host), (212, path), (728, fd_id)):
            if value is not None:
                raw = value.encode()
                struct.pack_into('<I', rec, at, len(raw))
                rec[at + 4:at + 4 + len(raw)] = raw
        if agent is not None:
            rec[860] = 1
            struct.pack_into('<i', rec, 864, agent)
        if pmem is not None:
            rec[868] = 1
            rec[869] = pmem
    struct.pack_into('<I', rec, 12, checksum(bytes(rec[:RECORD]), 12))
    return bytes(rec)


def write_protected(path):
    slots = [
        record('/tarvo/volumes/ds1/a/a.tqx', mem=100, cpu=200, overhead=-3, stm_start=44,
               stm_host='host-7', fd_id='fd-a', agent=2, pmem=1),
        record('', valid=False),
        record('/tarvo/volumes/ds1/b/b.tqx'),
        record('/tarvo/volumes/ds1/c/c.tqx', pmem=0),
    ]
    header = bytearray(BLOCK)
    struct.pack_into('<IIQII', header, 0, MAGIC, 30, 12, 0, len(slots))
    struct.pack_into('<I', header, 16, checksum(bytes(header[:24]), 16))
    open(path, 'wb').write(bytes(header) + b''.join(slots))


def read_heartbeat(path):
    data = open(path, 'rb').read()
    if len(data) != 8:
        fail('size %d' % len(data))
    print(struct.unpack('<Q', data)[0])


def read_poweron(path):
    data = open(path, 'rb').read()
    lines = data.split(b'\n')
    if lines[-1] != b'':
        fail('no final newline')
    version, isolated, count = int(lines[0]), lines[1].decode(), int(lines[2])
    if isolated not in ('0', '1') or len(lines) != 4 + count:
        fail('layout')
    print('version %d isolated %s' % (version, isolated))
    for line in lines[3:3 + count]:
        n, _, rest = line.partition(b' ')
        if int(n) != len(rest):
            fail('length')
        print(rest.decode())


def write_volume(path):
    data_offset = 8192
    with open(path, 'wb') as out:
        header = bytearray(512)
        struct.pack_into('<I', header, 0, 0xC001D00D)
        struct.pack_into('<I', header, 122, data_offset)
        out.seek(1 << 20)
        out.write(header)
        region = data_offset + (3 << 20)
        for index, (magic, stamp, counter, last) in enumerate(
                ((0xABCDEF02, 9, 50, 1), (0xABCDEF04, 3, 70, 2), (0xABCDEF01, 3, 99, 3))):
            slot = bytearray(512)
            struct.pack_into('<I', slot, 0, magic)
            struct.pack_into('<Q', slot, 20, counter)
            struct.pack_into('<IIH', slot, 28, stamp, 0, 0)
            slot[38:44] = bytes((0, 0x50, 0x56, 0, 0, last))
            out.seek(region + 512 * index)
            out.write(slot)
        out.truncate(region + (1 << 20))


class Words:
    """Blank-separated words; strings as "<length> <bytes>"."""

    def __init__(self, text):
        self.text, self.at = text, 0

    def skip(self):
        while self.at < len(self.text) and self.text[self.at] == ' ':
            self.at += 1

    def end(self):
        self.skip()
        return self.at >= len(self.text)

    def word(self):
        self.skip()
        stop = self.text.find(' ', self.at)
        stop = len(self.text) if stop < 0 else stop
        if stop == self.at:
            raise ValueError('missing word')
        out, self.at = self.text[self.at:stop], stop
        return out

    def number(self):
        return int(self.word())

    def optional(self, string=False):
        flag = self.word()
        if flag not in ('0', '1'):
            raise ValueError('flag')
        if flag == '0':
            return None
        if not string:
            return self.number()
        length = self.number()
        if length == 0:
            return ''
        if self.text[self.at] != ' ' or len(self.text) - self.at - 1 < length:
            raise ValueError('string')
        out = self.text[self.at + 1:self.at + 1 + length]
        self.at += 1 + length
        return out


DRALO_FIELDS = ('mem', 'cpu', 'overhead', 'fdId', 'stmHost', 'stmStart', 'agentVmType', 'pmem')


def parse_dralo(text):
    w = Words(text)
    fmt, fd, version = w.number(), w.word(), w.number()
    values = [w.optional(), w.optional(), w.optional(), w.optional(True)]
    rest = [None] * 4
    if not w.end():
        rest[0] = w.optional(True)
        if w.end():
            raise ValueError('cut after field 8')
        rest[1] = w.optional()
        if not w.end():
            rest[2] = w.optional()
            if not w.end():
                rest[3] = w.optional()
    return fmt, fd, version, values + rest


def show(value):
    return '-' if value is None else str(value)


def read_dralo(path):
    for line in open(path, encoding='utf-8').read().split('\n')[:-1]:
        try:
            fmt, fd, version, values = parse_dralo(line)
        except (ValueError, IndexError):
            print('invalid')
            continue
        print('format=%d fd=%s version=%d ' % (fmt, fd, version) +
              ' '.join('%s=%s' % (name, show(v)) for name, v in zip(DRALO_FIELDS, values)))


def write_dralo(path):
    lines = [
        '1 fd1 7  1 100 1 -2 0 1 6 fd a b 1 6 host-7 1 44 1 2 1 1',
        '1 fd1 8  0 0 0 0',
        '1   fd2    9 0 0 0 0 0 0 1 3',
        '1 fd1 5  0 0 0 0 1 6 host-7',
    ]
    open(path, 'w', encoding='utf-8').write('\n'.join(lines) + '\n')


COMMANDS = {
    'read-protected': read_protected, 'write-protected': write_protected,
    'read-heartbeat': read_heartbeat, 'read-poweron': read_poweron,
    'write-volume': write_volume, 'read-dralo': read_dralo, 'write-dralo': write_dralo,
}

if __name__ == '__main__':
    COMMANDS[sys.argv[1]](sys.argv[2])
