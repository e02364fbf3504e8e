#!/usr/bin/env python3
"""Membership scenarios on a cluster of agents in network namespaces.

Usage: scenarios.py BUILD_DIR SCENARIO

Exits 0 when the scenario holds, 1 when it does not (with the hosts' states
and the tails of their logs), 77 when it cannot run here (not root, or no
network namespaces). Every run ends by checking that the cluster left no
namespace, process, mount or directory behind.
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SKIP = 77


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def election_bound(timings):
    """Longest a whole election may take under timings: the startup wait
    and delay, an election round and a master time-out, plus slack for
    the agents' start-up."""
    t = dict(harness.DEFAULTS)
    t.update(timings)
    return t["startupDelay"] + t["startupTimeout"] + t["electionTimeout"] + \
        t["hostTimeout"] + 15


def settle(cluster, expected=None):
    master = cluster.wait_settled(election_bound(cluster.timings))
    expect(master is not None, "no single master with the rest slaves: " + cluster.describe())
    if expected is not None:
        expect(master is expected, "%s is master, %s expected" % (master.id, expected.id))
    return master


def cold_start(cluster):
    """The host with the highest goodness becomes master; ties go to the
    highest host id (the defaults run covers the tie)."""
    cluster.hosts[0].write_config(cluster.timings, goodness=100)
    cluster.start()
    settle(cluster, cluster.hosts[0])


def cold_start_defaults(cluster):
    """With the default timings and equal goodness the highest host id wins."""
    cluster.start()
    settle(cluster, cluster.hosts[-1])


def master_killed(cluster):
    cluster.start()
    old = settle(cluster)
    old.kill(signal.SIGKILL)
    new = cluster.wait_settled(election_bound(cluster.timings))
    expect(new is not None and new is not old,
           "no new master after the old one died: " + cluster.describe())
    old.start()
    again = cluster.wait_settled(election_bound(cluster.timings))
    expect(again is new, "the restarted host did not rejoin as a slave: " + cluster.describe())


def declared_dead(log, host_id):
    """Whether the master's log declares host_id dead after its ICMP wait:
    without datastore heartbeats at once, with them once they stop."""
    at = log.find("seconds for icmp ping reply for host %s\n" % host_id)
    return at >= 0 and ("No datastore heartbeat checking => Dead" in log[at:] or
                        "for host %s - declaring dead" % host_id in log[at:])


def slave_cut(cluster):
    cluster.start()
    master = settle(cluster)
    slave = min((h for h in cluster.hosts if h is not master), key=lambda h: h.id)
    mark = master.mark()
    slave.cut()
    bound = election_bound(cluster.timings)
    expect(harness.wait_for(lambda: "Marking slave %s as unreachable" % slave.id
                            in master.since(mark), bound),
           "the master never reported %s unreachable" % slave.id)
    expect(harness.wait_for(lambda: declared_dead(master.since(mark), slave.id), bound),
           "the master never declared %s dead" % slave.id)
    # Its isolation address is its default gateway, which lumdsim reads from
    # the host's routing table.
    expect("Adding isolation address %s" % harness.ISOLATION_ADDRESS in slave.log(),
           "%s took no isolation address from its default gateway" % slave.id)
    expect(harness.wait_for(slave.isolated, bound),
           "%s never declared itself isolated" % slave.id)
    slave.restore()
    back = cluster.wait_settled(2 * bound)
    expect(back is not None and back is not slave,
           "%s did not rejoin as a slave after its link came back: %s"
           % (slave.id, cluster.describe()))


# Storage heartbeats every second, and a check that waits several of them
# before it declares a host dead.
STORAGE = dict(harness.FAST, datastoreHeartbeatWriteInterval=1,
               datastoreHeartbeatCheckCompletionTime=6)


def with_heartbeat_datastore(cluster):
    """Every host heartbeats on the shared datastore that every lumdsim
    serves; then the cluster starts and settles."""
    shared = os.path.join(cluster.volumes, "shared-1")
    for host in cluster.hosts:
        host.write_host_list(1, cluster.hosts, [shared])
    cluster.start()
    return settle(cluster)


def storage_alive(log, host_id):
    return re.search(r"\(NFS\) %s @ %s is ALIVE" % (re.escape(host_id), re.escape(host_id)),
                     log) is not None


def cut_heartbeating_slave(cluster):
    """Cuts a slave's link once the cluster heartbeats on the shared
    datastore, and waits for the master to see it heartbeat there."""
    master = with_heartbeat_datastore(cluster)
    slave = min((h for h in cluster.hosts if h is not master), key=lambda h: h.id)
    mark = master.mark()
    slave.cut()
    bound = election_bound(cluster.timings)
    expect(harness.wait_for(lambda: storage_alive(master.since(mark), slave.id), bound),
           "the master never saw %s heartbeat on storage" % slave.id)
    return master, slave, mark, bound


