#!/usr/bin/env python3
"""The harness's exactly-once checker without root or namespaces: the file
locks of real flock() holders read from /proc/locks, and the poller failing
at the first poll on which a VM runs on two hosts."""

import fcntl
import gzip
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def vm_file(volumes, datastore, name):
    directory = os.path.join(volumes, datastore, name)
    os.makedirs(directory)
    path = os.path.join(directory, name + ".tqx")
    with open(path, "w") as out:
        out.write('displayName = "%s"\n' % name)
    return path


class LockedVms(unittest.TestCase):
    def test_holders_of_vm_files_only(self):
        with tempfile.TemporaryDirectory() as volumes:
            held = vm_file(volumes, "ds1", "vm1")
            vm_file(volumes, "ds2", "vm2")  # nobody holds it
            other = os.path.join(volumes, "ds1", "stray")
            with open(other, "w"):
                pass
            # One holder of ours, one process outside the holders.
            child = subprocess.Popen(
                [sys.executable, "-c",
                 "import fcntl,sys,time\n"
                 "f=open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); print(1, flush=True)\n"
                 "time.sleep(30)", held], stdout=subprocess.PIPE)
            try:
                self.assertEqual(child.stdout.readline().strip(), b"1")
                with open(other) as stray:
                    fcntl.flock(stray, fcntl.LOCK_EX)
                    with open("/proc/locks") as locks:
                        text = locks.read()
                    self.assertEqual(
                        harness.locked_vms(volumes, ["ds1", "ds2"], {child.pid: "host-1"}, text),
                        [("vm1", "host-1")])
                    self.assertEqual(
                        harness.locked_vms(volumes, ["ds1", "ds2"], {os.getpid(): "h"}, text), [])
            finally:
                child.kill()
                child.wait()
                child.stdout.close()

    def test_lines_it_cannot_read_are_skipped(self):
        with tempfile.TemporaryDirectory() as volumes:
            vm_file(volumes, "ds1", "vm1")
            text = ("1: FLOCK  ADVISORY  WRITE 12 zz:00:1 0 EOF\n"
                    "2: -> FLOCK  ADVISORY  WRITE 12 fe:00:1 0 EOF\n"
                    "3: POSIX  ADVISORY  WRITE 12 fe:00:1 0 EOF\n\n")
            self.assertEqual(harness.locked_vms(volumes, ["ds1"], {12: "h"}, text), [])


class HeartbeatSlots(unittest.TestCase):
    def test_slots_in_use_by_mac(self):
        """The harness reads a volume's heartbeat region as the kernel
        library does: slots in use only, whole slots only, by the MAC in the
        owner's UUID."""
        def slot(magic, counter, mac):
            record = bytearray(512)
            record[0:4] = magic.to_bytes(4, "little")
            record[20:28] = counter.to_bytes(8, "little")
            record[28:44] = bytes(10) + bytes(mac)
            return bytes(record)
        with tempfile.TemporaryDirectory() as volumes:
            cluster = type("Volumes", (), {"volumes": volumes})()
            self.assertEqual(harness.Cluster.heartbeat_slots(cluster, "ds1"), {})
            os.makedirs(os.path.join(volumes, "ds1"))
            with open(os.path.join(volumes, "ds1", ".hbregion"), "wb") as out:
                out.write(slot(0xABCDEF02, 7, [2, 0x51, 0, 0, 0, 1]) + bytes(512) +
                          slot(0xABCDEF01, 9, [2, 0x51, 0, 0, 0, 2]) +
                          slot(0xABCDEF04, 2 ** 40, [2, 0x51, 0, 0, 0, 0xab]) +
                          slot(0xABCDEF02, 5, [2, 0x51, 0, 0, 0, 3])[:511])
            self.assertEqual(harness.Cluster.heartbeat_slots(cluster, "ds1"),
                             {"02:51:00:00:00:01": 7, "02:51:00:00:00:ab": 2 ** 40})


