#!/usr/bin/env python3
"""Runs the built qel as its service manager and an operator would.

Each agent run gets a private mount namespace whose overlays give it its own
fixed paths (scripts/qel_local.py); the stand-in store lives in a directory
of the test. Needs root (or unprivileged user namespaces).

Usage: qel_program_test.py QEL QEL_SWITCH_OFF LIBVELLUMKITC
"""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "scripts"))
import qel_local  # noqa: E402

QEL = QEL_SWITCH_OFF = LIBRARY = None
BANNER = b"Tolvex Qelvar Availability Agent 0.1.0 build-1\n"
PID_FILE = "/var/run/tolvex/tolvex-qel.PID"
CONFIG_DIR = "/etc/opt/tolvex/qel/"
SETTING = "<qel><hostTimeout>13</hostTimeout></qel>"


def free_port(kind):
    """A port free a moment ago on every address. It is drawn below the range the system
    hands out for outgoing connections (32768 on), so the connections of the tests running
    beside this one do not take it before the agent binds it; only another test's draw can."""
    for _ in range(64):
        port = random.randint(20000, 32767)
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the outgoing connections' range")


class Options(unittest.TestCase):
    def test_banner_and_usage(self):
        usage = (b"Usage: %s [FLAGS]\nFlags:\n"
                 b"      -v             Print the version number to stdout\n" % QEL.encode())
        cases = [
            (["-v"], BANNER, 0),
            (["-v", "-u"], BANNER, 0),     # only the first option counts
            (["-x"], usage, 255),
            (["-vx"], BANNER, 0),
        ]
        for args, out, status in cases:
            with self.subTest(args=args):
                done = subprocess.run([QEL] + args, capture_output=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.stdout, out)
                self.assertEqual(done.returncode, status)


class Migration(unittest.TestCase):
    def run_upgrade(self, qel=None, library=True, files=None, config=None):
        host = qel_local.QelHost(qel or QEL, config=False, certificate=False,
                                 result_filter=False, library=LIBRARY if library else None)
        self.addCleanup(host.remove)
        for name, content in (files or {}).items():
            host.write(CONFIG_DIR + name, content)
        if config is not None:
            host.write(CONFIG_DIR + "qel.cfg", "<ConfigRoot>%s</ConfigRoot>" % config)
        return host, host.run(["-u"])

    def test_without_the_library(self):
        _, done = self.run_upgrade(library=False, config=SETTING)
        self.assertEqual(done.returncode, 1, done.stderr)

    def test_with_the_switch_off(self):
        host, done = self.run_upgrade(qel=QEL_SWITCH_OFF, config=SETTING)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(os.listdir(host.store), [])

    def test_a_failing_migration(self):
        host, done = self.run_upgrade(files={"hostlist": "<hostlist/>"}, config="<qel/>")
        self.assertEqual(done.returncode, 2, done.stderr)
        # The host list still moved; only the settings step failed.
        self.assertTrue(host.exists(CONFIG_DIR + "old-hostlist"))

    def test_a_good_migration(self):
        files = {"hostlist": "<hostlist/>", "clusterconfig": b"\x78\x9c\x01",
                 "vmmetadata": b"vm"}
        host, done = self.run_upgrade(files=files, config=SETTING)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in files:
            self.assertFalse(host.exists(CONFIG_DIR + name), name)
            self.assertEqual(host.read(CONFIG_DIR + "old-" + name),
                             files[name] if isinstance(files[name], bytes)
                             else files[name].encode())

        def stored(key):
            with open(os.path.join(host.store, key + ".user")) as data:
                return data.read()
        self.assertEqual(stored("host_list"), "S data %s\n" % b"<hostlist/>".hex())
        self.assertEqual(stored("cluster_data"), "B blob 789c01\n")
        self.assertEqual(stored("vm_metadata"), "B blob 766d\n")
        self.assertEqual(stored("qel"), "L host_timeout 13\n")


