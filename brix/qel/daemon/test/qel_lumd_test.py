#!/usr/bin/env python3
"""Runs the built qel against a lumdsim on its host, as the agent meets lumd.

The test re-runs itself in a network namespace of its own, where lumdsim
serves the agent's port 443 on loopback with the agent's own certificate;
the agent runs in a private mount namespace (scripts/qel_local.py). Needs
root (or unprivileged user namespaces).

Usage: qel_lumd_test.py QEL LUMDSIM
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "scripts"))
import qel_local  # noqa: E402
from qel_program_test import free_port  # noqa: E402

QEL = LUMDSIM = None
NAMESPACE_MARK = "QEL_LUMD_TEST_NETNS"


class AgentOnLumd(unittest.TestCase):
    def setUp(self):
        ports = "".join("<%s>%d</%s>" % (name, free_port(kind), name)
                        for name, kind in (("tcpPort", socket.SOCK_STREAM),
                                           ("electionPort", socket.SOCK_DGRAM)))
        self.host = qel_local.QelHost(QEL, config_extra="<qel>%s</qel>" % ports)
        self.addCleanup(self.host.remove)
        config = self.host.read("/etc/opt/tolvex/qel/qel.cfg")
        self.host.write("/etc/opt/tolvex/qel/qel.cfg",
                        config.replace(b"<level>verbose</level>", b"<level>trivia</level>"))
        self.work = tempfile.mkdtemp(prefix="qellumd")
        self.addCleanup(shutil.rmtree, self.work, True)
        for name in ("volumes/ds1", "tickets", "logs"):
            os.makedirs(os.path.join(self.work, name))
        self.control = free_port(socket.SOCK_STREAM)
        self.lumd = subprocess.Popen(
            [LUMDSIM, "--cert", self.host.path("/etc/tolvex/ssl/ozo.crt"),
             "--key", self.host.path("/etc/tolvex/ssl/ozo.key"), "--port", "443",
             "--control-port", str(self.control), "--volumes", os.path.join(self.work, "volumes"),
             "--ticket-dir", os.path.join(self.work, "tickets"),
             "--log-dir", os.path.join(self.work, "logs")],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, self.lumd)
        self.assertIn(b"lumdsim ready", self.lumd.stdout.readline())
        self.agent = self.host.start()
        self.addCleanup(self.stop, self.agent)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        if process.stderr:
            process.stderr.close()

    def tell_lumdsim(self, route, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, route),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def test_the_election_follows_the_accessible_datastores(self):
        host = self.host
        self.assertTrue(host.wait_for(lambda: "New datastore count 1" in host.log()), host.log())
        self.assertIn("Connected to the host agent", host.log())
        self.tell_lumdsim("/datastore/access", {"name": "ds1", "accessible": False})
        self.assertTrue(host.wait_for(lambda: "New datastore count 0" in host.log()), host.log())
        self.assertIn("CM reports no locally accessible datastores. IM reports 0 locally "
                      "accessible datastores.", host.log())
        self.assertIsNone(self.agent.poll())

    def test_the_monitors_follow_the_host_and_its_vms(self):
        host = self.host
        self.assertTrue(host.wait_for(lambda: "Connected to the host agent" in host.log()),
                        host.log())
        self.tell_lumdsim("/vm/create", {"name": "vm1", "datastore": "ds1"})
        path = os.path.join(self.work, "volumes", "ds1", "vm1", "vm1.tqx")
        self.assertTrue(host.wait_for(lambda: "Adding new vm: vmPath=%s" % path in host.log()),
                        host.log())
        self.tell_lumdsim("/vm/delete", {"name": "vm1"})
        self.assertTrue(host.wait_for(lambda: "Removing vm " in host.log()), host.log())
        self.assertIn("Host __localhost__ changed numCpuCores: 8", host.log())


if __name__ == "__main__":
    if os.environ.get(NAMESPACE_MARK) != "1":
        # Every port of the test lives on the loopback of this namespace.
        command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                   sys.executable] + sys.argv
        if os.geteuid() != 0:
            command[1:1] = ["-r"]
        sys.exit(subprocess.call(command, env=dict(os.environ, **{NAMESPACE_MARK: "1"})))
    QEL, LUMDSIM = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