class LogMarks(unittest.TestCase):
    def test_what_was_logged_after_a_mark_survives_the_roll(self):
        """A mark stays on the line it was taken at when the file it lies in
        is compressed on the agent's restart, and when the roller removes
        the oldest files."""
        qel_local = harness.qel_local
        with tempfile.TemporaryDirectory(prefix="qelTestLogMarks") as logs:
            def write(name, text, mode="a"):
                with open(os.path.join(logs, name), mode) as out:
                    out.write(text)
            write("qel-1.log", "started\n" * 50)
            os.symlink(os.path.join(logs, "qel-1.log"), os.path.join(logs, "qel.log"))
            write("qel-profiler-1.log", "not the agent's\n")
            mark = qel_local.log_position(logs)
            write("qel-1.log", "crashed\n")
            write("qel-2.log", "started again\n", "w")
            self.assertEqual(qel_local.read_logs(logs, since=mark), "crashed\nstarted again\n")
            # The roll writes the compressed copy whole, then removes the
            # plain file: both are there for a while, then only the copy.
            with open(os.path.join(logs, "qel-1.log"), "rb") as plain, \
                    gzip.open(os.path.join(logs, "qel-1.log.gz"), "wb") as packed:
                packed.write(plain.read())
            for rolled in (False, True):
                if rolled:
                    os.remove(os.path.join(logs, "qel-1.log"))
                self.assertEqual(qel_local.read_logs(logs),
                                 "started\n" * 50 + "crashed\nstarted again\n")
                self.assertEqual(qel_local.read_logs(logs, since=mark),
                                 "crashed\nstarted again\n")
            later = qel_local.log_position(logs)
            write("qel-2.log", "declared dead\n")
            os.remove(os.path.join(logs, "qel-1.log.gz"))
            self.assertEqual(qel_local.read_logs(logs, since=mark),
                             "started again\ndeclared dead\n")
            self.assertEqual(qel_local.read_logs(logs, since=later), "declared dead\n")


class Scripted:
    """A cluster whose running VMs follow a script, one entry a poll."""

    def __init__(self, script):
        self.script = list(script)

    def running_vms(self):
        return self.script.pop(0) if len(self.script) > 1 else self.script[0]


class Failing:
    """A cluster whose listing fails after its first poll, as one does when
    a datastore directory is gone."""

    def __init__(self):
        self.calls = 0

    def running_vms(self):
        self.calls += 1
        if self.calls > 1:
            raise FileNotFoundError("volumes/shared-2")
        return {"vm1": ["host-1"]}


class Stuck:
    """A cluster whose listing never returns after its first poll."""

    def __init__(self):
        self.calls = 0
        self.release = threading.Event()

    def running_vms(self):
        self.calls += 1
        if self.calls > 1:
            self.release.wait(30)
        return {"vm1": ["host-1"]}


class Held:
    """A cluster whose listing is read as a poll begins and handed back,
    from its second poll to its polls-th, only once the test lets that
    poll end: as a poll that waits on a slow lumdsim after reading the
    others."""

    def __init__(self, polls):
        self.running = {"vm1": ["host-1"]}
        self.begun = [threading.Event() for _ in range(polls)]
        self.ended = [threading.Event() for _ in range(polls)]
        self.calls = 0

    def running_vms(self):
        listing, call = dict(self.running), self.calls
        self.calls += 1
        if 0 < call < len(self.ended):
            self.begun[call].set()
            self.ended[call].wait(30)
        return listing


class Locked:
    """A cluster whose lumdsims count a refused power-on from the third poll."""

    def __init__(self, allow):
        self.allow_locked = allow
        self.polls = 0

    def running_vms(self):
        self.polls += 1
        return {"vm1": ["host-1"]}

    def locked_power_ons(self):
        return 1 if self.polls >= 3 else 0

    hosts = []