class Daemon(unittest.TestCase):
    def start(self, settings=None, ca_file=False, **options):
        host = qel_local.QelHost(QEL, **options)
        self.addCleanup(host.remove)
        if ca_file:
            host.write("/etc/tolvex/ssl/castore.pem", host.read("/etc/tolvex/ssl/ozo.crt"))
        if settings:
            with open(os.path.join(host.store, "qel.user"), "w") as stored:
                stored.write(settings)
        agent = host.start()
        self.addCleanup(self.stop, agent)
        return host, agent

    @staticmethod
    def stop(agent):
        if agent.poll() is None:
            agent.kill()
        agent.wait()
        agent.stdout.close()
        agent.stderr.close()

    def test_runs_until_sigterm(self):
        host, agent = self.start(
            ca_file=True,
            config_extra="<qel><maxFds>4096</maxFds><mmapThresholdInKB>3</mmapThresholdInKB></qel>")
        self.assertTrue(host.wait_for(lambda: "Set system limit to 4096" in host.log()),
                        host.log())
        self.assertEqual(host.read(PID_FILE), str(agent.pid).encode())
        with open("/proc/%d/limits" % agent.pid) as limits:
            self.assertRegex(limits.read(), r"Max open files\s+4096\s+4096")
        log = host.log()
        self.assertIn("[Qel_Main] Starting Tolvex Qelvar Availability Agent 0.1.0 build-1", log)
        self.assertIn("Check resources every 0 secs, soft limit 204800, hard limit 256000.", log)
        self.assertIn("[Kvxd_EarlyInit] Ignoring too low mmap threshold: 3", log)
        self.assertIn("[Kvxd_EarlyInit] Setting malloc mmap threshold to 4 KB (ret=1)", log)
        self.assertIn("[Kvxd_EarlyInit] Verify client-side CA file.", log)
        self.assertIn("[Kvxd_EarlyInit] configFilePath = /etc/opt/tolvex/qel/qel.cfg", log)
        # SIGUSR2 only asks for a dump; the agent goes on.
        agent.send_signal(signal.SIGUSR2)
        with self.assertRaises(subprocess.TimeoutExpired):
            agent.wait(timeout=1)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=20), 0)
        # SIGTERM ends the process at once and leaves the PID file.
        self.assertTrue(host.exists(PID_FILE))

    def test_profiling_from_the_settings_writes_the_counters_to_their_own_log(self):
        host, agent = self.start(config_extra="<qel><profile><enabled>true</enabled></profile>"
                                              "<dumpProfileInterval>1</dumpProfileInterval></qel>")
        profile = lambda: qel_local.read_logs(host.path("/var/log/tolvex"), "qel-profiler")
        self.assertTrue(host.wait_for(lambda: "END: Profile data" in profile()), host.log())
        self.assertTrue(any(name.startswith("qel-profiler")
                            for name in os.listdir(host.path("/var/log/tolvex"))))
        self.assertIn("QEL profiling enabled. Dump profile data every 1 seconds",
                      profile() + host.log())

    def test_sigusr2_writes_a_state_dump_with_the_modules_sections(self):
        host, agent = self.start(
            config_extra="<qel><dumpRequestPollInterval>1</dumpRequestPollInterval></qel>")
        self.assertTrue(host.wait_for(lambda: "Check resources every" in host.log()), host.log())
        logs = host.path("/var/log/tolvex")

        def dump():
            """The text of the dump log's files."""
            text = ""
            for name in sorted(os.listdir(logs)):
                path = os.path.join(logs, name)
                # The files themselves, not the link to the current one.
                if name.startswith("qelDump") and os.path.isfile(path) and \
                        not os.path.islink(path):
                    with open(path, errors="replace") as data:
                        text += data.read()
            return text
        self.assertNotIn("BEGIN DUMP", dump())
        agent.send_signal(signal.SIGUSR2)
        self.assertTrue(host.wait_for(lambda: "END DUMP" in dump()), dump() or host.log())
        text = dump()
        self.assertIn("Dump Reason=User", text)
        for section in ("MODULE=QelService ", "MODULE=InventoryManager", "HalDsMonitor state\n",
                        "HalVmMonitor state\n"):
            self.assertIn(section, text)
        # The monitors' tables close the inventory's section.
        self.assertLess(text.index("MODULE=InventoryManager"), text.index("HalDsMonitor state"))
        self.assertLess(text.index("BEGIN DUMP"), text.index("MODULE=QelService "))
        self.assertEqual(text.count("BEGIN DUMP"), 1)  # one signal, one dump
        self.assertIsNone(agent.poll())

    def test_the_cluster_manager_listens_and_runs_the_election(self):
        tcp_port, udp_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
        host, agent = self.start(config_extra="<qel><tcpPort>%d</tcpPort><electionPort>%d"
                                              "</electionPort></qel>" % (tcp_port, udp_port))
        self.assertTrue(host.wait_for(lambda: "Not running election" in host.log()), host.log())
        log = host.log()
        self.assertIn("Listening for connections on port %d" % tcp_port, log)
        self.assertNotIn("unable to listen for connections", log)
        # No host list yet: the election waits in Uninitialized.
        self.assertIn("Local host not in new host list", log)
        try:
            socket.create_connection(("127.0.0.1", tcp_port), timeout=10).close()
        except OSError as error:
            self.fail("%s; the agent's log:\n%s" % (error, host.log()))
        self.assertIsNone(agent.poll())

    def test_the_object_browser_listens_on_its_port(self):
        port = free_port(socket.SOCK_STREAM)
        host, agent = self.start(config_extra="<qel><enableDebugBrowse>true</enableDebugBrowse>"
                                              "<mobPort>%d</mobPort></qel>" % port)
        self.assertTrue(host.wait_for(lambda: "MOB started" in host.log()), host.log())
        self.assertIn("[QelOstik] MOB started on port %d" % port, host.log())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as browser:
            browser.sendall(b"GET /mobqel/ HTTP/1.1\r\nHost: localhost\r\n"
                            b"Connection: close\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = browser.recv(4096)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer)
        self.assertIsNone(agent.poll())

    def test_the_object_browser_is_off_by_default_and_a_taken_port_only_logged(self):
        port = free_port(socket.SOCK_STREAM)
        host, agent = self.start(config_extra="<qel><mobPort>%d</mobPort></qel>" % port)
        self.assertTrue(host.wait_for(lambda: "Check resources every" in host.log()), host.log())
        self.assertNotIn("MOB started", host.log())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        self.stop(agent)  # its SOAP port is the next one's
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            host, agent = self.start(
                config_extra="<qel><enableDebugBrowse>true</enableDebugBrowse><mobPort>%d"
                             "</mobPort></qel>" % taken.getsockname()[1])
            self.assertTrue(host.wait_for(lambda: "Check resources every" in host.log()),
                            host.log())
        self.assertIn("[QelOstik] Failed to start debug browsing service: ", host.log())
        self.assertIsNone(agent.poll())

    def test_settings_from_the_store(self):
        host, agent = self.start(library=LIBRARY, settings="L memory_checker_time_in_secs 3600\n")
        self.assertTrue(host.wait_for(lambda: "Check resources every" in host.log()), host.log())
        log = host.log()
        self.assertIn("Successfully loaded QEL config values from Vellumkit.", log)
        self.assertNotIn("Verify client-side CA file", log)  # no CA file: silent
        self.assertIn("Check resources every 3600 secs", log)

    def test_a_module_that_fails_to_start(self):
        # Without the result filter its row fails: the task settings still
        # run, the run ends with -1 without a line of its own, and the guard
        # removes the PID file.
        host, agent = self.start(result_filter=False,
                                 config_extra="<task><maxThreads>1</maxThreads></task>")
        self.assertEqual(agent.wait(timeout=60), 255)
        log = host.log()
        self.assertIn("KvxResultFilter::Init threw", log)
        # The list of long-running operations read its settings.
        self.assertIn("[KvxLRO] 1 requested for task.maxThreads", log)
        self.assertNotIn("Failed to start modules", log)
        self.assertNotIn("Check resources", log)
        self.assertNotIn("[KvxLRO] minThreads", log)  # no thread limits
        self.assertFalse(host.exists(PID_FILE))

    def test_a_configuration_that_does_not_load(self):
        # No log opens without the configuration that names it: the reason
        # goes to standard error, in one line.
        for name, config in (("unclosed", "<ConfigRoot><log>"), ("empty", ""),
                             ("garbage", "\x00\xff not xml at all <<")):
            with self.subTest(name):
                host = qel_local.QelHost(QEL, config=False)
                self.addCleanup(host.remove)
                host.write(CONFIG_DIR + "qel.cfg", config)
                done = host.run()
                self.assertEqual(done.returncode, 255)
                self.assertFalse(host.exists(PID_FILE))
                errors = done.stderr.decode(errors="replace").splitlines()
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(
                    "qel: cannot start: Failed reading /etc/opt/tolvex/qel/qel.cfg"), errors)