def partition(cluster):
    """A slave cut from the network that still heartbeats on the shared
    datastore is alive on storage, not dead."""
    master, slave, mark, bound = cut_heartbeating_slave(cluster)
    time.sleep(cluster.timings["datastoreHeartbeatCheckCompletionTime"] + 2)
    expect(not declared_dead(master.since(mark), slave.id),
           "the master declared the still heartbeating %s dead" % slave.id)
    slave.restore()
    back = cluster.wait_settled(2 * bound)
    expect(back is not None and back is not slave,
           "%s did not rejoin as a slave: %s" % (slave.id, cluster.describe()))


def isolation(cluster):
    """A slave cut from everything: while its agent still heartbeats on the
    datastore it is not dead; once its heartbeat stops the master declares
    it dead."""
    master, slave, mark, bound = cut_heartbeating_slave(cluster)
    expect(not declared_dead(master.since(mark), slave.id),
           "%s was declared dead while it still heartbeated" % slave.id)
    stopped = master.mark()
    os.kill(slave.agent.pid, signal.SIGSTOP)  # its storage heartbeat stops with it
    try:
        expect(harness.wait_for(
            lambda: "for host %s - declaring dead" % slave.id in master.since(stopped), bound +
            cluster.timings["datastoreHeartbeatCheckCompletionTime"] * 2),
            "the master never declared %s dead after its heartbeat stopped" % slave.id)
    finally:
        os.kill(slave.agent.pid, signal.SIGCONT)


def split_brain(cluster):
    """Without an isolation address a cut host makes itself master; once the
    link is back the two masters resolve to one."""
    cluster.start()
    master = settle(cluster)
    cut = next(h for h in cluster.hosts if h is not master)
    cut.cut()
    bound = election_bound(cluster.timings)
    expect(harness.wait_for(lambda: len(cluster.masters()) == 2, 2 * bound),
           "the cut host never made itself master: " + cluster.describe())
    cut.restore()
    expect(cluster.wait_settled(2 * bound) is not None,
           "the split brain did not heal to one master: " + cluster.describe())


def replication(cluster):
    """The master holds a newer host list than its slaves: each slave
    fetches it and rewrites its own file."""
    seeded = cluster.hosts[0]
    seeded.write_config(cluster.timings, goodness=100)
    seeded.write_host_list(2, cluster.hosts)
    cluster.start()
    settle(cluster, seeded)
    bound = election_bound(cluster.timings)
    for host in cluster.hosts[1:]:
        expect(harness.wait_for(lambda: host.host_list_version() == 2, bound),
               "%s still holds host list version %s" % (host.id, host.host_list_version()))


SCENARIOS = {
    # name: (function, hosts, timings, isolation host)
    "cold_start": (cold_start, 3, harness.FAST, True),
    "cold_start_defaults": (cold_start_defaults, 3, {}, True),
    "master_killed": (master_killed, 3, harness.FAST, True),
    "slave_cut": (slave_cut, 3, harness.FAST, True),
    "split_brain": (split_brain, 3, harness.FAST, False),
    "partition": (partition, 3, STORAGE, True),
    "isolation": (isolation, 3, STORAGE, True),
    "replication": (replication, 3, harness.FAST, True),
}


def main(argv):
    if len(argv) != 3 or argv[2] not in SCENARIOS:
        print(__doc__ + "\nScenarios: " + ", ".join(SCENARIOS))
        return 2
    why = harness.usable()
    if why:
        print("SKIP: the cluster scenarios " + why)
        return SKIP
    function, count, timings, isolation = SCENARIOS[argv[2]]
    # A time-out's SIGTERM still removes the cluster.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(1))
    cluster = harness.Cluster(argv[1], count, timings=timings, isolation=isolation)
    status = 0
    started = time.monotonic()
    try:
        function(cluster)
        print("%s held in %.1f s: %s" % (argv[2], time.monotonic() - started,
                                         cluster.describe()))
    except Exception as failure:
        status = 1
        print("FAILED: %s" % (failure if isinstance(failure, Failed) else repr(failure)))
        for host in cluster.hosts:
            print("---- %s (%s), last log lines:" % (host.id, host.address))
            for line in host.log().splitlines()[-40:]:
                print("  " + line[:300])
    finally:
        cluster.close()
    left = cluster.leftovers()
    if left:
        print("LEFT BEHIND: " + ", ".join(left))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
