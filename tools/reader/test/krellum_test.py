#!/usr/bin/env python3
"""Runs the built Krellum as a user would, over a table of files and command lines.

Usage: krellum_test.py PATH_TO_KRELLUM
"""

import base64
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

KRELLUM = None

USAGE = b"Usage: @PROG@ [--expand-compatlist] FILE\n"
DAMAGED = b"Compressed data is damaged or truncated\n"
TOO_LONG = b"Uncompressed data is longer than the first integer\n"
BAD_SIZE = b"Invalid file size in first integer.\n"


def agent_file(text, length=None):
    """The agent's format: 4-byte little-endian text length, then zlib's one-shot output."""
    return struct.pack("<i", len(text) if length is None else length) + zlib.compress(text)


def masks(*encoded):
    return b"<cluster>" + b"".join(b"<compatMask>" + e + b"</compatMask>" for e in encoded) + b"</cluster>"


def b64(data):
    return base64.b64encode(data)


CONFIG = b'<ConfigInfoEx xsi:type="ConfigInfoEx"><enabled>true</enabled></ConfigInfoEx>'
CONFIG_FILE = agent_file(CONFIG)
CONFIG_Z = zlib.compress(CONFIG)
LONG = b"<hostlist>" + b"<host>h</host>" * 400 + b"</hostlist>"
LONG_Z = zlib.compress(LONG)
CUT = LONG_Z[: len(LONG_Z) // 2]
CUT_DECODED = zlib.decompressobj().decompress(CUT)
BAD_CHECK = CONFIG_Z[:-1] + bytes([CONFIG_Z[-1] ^ 0xFF])
TINY_Z = zlib.compress(b"x")
REPEATED = b"a" * 5000
REPEATED_Z = zlib.compress(REPEATED)

UNCHANGED = (b'<a><compatMask id="1">AQ==</compatMask><CompatMask>AQ==</CompatMask>'
             b"<compatMask> AQ==</compatMask><q:compatMask>AQ==</q:compatMask>"
             b"<compatMask>AQ==</compatMask></a>")
UNCHANGED_OUT = UNCHANGED[: UNCHANGED.rindex(b"AQ==")] + b"0</compatMask></a>"

MIB4 = 4 * 1024 * 1024
GIB4 = 4 * 1024 * 1024 * 1024


# Each case: name, file content (bytes; None: no file; int: a sparse file of that
# size whose first bytes are `head`), arguments (FILE stands for the file's path),
# expected standard output with @FILE@ and @PROG@ substituted, expected exit status,
# and options.
F = "FILE"
CASES = [
    # Command line.
    ("no arguments", CONFIG_FILE, [], USAGE, 1, {}),
    ("three arguments", CONFIG_FILE, ["-e", F, F], USAGE, 1, {}),
    ("option second", CONFIG_FILE, [F, "-e"], USAGE, 1, {}),
    ("abbreviated option", CONFIG_FILE, ["--expand", F], USAGE, 1, {}),
    ("option with =", CONFIG_FILE, ["--expand-compatlist=", F], USAGE, 1, {}),
    ("upper-case option", CONFIG_FILE, ["-E", F], USAGE, 1, {}),
    ("program name as invoked", CONFIG_FILE, [], USAGE, 1, {"argv0": "my-reader"}),
    ("-e alone is a file name", CONFIG_FILE, ["-e"], b"%d\n%s\n" % (len(CONFIG), CONFIG), 0,
     {"name": "-e", "relative": True}),

    # Opening and the first integer.
    ("missing file", None, [F], b"Cannot open file: @FILE@\n", 1, {}),
    ("read-only file", CONFIG_FILE, [F], b"Cannot open file: @FILE@\n", 1, {"read_only": True}),
    ("empty file", b"", [F], b"Empty file: @FILE@\n", 0, {}),
    ("1 byte", b"\x05", [F], b"5\nInvald data length: 5\n", 1, {}),
    ("3 bytes, high byte missing", b"\x01\x02\x83", [F], b"8585729\nInvald data length: 8585729\n", 1, {}),
    ("4 bytes, L = 0", struct.pack("<i", 0), [F], b"0\n" + BAD_SIZE, 1, {}),
    # No stream at all is a truncated stream.
    ("4 bytes, L = 1", struct.pack("<i", 1), [F], b"1\n\n" + DAMAGED, 1, {}),

    # Size checks: D = S - 3 <= L <= 1024 * D.
    ("L = 0", agent_file(CONFIG, 0), [F], b"0\n" + BAD_SIZE, 1, {}),
    ("negative L", agent_file(CONFIG, -1), [F], b"-1\n" + BAD_SIZE, 1, {}),
    ("L = D - 1", agent_file(b"x", len(TINY_Z)), [F], b"%d\n" % len(TINY_Z) + BAD_SIZE, 1, {}),
    ("L = D", agent_file(b"x", len(TINY_Z) + 1), [F], b"%d\nx\n" % (len(TINY_Z) + 1), 0, {}),
    ("L = 1024 D", agent_file(REPEATED, 1024 * (len(REPEATED_Z) + 1)), [F],
     b"%d\n%s\n" % (1024 * (len(REPEATED_Z) + 1), REPEATED), 0, {}),
    ("text over 1024 times the size", agent_file(REPEATED, 1024 * (len(REPEATED_Z) + 1) + 1), [F],
     b"%d\n" % (1024 * (len(REPEATED_Z) + 1) + 1) + BAD_SIZE, 1, {}),
    # 1024 * D passes 2^32 here; the zeros after the stream are not read as text.
    ("4 MiB file", MIB4 + 4, [F], b"%d\n%s\n" % (MIB4 + 10, CONFIG), 0,
     {"head": struct.pack("<i", MIB4 + 10) + CONFIG_Z}),
    # D itself passes 2^32 here.
    ("4 GiB file", GIB4 + 3, [F], b"%d\n" % 1000 + BAD_SIZE, 1, {"head": struct.pack("<i", 1000)}),

    # Print mode.
    ("good file", CONFIG_FILE, [F], b"%d\n%s\n" % (len(CONFIG), CONFIG), 0, {}),
    ("truncated stream", struct.pack("<i", len(LONG)) + CUT, [F],
     b"%d\n%s\n" % (len(LONG), CUT_DECODED) + DAMAGED, 1, {}),
    ("no checksum", struct.pack("<i", len(CONFIG)) + CONFIG_Z[:-4], [F],
     b"%d\n%s\n" % (len(CONFIG), CONFIG) + DAMAGED, 1, {}),
    ("damaged checksum", struct.pack("<i", len(CONFIG)) + BAD_CHECK, [F],
     b"%d\n%s\n" % (len(CONFIG), CONFIG) + DAMAGED, 1, {}),
    ("text longer than L", agent_file(REPEATED, 100), [F], b"100\n" + b"a" * 100 + b"\n" + TOO_LONG, 1, {}),
    ("output that cannot be written", CONFIG_FILE, [F], None, 1, {"stdout": "/dev/full"}),

    # Expand mode.
    ("mask 0x01", agent_file(masks(b64(b"\x01"))), ["-e", F],
     b"%d\n%s" % (len(masks(b64(b"\x01"))), masks(b"0")), 0, {}),
    ("mask 0xff", agent_file(masks(b64(b"\xff"))), ["--expand-compatlist", F],
     b"%d\n%s" % (len(masks(b64(b"\xff"))), masks(b"0,1,2,3,4,5,6,7")), 0, {}),
    ("mask 0x00 0x01", agent_file(masks(b64(b"\x00\x01"))), ["-e", F],
     b"%d\n%s" % (len(masks(b64(b"\x00\x01"))), masks(b"8")), 0, {}),
    ("three zero bytes", agent_file(masks(b64(b"\0\0\0"))), ["-e", F],
     b"%d\n%s" % (len(masks(b64(b"\0\0\0"))), masks(b"")), 0, {}),
    ("two masks", agent_file(masks(b64(b"\x05"), b64(b"\x00\x80\x01"))), ["-e", F],
     b"%d\n%s" % (len(masks(b64(b"\x05"), b64(b"\x00\x80\x01"))), masks(b"0,2", b"15,16")), 0, {}),
    ("undecodable mask", agent_file(masks(b"QUJDRA")), ["-e", F],
     b"%d\n%s" % (len(masks(b"QUJDRA")), masks(b"")), 0, {}),
    ("masks written otherwise unchanged", agent_file(UNCHANGED), ["-e", F],
     b"%d\n%s" % (len(UNCHANGED), UNCHANGED_OUT), 0, {}),
    ("no mask, no final newline", CONFIG_FILE, ["-e", F], b"%d\n%s" % (len(CONFIG), CONFIG), 0, {}),
    ("expand a truncated stream", struct.pack("<i", len(LONG)) + CUT, ["-e", F],
     b"%d\n%s\n" % (len(LONG), CUT_DECODED) + DAMAGED, 1, {}),
]


def reachable_by_others(path):
    """Whether every directory from the root down to path lets other users through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def shared_directory():
    """A new directory of mode 0755 that an unprivileged user can reach.

    The checkout, and with it the built program, may lie below a directory that
    only its owner may enter.
    """
    for base in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(base) and reachable_by_others(base):
            directory = tempfile.mkdtemp(prefix="krellum-", dir=base)
            os.chmod(directory, 0o755)
            return directory
    raise RuntimeError("no temporary directory that other users can reach")


class KrellumCommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Runs as another user start a copy of the program that the user can
        # reach, in case directories below the same place.
        cls.shared = None
        cls.base = None
        cls.unprivileged = KRELLUM
        if os.geteuid() == 0:
            cls.shared = shared_directory()
            cls.base = cls.shared
            cls.unprivileged = os.path.join(cls.shared, "Krellum")
            shutil.copy2(KRELLUM, cls.unprivileged)
            os.chmod(cls.unprivileged, 0o755)

    @classmethod
    def tearDownClass(cls):
        if cls.shared:
            shutil.rmtree(cls.shared)

    def run_case(self, directory, content, args, opts):
        path = os.path.join(directory, opts.get("name", "data"))
        if isinstance(content, int):
            with open(path, "wb") as f:
                f.write(opts["head"])
            os.truncate(path, content)
        elif content is not None:
            with open(path, "wb") as f:
                f.write(content)
        shown = os.path.basename(path) if opts.get("relative") else path
        argv = [opts.get("argv0", KRELLUM)] + [shown if a == F else a for a in args]

        extra = {}
        program = KRELLUM
        if opts.get("read_only"):
            os.chmod(path, 0o444)
            if os.geteuid() == 0:
                # Root opens anything; ask as an ordinary user.
                os.chmod(directory, 0o755)
                extra = {"user": 65534, "group": 65534, "extra_groups": []}
                program = self.unprivileged
        out = subprocess.PIPE
        if "stdout" in opts:
            out = open(opts["stdout"], "wb")
        try:
            result = subprocess.run(argv, executable=program, cwd=directory, stdout=out,
                                    stderr=subprocess.PIPE, timeout=60, **extra)
        finally:
            if out is not subprocess.PIPE:
                out.close()
        return shown, argv[0], result

    def test_cases(self):
        for name, content, args, expected, status, opts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(dir=self.base) as directory:
                shown, prog, result = self.run_case(directory, content, args, opts)
                if expected is not None:
                    want = expected.replace(b"@FILE@", shown.encode()).replace(b"@PROG@", prog.encode())
                    self.assertEqual(result.stdout, want)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    KRELLUM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