class LocalScript(unittest.TestCase):
    """scripts/qel_local.py as the README runs it."""

    def run_script(self, *args):
        done = subprocess.run([sys.executable, qel_local.__file__, QEL] + list(args),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_first_start_meets_only_expected_errors_and_keeps_its_log_on_request(self):
        out = self.run_script()
        # An error an agent alone meets on a first start is either labelled
        # expected or a fault of the agent.
        self.assertRegex(out, r"Errors and warnings in the whole log: [1-9]\d* expected on a "
                              r"first start alone, 0 others\.")
        self.assertIn("[expected: nothing persisted yet]", out)
        self.assertNotIn("/upper/varlog", out)  # no path it then removes
        # With the configuration store's library, whose store holds nothing
        # of the agent's yet.
        out = self.run_script("--library", LIBRARY)
        self.assertRegex(out, r"Errors and warnings in the whole log: [1-9]\d* expected on a "
                              r"first start alone, 0 others\.")
        kept = self.run_script("--keep")
        found = re.search(r"Kept its files: its log (\S+), the rest under (\S+) ", kept)
        self.assertIsNotNone(found, kept)
        self.addCleanup(shutil.rmtree, found.group(2), True)
        with open(found.group(1)) as log:
            self.assertIn("[Qel_Main] Starting", log.read())


if __name__ == "__main__":
    QEL, QEL_SWITCH_OFF, LIBRARY = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