class Poller(unittest.TestCase):
    def test_a_poller_that_dies_or_stalls_fails_the_wait(self):
        for cluster, stale, said in ((Failing(), 30, "poller died: FileNotFoundError"),
                                     (Stuck(), 0.5, "has not polled")):
            with self.subTest(cluster=type(cluster).__name__):
                invariant = harness.Invariant(cluster, ["vm1"], 0.01)
                invariant.STALE = stale
                try:
                    with self.assertRaises(AssertionError) as raised:
                        invariant.wait(lambda: False, 20)
                    self.assertIn(said, str(raised.exception))
                    # once_each answers from the first poll, but no wait on it does.
                    self.assertTrue(invariant.once_each())
                    with self.assertRaises(AssertionError):
                        invariant.wait(invariant.once_each, 1)
                finally:
                    if isinstance(cluster, Stuck):
                        cluster.release.set()
                    invariant.stop()

    def test_a_wait_decides_on_no_poll_begun_before_it(self):
        """A poll under way when a wait begins may have read a VM running
        before it stopped; that poll ends after the wait began, but only a
        poll begun after it answers the wait."""
        cluster = Held(3)
        invariant = harness.Invariant(cluster, ["vm1"], 0.01)
        try:
            self.assertTrue(cluster.begun[1].wait(10))
            cluster.running = {}  # vm1 stops just after the second poll read it
            # That poll ends once the wait has begun, at the wait's first
            # check; the third, which reads vm1 stopped, ends only later.
            check = invariant.check

            def checked():
                cluster.ended[1].set()
                check()
            invariant.check = checked
            self.assertFalse(invariant.wait(lambda: invariant.hosts_of("vm1"), 2))
            invariant.check = check
            cluster.ended[2].set()
            self.assertTrue(invariant.wait(lambda: not invariant.hosts_of("vm1"), 10))
        finally:
            for ended in cluster.ended:
                ended.set()
            invariant.stop()

    def test_a_power_on_that_met_a_lock_fails_unless_allowed(self):
        for allow in (False, True):
            with self.subTest(allow=allow):
                cluster = Locked(allow)
                invariant = harness.Invariant(cluster, ["vm1"], 0.01)
                try:
                    if allow:
                        self.assertTrue(invariant.wait(lambda: cluster.polls >= 6, 10))
                    else:
                        with self.assertRaises(AssertionError) as raised:
                            invariant.wait(lambda: False, 20)
                        self.assertIn("met another host's file lock", str(raised.exception))
                        self.assertEqual(invariant.polls, 3)
                finally:
                    invariant.stop()

    def test_a_vm_on_two_hosts_fails_at_once(self):
        once = {"vm1": ["host-1"], "vm2": ["host-2"]}
        twice = {"vm1": ["host-1", "host-3"], "vm2": ["host-2"]}
        invariant = harness.Invariant(Scripted([once, once, twice, once]), ["vm1", "vm2"], 0.01)
        try:
            started = time.monotonic()
            with self.assertRaises(AssertionError) as raised:
                invariant.wait(lambda: False, 20)
            self.assertLess(time.monotonic() - started, 10)
            self.assertIn("vm1 on host-1+host-3", str(raised.exception))
            self.assertEqual(invariant.polls, 3)  # the third, violating poll was the last
        finally:
            invariant.stop()

    def test_unwatched_vms_and_absent_vms(self):
        running = {"vm1": ["host-1"], "other": ["host-1", "host-2"]}
        invariant = harness.Invariant(Scripted([running]), ["vm1", "vm2"], 0.01)
        try:
            self.assertTrue(invariant.wait(lambda: invariant.polls >= 3, 10))
            self.assertIsNone(invariant.violation)
            self.assertFalse(invariant.once_each())  # vm2 runs nowhere
            self.assertEqual(invariant.first_on[("vm1", "host-1")], 0)
        finally:
            invariant.stop()


if __name__ == "__main__":
    unittest.main()
