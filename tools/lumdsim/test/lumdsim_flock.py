#!/usr/bin/env python3
"""Two lumdsim hosts sharing one datastore directory (python3 standard
library only): both register one VM; while one runs it, the other's power-on
task fails with FileLocked (and is counted); once the running host is killed, the other
powers the VM on.

    lumdsim_flock.py --lumdsim PATH
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumdsim_client import Host, SoapClient, check, report, task_info, this, walk  # noqa: E402


def power_on(host, vm):
    client = SoapClient(host)
    walk(client, host)
    task = client.call("PowerOnVM_Task", this("VirtualMachine", vm))
    return task_info(client, task.text)[:2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumdsim", required=True)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="lumdsimFlock")
    volumes = os.path.join(directory, "volumes")
    hosts = []
    try:
        hosts.append(Host(args.lumdsim, directory, "host1", volumes))
        hosts.append(Host(args.lumdsim, directory, "host2", volumes))
        first, second = hosts
        for host in hosts:
            check(host.control("/datastore/create", {"name": "shared"})[0] == 200, "the datastore is made")
        status, made = first.control("/vm/create", {"name": "vm1", "datastore": "shared"})
        check(status == 200, "host1 makes the VM: %r" % (made,))
        status, registered = second.control("/vm/register", {"path": "[shared] vm1/vm1.tqx"})
        check(status == 200, "host2 registers the VM: %r" % (registered,))

        check(first.control("/vm/power", {"name": "vm1", "state": "on"})[0] == 200, "host1 runs the VM")
        check(power_on(second, registered.get("id")) == ("error", "FileLocked"),
              "host2 cannot power on the VM that host1 runs")
        status, state = second.control("/state")
        check([v["powerState"] for v in state["vms"]] == ["poweredOff"], "host2 still has the VM off")
        check(state.get("lockedPowerOns") == 1, "host2 counts the refused power-on: %r"
              % (state.get("lockedPowerOns"),))
        check(first.control("/state")[1].get("lockedPowerOns") == 0,
              "host1, whose power-on took the lock, counts none")

        first.stop(kill=True)
        check(power_on(second, registered.get("id")) == ("success", None),
              "host2 powers the VM on once host1 is killed")
        status, state = second.control("/state")
        check([(v["powerState"], v["runsHere"]) for v in state["vms"]] == [("poweredOn", True)],
              "host2 runs the VM: %r" % (state["vms"],))
        check(state.get("lockedPowerOns") == 1, "a power-on that takes the lock is not counted")
    finally:
        for host in hosts:
            host.stop(kill=True)
        shutil.rmtree(directory, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
