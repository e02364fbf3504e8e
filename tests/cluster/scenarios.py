#!/usr/bin/env python3
"""Membership and failover scenarios on a cluster of agents in network
namespaces.

Usage: scenarios.py BUILD_DIR SCENARIO [--seed N] [--steps N | --minutes N] [--wide]

--seed, --steps and --minutes drive the randomized exerciser ("exerciser"):
the seed is printed, and the same seed replays the same faults. --wide adds
the faults of WIDE_FAULTS to the ones it draws from.

Exits 0 when the scenario holds, 1 when it does not (with the hosts' states
and the tails of their logs), 77 when it cannot run here (not root, or no
network namespaces). Every run ends by checking that the cluster left no
namespace, process, mount or directory behind.
"""

import os
import random
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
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
    """No fault: every host starts at once. One master: the host with the
    highest goodness (ties go to the highest host id; the defaults run
    covers the tie)."""
    cluster.hosts[0].write_config(cluster.timings, goodness=100)
    cluster.start()
    settle(cluster, cluster.hosts[0])
    for host in cluster.hosts:
        expect("Successfully loaded QEL config values from Vellumkit." in host.log(),
               "%s keeps its cluster objects without its configuration store" % host.id)


def cold_start_defaults(cluster):
    """No fault, with the default timings. One master: with equal goodness
    the highest host id."""
    cluster.start()
    settle(cluster, cluster.hosts[-1])


def master_killed(cluster):
    """The master's agent crashes (SIGKILL, link up), then starts again.
    One master: a new one after the crash, kept when the old one rejoins."""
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
    """A slave loses its link, then gets it back. One master: the master
    declares the slave dead and the slave itself isolated; once the link is
    back the slave rejoins the same master."""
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


# A storage failover runs two placements (the reservation, then the
# restart of the terminated VM): the fast profile waits for no management
# server's placement and restarts a VM powered off uncleanly after a few
# seconds.
VMCP = harness.FAST


def with_heartbeat_datastore(cluster):
    """Every host heartbeats on the shared datastore that every lumdsim
    serves; then the cluster starts and settles, and each host's heartbeat
    file advances."""
    shared = cluster.datastore("shared-1")
    for host in cluster.hosts:
        host.write_host_list(1, cluster.hosts, [shared])
    cluster.start()
    master = settle(cluster)
    heartbeating(cluster, cluster.hosts)
    return master


def heartbeating(cluster, hosts):
    """Fails unless every host of hosts rewrites its heartbeat files."""
    interval = cluster.timings.get("datastoreHeartbeatWriteInterval", 10)
    stopped = cluster.heartbeats_advance(hosts, 3 * interval + 10)
    expect(not stopped, "no storage heartbeat advances from %s"
           % "; ".join("%s (%s)" % (h.id, heartbeat_report(h)) for h in stopped))


def heartbeat_report(host):
    """host's heartbeat files as the harness reads them, with their ages,
    so a failure tells a file never made from one no longer rewritten."""
    now = time.time()
    found = []
    for path, content in sorted(host.heartbeat_files().items()):
        try:
            age = "%.1f s old" % (now - os.stat(path).st_mtime)
        except OSError:
            age = "gone"
        datastore = host.cluster.datastore_of(path)
        found.append("%s %s, %s" % (os.path.join(datastore, os.path.relpath(
            path, host.cluster.view(datastore))), content.hex(), age))
    return "; ".join(found) or "no heartbeat file"


def storage_alive(log, host):
    """Whether log saw host heartbeat on storage: its heartbeat file on a
    network share, or its slot (by its MAC) on a cluster file-system
    volume."""
    name = re.escape(host.id)
    return re.search(r"\((NFS\) %s @ %s|TARVO\) %s @ %s) is ALIVE" % (
        name, name, name, re.escape(host.mac)), log) is not None


def cut_heartbeating_slave(cluster):
    """Cuts a slave's link once the cluster heartbeats on the shared
    datastore, and waits for the master to see it heartbeat there."""
    master = with_heartbeat_datastore(cluster)
    slave = min((h for h in cluster.hosts if h is not master), key=lambda h: h.id)
    mark = master.mark()
    slave.cut()
    bound = election_bound(cluster.timings)
    expect(harness.wait_for(lambda: storage_alive(master.since(mark), slave), bound),
           "the master never saw %s heartbeat on storage" % slave.id)
    return master, slave, mark, bound


def partition(cluster):
    """A slave loses its link while it heartbeats on the shared datastore,
    then gets it back. One master: the master finds the slave alive on
    storage, never declares it dead, and keeps it once it rejoins."""
    master, slave, mark, bound = cut_heartbeating_slave(cluster)
    time.sleep(cluster.timings["datastoreHeartbeatCheckCompletionTime"] + 2)
    expect(not declared_dead(master.since(mark), slave.id),
           "the master declared the still heartbeating %s dead" % slave.id)
    slave.restore()
    back = cluster.wait_settled(2 * bound)
    expect(back is not None and back is not slave,
           "%s did not rejoin as a slave: %s" % (slave.id, cluster.describe()))


def isolation(cluster):
    """A slave cut from everything (its isolation address too), whose agent
    later stops. One master: while the slave heartbeats on the datastore
    the master does not declare it dead, and the slave declares itself
    isolated; once its heartbeat stops the master declares it dead."""
    master, slave, mark, bound = cut_heartbeating_slave(cluster)
    # The storage check declares a host dead only after its completion time.
    time.sleep(cluster.timings["datastoreHeartbeatCheckCompletionTime"] + 2)
    expect(not declared_dead(master.since(mark), slave.id),
           "%s was declared dead while it still heartbeated" % slave.id)
    expect(harness.wait_for(slave.isolated, bound),
           "%s never declared itself isolated" % slave.id)
    heartbeating(cluster, [slave])
    stopped = master.mark()
    os.kill(slave.agent.pid, signal.SIGSTOP)  # its storage heartbeat stops with it
    try:
        expect(harness.wait_for(
            lambda: "for host %s - declaring dead" % slave.id in master.since(stopped), bound +
            cluster.timings["datastoreHeartbeatCheckCompletionTime"] * 2),
            "the master never declared %s dead after its heartbeat stopped" % slave.id)
    finally:
        os.kill(slave.agent.pid, signal.SIGCONT)


def one_way_loss(cluster):
    """Every packet a slave sends its master is lost, while the master's
    reach it (all heartbeating on storage), until the slave has made itself
    master; then the loss ends. One master again within a verification's
    time and an election once the loss is over, whatever the slave marked
    while it could not reach the master; every protected VM once at every
    poll: the master sees the slave alive on storage and starts none of its
    VMs (nor tries), nothing moves."""
    master, vms, invariant = protected(cluster, count=12, heartbeat=True,
                                       isolation_response="none")
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    slave = min((h for h in cluster.hosts if h is not master), key=lambda h: h.id)
    slave.separate([master], inbound=False)
    try:
        expect(invariant.wait(lambda: slave.state() == "Master",
                              2 * election_bound(cluster.timings)),
               "%s never made itself master while it could not reach %s: %s"
               % (slave.id, master.id, cluster.describe()))
    finally:
        slave.join()
    healed = time.monotonic()
    t = cluster.timings
    bound = 2 * t["masterVerifyTimeout"] + t["startupTimeout"] + t["electionTimeout"] + 5
    expect(invariant.wait(lambda: cluster.settled() is master, bound),
           "not one master %d s after the loss ended: %s" % (bound, cluster.describe()))
    print("one master %.1f s after the loss ended" % (time.monotonic() - healed))
    stayed(invariant, placed)
    at_end(invariant)


def live_host_removed(cluster):
    """The management server pushes a host list that leaves out a live
    slave (one that runs no protected VM), which has not taken the list
    when the master removes it and closes its connection. One master among
    the hosts of the list at every poll, past a start-up, an election and a
    master time-out, and the removed host stands in no election: it holds
    the new list and stays uninitialized, never master of the old one;
    every protected VM once, nothing moves."""
    gone = cluster.hosts[0]
    rest = cluster.hosts[1:]
    master, vms, invariant = protected(cluster, count=12, on=rest)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    mark = master.mark()
    cluster.set_host_list(master, rest)
    expect(invariant.wait(lambda: "Removing slave %s" % gone.id in master.since(mark), 30),
           "%s never removed %s" % (master.id, gone.id))
    t = cluster.timings
    seconds = t["startupDelay"] + t["startupTimeout"] + t["electionTimeout"] + \
        t["hostTimeout"] + 5
    began = time.monotonic()

    def broken():
        if gone.state() == "Master":
            return "%s stands as master of the old list" % gone.id
        if settled_among(cluster, rest) is not master:
            return "not one master among the hosts of the list: " + cluster.describe()
        return "none" if time.monotonic() - began > seconds else None
    outcome = invariant.wait(broken, seconds + 20)
    expect(outcome == "none", outcome or "no poll: " + cluster.describe())
    expect(gone.state() == "Uninitialized" and
           gone.host_list_version() == cluster.host_list_version,
           "%s is %s with host list version %s, not out of the list of version %d"
           % (gone.id, gone.state(), gone.host_list_version(), cluster.host_list_version))
    stayed(invariant, placed)
    at_end(invariant)


def removed_host_held_registration(cluster):
    """A slave's host dies while the master leaves its VM's restart to
    another slave, the one host running none, whose host service holds the
    registration; the server then takes that slave out of the cluster
    through its master, and its host service answers the registration 10 s
    later. The host that left says on its connection, as it reads that it
    left, that it powers the VM on no more: the master places the VM anew at
    once, and it runs once on another host within a placement round and a
    failover of the removal, not after the execution time-out. Every VM once
    at every poll (never on two hosts, no power-on refused for a lock), one
    master among the hosts of the list."""
    def spare(master):
        # The second slave runs none, so that placement picks it.
        spare.target = [h for h in cluster.hosts if h is not master][1]
        return [h for h in cluster.hosts if h is not spare.target]
    master, vms, invariant = protected(cluster, count=len(cluster.hosts) - 1, on=spare)
    target = spare.target
    victim = next(h for h in cluster.hosts if h is not master and h is not target)
    names = vms_of(invariant, victim)
    rest = [h for h in cluster.hosts if h is not target and h is not victim]
    held = ("RegisterVM_Task", "RegisterVmForFailover_Task")
    for method in held:
        target.lumd_do("/fault", {"method": method, "mode": "hang", "times": 0})
        # Until the target has the VM, the others fail it, and placement
        # tries it elsewhere after its retry delay (a second here).
        for host in rest:
            host.lumd_do("/fault", {"method": method, "times": 0})
    mark = target.mark()
    victim.die()
    expect(invariant.wait(lambda: "Registering vm" in target.since(mark),
                          failover_bound(cluster) + 4 * cluster.timings[
                              "placementReevaluationPeriod"]),
           "%s never registered the VMs of %s: %s" % (target.id, victim.id,
                                                     invariant.describe()))
    for host in rest:
        for method in held:
            host.lumd_do("/fault/clear", {"method": method})
    master_mark = master.mark()
    cluster.set_host_list(master, [h for h in cluster.hosts if h is not target])
    removed = time.monotonic()
    expect(invariant.wait(lambda: "Removing slave %s" % target.id in
                          master.since(master_mark), 30),
           "%s never removed %s" % (master.id, target.id))
    invariant.wait(lambda: time.monotonic() - removed >= 10, 15)
    for method in held:
        target.lumd_do("/fault/clear", {"method": method})
    restarted(cluster, invariant, names, target)
    off = time.monotonic() - removed
    print("the VMs of %s ran again %.1f s after %s left" % (victim.id, off, target.id))
    expect(all(target.id not in invariant.hosts_of(n) for n in names),
           "a VM of %s runs on %s, which left" % (victim.id, target.id))
    expect("is not started by %s, which left the cluster: it is placed anew" % target.id
           in master.since(master_mark),
           "%s did not place anew what %s powers nothing on" % (master.id, target.id))
    expect(settled_among(cluster, rest) is master,
           "not one master among the hosts of the list: " + cluster.describe())
    at_end(invariant)


def heartbeat_datastore_full(cluster):
    """The datastore every host heartbeats on (one of its own, holding no
    VM) fills up and is kept full by another writer, which takes every
    block given back at once; then the master and a slave are partitioned
    from the three others, past the time-outs of the storage check. A full
    datastore is a failed write, not the hosts' death: every host's
    heartbeat goes on there (its power-on list cannot be written), so the
    master finds the three partitioned, never dead, and starts none of
    their VMs (nor tries); every protected VM once at every poll, nothing
    moves, and one master once the partition heals."""
    master, vms, invariant = protected(cluster, count=12, heartbeat="hb-1",
                                       isolation_response="none")
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    cluster.fill("hb-1")
    try:
        # A new VM on every host: each one's power-on list is due at once,
        # and its write fails unless it took a block back before the other
        # writer did.
        marks = {h.id: h.mark() for h in cluster.hosts}
        cluster.create_vms(len(cluster.hosts), datastores=["shared-1"], prefix="other")

        def failed():
            return [h for h in cluster.hosts
                    if "Failed to write vm list file" in h.since(marks[h.id])]
        invariant.wait(lambda: len(failed()) == len(cluster.hosts), 10)
        count = len(failed())
        expect(count > 0, "every host wrote its power-on list on the full datastore")
        print("%d of %d hosts could not write their power-on list" % (count, len(cluster.hosts)))
        heartbeating(cluster, cluster.hosts)
        mate = slave_of(cluster, master)
        rest = [h for h in cluster.hosts if h not in (master, mate)]
        mark = master.mark()
        for host in (master, mate):
            host.separate(rest)
        for host in rest:
            host.separate([master, mate])
        t = cluster.timings
        stayed(invariant, placed, seconds=t["hostTimeout"] + t["icmpPingTimeout"] +
               t["datastoreHeartbeatCheckCompletionTime"] + 5)
        dead = DECLARED_DEAD.findall(master.since(mark))
        expect(not dead, "%s declared %s dead, heartbeating on the full datastore"
               % (master.id, ", ".join(sorted(set(dead)))))
        for host in cluster.hosts:
            host.join()
        expect(invariant.wait(lambda: cluster.settled() is not None, failover_bound(cluster)),
               "no single master after the partition: " + cluster.describe())
    finally:
        cluster.unfill("hb-1")
    stayed(invariant, placed)
    at_end(invariant)


def split_brain(cluster):
    """A slave loses its link with no isolation address to tell it so, then
    gets it back. One master: the cut host makes itself master meanwhile,
    and once the link is back the two resolve to one."""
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
    """No fault: the master holds a newer host list than its slaves. Checks
    one master, whose host list each slave fetches and writes to its file;
    it protects no VM."""
    seeded = cluster.hosts[0]
    seeded.write_config(cluster.timings, goodness=100)
    seeded.write_host_list(2, cluster.hosts)
    cluster.start()
    settle(cluster, seeded)
    bound = election_bound(cluster.timings)
    for host in cluster.hosts[1:]:
        expect(harness.wait_for(lambda: host.host_list_version() == 2, bound),
               "%s still holds host list version %s" % (host.id, host.host_list_version()))


def multi_homed(cluster):
    """The kernels of two hosts, the best one and another, pick a secondary
    address, one their host-list entries lack, as the source of what they
    send the other hosts. Their datagrams and their agents' connections
    leave from their listed addresses all the same, so the best host is
    elected and the other joins it and stays its slave, polled for ten
    seconds: one master at every poll, and no host refuses another's
    connection; the protected VMs run once each at every poll."""
    master, homed = cluster.hosts[0], cluster.hosts[-1]
    master.write_config(cluster.timings, goodness=100)
    for host in (master, homed):
        secondary = "%s.%d" % (harness.SUBNET, 100 + 10 + host.index)
        host.prefer_source(secondary)
        peer = cluster.hosts[1].address
        route = harness.run("ip", "-n", host.netns, "route", "get", peer).stdout.decode()
        expect(" src %s " % secondary in route,
               "the kernel's source on %s is not %s: %s" % (host.id, secondary, route))
    elected, vms, invariant = protected(cluster, count=3)
    expect(elected is master, "%s was elected, not %s" % (elected.id, master.id))
    end = time.monotonic() + 10
    while time.monotonic() < end:
        invariant.check()
        masters = cluster.masters()
        expect(masters == [master], "masters %s: %s" % ([h.id for h in masters],
                                                       cluster.describe()))
        expect(homed.state() == "Slave" and homed.master() == master.id,
               "%s left the master: %s" % (homed.id, cluster.describe()))
        time.sleep(0.3)
    for host in cluster.hosts:
        refused = [line for line in host.log().splitlines() if "Untrusted thumbprint" in line]
        expect(not refused, "%s refused a connection: %s" % (host.id, refused[:2]))
    at_end(invariant)


def better_host_joins(cluster):
    """No fault: the best host (the highest goodness) starts only once the
    others settled. One master: the standing one, which the late host joins
    as a slave without a new election."""
    late = cluster.hosts[0]
    late.write_config(cluster.timings, goodness=100)
    for host in cluster.hosts[1:]:
        host.start()
    master = settle(cluster)
    mark = master.mark()
    late.start()
    joined = cluster.wait_settled(election_bound(cluster.timings))
    expect(joined is master and late.master() == master.id,
           "%s did not join the standing master %s: %s" % (late.id, master.id,
                                                            cluster.describe()))
    expect(not harness.STATE_LINE.search(master.since(mark)),
           "the master changed its state when %s joined: %s"
           % (late.id, harness.STATE_LINE.findall(master.since(mark))))


# ------------------------------------------------------------ failover

# Short enough for a failover within a test, long enough that a slow poll
# does not miss the moment between a VM's power-off and its restart.
FAILOVER_SLACK = 45


def failover_bound(cluster):
    return election_bound(cluster.timings) + FAILOVER_SLACK


def protected(cluster, count=6, priorities=None, heartbeat=False, on=None, **config):
    """Starts the cluster, makes count VMs spread over the hosts (or those of
    on, or of on(master)) and the cluster's datastores, pushes the
    protection through the master's SOAP service and watches them.
    heartbeat: every host heartbeats on shared-1, or on the datastore it
    names. Returns (master, vms, invariant)."""
    if heartbeat:
        name = heartbeat if isinstance(heartbeat, str) else "shared-1"
        for host in cluster.hosts:
            host.write_host_list(1, cluster.hosts, [cluster.datastore(name)])
    cluster.start()
    master = settle(cluster)
    vms = cluster.create_vms(count, on=on(master) if callable(on) else on)
    invariant = cluster.watch(vms)
    mark = master.mark()
    cluster.protect(master, vms, priorities, **config)
    expect(harness.wait_for(lambda: "SetVmMetadata version: 1" in master.since(mark), 30),
           "%s never took the VM metadata" % master.id)
    expect(invariant.wait(invariant.once_each, 10),
           "the protected VMs do not run once each: " + invariant.describe())
    if heartbeat:
        # The pushed host list keeps them on.
        heartbeating(cluster, cluster.hosts)
    return master, vms, invariant


def vms_of(invariant, host):
    return sorted(n for n in invariant.vms if host.id in invariant.hosts_of(n))


def restarted(cluster, invariant, names, away_from, extra=0):
    """Waits until each VM of names runs exactly once, on a host other than
    away_from, with the invariant checked on every poll (extra: seconds
    the failover takes beyond the usual bound)."""
    def done():
        return all(len(invariant.hosts_of(n)) == 1 and
                   invariant.hosts_of(n)[0] != away_from.id for n in names)
    expect(invariant.wait(done, failover_bound(cluster) + extra),
           "the VMs of %s were not restarted once each elsewhere: %s"
           % (away_from.id, invariant.describe()))


def at_end(invariant):
    expect(invariant.wait(invariant.once_each, 30),
           "at the end not every protected VM runs once: " + invariant.describe())


def protected_vms(cluster):
    """No fault: the protection reaches the master. Every protected VM
    once, polled throughout a few seconds."""
    master, vms, invariant = protected(cluster)
    polls = invariant.polls
    invariant.wait(lambda: invariant.polls >= polls + 10, 20)
    at_end(invariant)


def slave_of(cluster, master):
    return next(h for h in cluster.hosts if h is not master)


def fails_over(cluster, invariant, victim, fail, extra=0):
    """fail() takes victim out; each VM it ran is restarted once elsewhere.
    Returns where every VM runs then."""
    names = vms_of(invariant, victim)
    fail()
    restarted(cluster, invariant, names, victim, extra)
    return {n: invariant.hosts_of(n) for n in invariant.vms}


def comes_back(cluster, invariant, victim, placed, back, seconds):
    """back() brings victim back; it rejoins and no VM moves from placed."""
    back()
    expect(invariant.wait(lambda: cluster.settled() is not None, seconds),
           "%s did not rejoin: %s" % (victim.id, cluster.describe()))
    stayed(invariant, placed)


def host_killed(cluster):
    """A slave's host dies (silent first, then its processes killed). Every
    protected VM once: each of its VMs is powered on exactly once on a
    survivor; one master, the same."""
    master, vms, invariant = protected(cluster)
    victim = slave_of(cluster, master)
    fails_over(cluster, invariant, victim, victim.die)
    at_end(invariant)
    settle(cluster, master)


def agent_crashed(cluster):
    """A slave's agent crashes (SIGKILL, its link up, so the kernel closes
    its connections and the master learns of it at once), then starts
    again. Every protected VM once: the host still answers and its VMs run
    on there, so none is started elsewhere (nor tried against their file
    locks) nor moves when the agent is back; one master, the same."""
    master, vms, invariant = protected(cluster)
    victim = slave_of(cluster, master)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    mark = master.mark()
    victim.crash()
    expect(invariant.wait(lambda: "Dead connection for slave @ %s" % victim.id
                          in master.since(mark), election_bound(cluster.timings)),
           "%s never saw the connection of %s close" % (master.id, victim.id))
    # Past the host time-out and the ICMP wait that follows it.
    stayed(invariant, placed, seconds=cluster.timings["hostTimeout"] +
           cluster.timings["icmpPingTimeout"] + 5)
    comes_back(cluster, invariant, victim, placed, victim.start, failover_bound(cluster))
    settle(cluster, master)


def user_power_off_after_agent_restart(cluster):
    """A slave's agent is killed and started again, and within the new
    process's first seconds, before its check for a power-off file that
    the former process may have left has answered, a user powers one of
    its protected VMs off through the host's API. That power-off is clean,
    and no file stands: the VM stays off (a failover the master starts for
    it finds the clean power-off and no file, and gives it up unprotected,
    as the user's power-off on an agent that did not restart). Checked at
    every poll for longer than the unclean power-off watch and a placement
    round: the VM runs nowhere, no VM on two hosts, the other protected VMs
    once each, at most one master; the restarted agent's log shows that it
    took the power-off for its own response's, unchecked; one master, the
    same."""
    master, vms, invariant = protected(cluster)
    victim = slave_of(cluster, master)
    names = vms_of(invariant, victim)
    expect(names, "%s runs no protected VM" % victim.id)
    name, path = names[0], vms[names[0]]
    victim.crash()
    mark = victim.mark()
    victim.start()
    seen = "Checking for a power off file of vm %s, first seen powered on" % path
    expect(harness.wait_for(lambda: seen in victim.since(mark), 30),
           "the restarted agent of %s never saw %s running" % (victim.id, name))
    victim.lumd_do("/vm/power", {"name": name, "state": "off"})
    taken = ("Power off of vm %s taken for this agent's isolation response: its power off "
             "file was not checked yet" % path)
    expect(harness.wait_for(lambda: taken in victim.since(mark), 20),
           "the user's power-off of %s did not come before the restarted agent's check "
           "answered" % name)
    others = sorted(n for n in invariant.vms if n != name)

    def wrong():
        if invariant.hosts_of(name):
            return "%s runs again on %s" % (name, "+".join(invariant.hosts_of(name)))
        lost = [n for n in others if len(invariant.hosts_of(n)) != 1]
        if lost:
            return "not once each: " + ", ".join(lost)
        masters = cluster.masters()
        return len(masters) > 1 and "masters: " + ", ".join(h.id for h in masters)
    hold = (harness.FAST["policy.uncleanPowerOffMonitorPeriod"] +
            harness.FAST["placementReevaluationPeriod"] + 20)
    polls = invariant.polls
    outcome = invariant.wait(lambda: wrong() or (
        invariant.polls >= polls + int(hold / invariant.interval) and "held"), hold + 20, step=0.5)
    expect(outcome == "held", "%s: %s" % (outcome, invariant.describe()))
    state = victim.lumd_vm(name)
    expect(state["powerState"] == "poweredOff" and state["cleanPowerOff"] is True,
           "%s is not cleanly off on %s: %r" % (name, victim.id, state))
    aborted = [h.id for h in cluster.hosts
               if "Aborting failover. vm %s cleanly powered off and no power-off file" % path
               in h.log()]
    print("the failover of %s was given up on: %s" % (name, ", ".join(aborted) or "no host"))
    # Left as a user's power-off leaves it: no longer protected.
    unprotected = ("Scheduling unprotect request for vm %s" % path,
                   "Vm %s localhost: local power state=poweredOff; assuming user power off" % path)
    expect(any(line in h.log() for h in cluster.hosts for line in unprotected),
           "no host asked for %s to be unprotected" % name)
    settle(cluster, master)


def unclean_restart_bound(cluster):
    """Longest from an unclean stop of a protected VM on a live host until it
    runs again: the global policy's watch of an unclean power-off, a
    placement round, and a failover's slack for the execution on a loaded
    machine and a poll that comes late."""
    return (cluster.timings["policy.uncleanPowerOffMonitorPeriod"] +
            cluster.timings["placementReevaluationPeriod"] + FAILOVER_SLACK)


def runs_again(cluster, invariant, names, since, where=None, extra=0):
    """Waits until each VM of names runs on exactly one host (one of where,
    when given) within unclean_restart_bound (and extra seconds), with at
    most one master and no VM on two hosts at every poll. Returns ({name:
    (host, seconds from since to the first poll that found it running)},
    None), or (that for those that ran, what did not) once the bound is
    out."""
    seen = {}

    def done():
        masters = cluster.masters()
        expect(len(masters) <= 1, "masters: %s" % ", ".join(h.id for h in masters))
        for name in names:
            hosts = invariant.hosts_of(name)
            if name not in seen and len(hosts) == 1 and (where is None or hosts[0] in where):
                seen[name] = (hosts[0], time.monotonic() - since)
        return len(seen) == len(names)
    bound = unclean_restart_bound(cluster) + extra
    if invariant.wait(done, bound):
        return seen, None
    return seen, "in %d s not every one of %s ran again once%s: %s" % (
        bound, ", ".join(names), " on " + "/".join(where) if where else "",
        invariant.describe())


def logged(log, text):
    """The first line of log holding text, from its time stamp's clock time
    and from text on; None when none holds it."""
    line = next((l for l in log.splitlines() if text in l), None)
    return None if line is None else "%s %s" % (line[11:23], line[line.index(text):])


def unclean_stop(cluster, host, marks, master, path, masked=False):
    """The steps the logs since marks (host id -> mark) show of the unclean
    stop of the protected VM at path on host, whose agent runs, as host's
    agent and master took it. Fails when host took it for clean or for a
    user's power-off, when the master took it for a user's, or when the
    master (when it is not host) did not take it for uncleanly powered off,
    or did not watch it, or no failover restarted it, or one read a
    power-off file for it: an unclean stop has none to read. masked: the
    VM's storage is lost, and host must take the stop for unclean for that
    (else it must not need to: the stop's own flag says unclean)."""
    logs = {h.id: h.since(marks[h.id]) for h in cluster.hosts}
    local = logs[host.id]
    for wrong in ("Treating power off as clean for vm %s" % path,
                  "Vm %s localhost: local power state=powered off; assuming user power off"
                  % path):
        line = logged(local, wrong)
        expect(line is None, "%s took the stop for a clean one: %s" % (host.id, line))
    line = logged(logs[master.id], "Requesting unprotect for vm %s powered off by user" % path)
    expect(line is None, "%s took the stop for a user's: %s" % (master.id, line))
    steps = []

    def step(who, text, required=None):
        line = logged(logs[who.id], text)
        expect(line is not None or not required, required)
        if line is not None:
            # In the order logged: by time, then by place in the host's log.
            steps.append(((line[:12], who.id, logs[who.id].find(text)),
                          "%s %s" % (who.id, line)))
    step(host, "Vm %s curPwrState=powered on curPowerOnCount=1 newPwrState=powered off "
         "clnPwrOff=0" % path, "%s never saw %s stop uncleanly" % (host.id, path))
    mask = "Treating power off as unclean for inaccessible vm %s" % path
    if masked:
        step(host, mask, "%s never took the stop of %s for unclean for its lost storage"
             % (host.id, path))
    else:
        line = logged(local, mask)
        expect(line is None, "%s took the stop for unclean only for lost storage: %s"
               % (host.id, line))
    step(host, "Vm %s localhost: local power state=powered off" % path)
    if host is not master:
        step(master, "Vm %s uncleanly powered off" % path,
             "%s never took %s for uncleanly powered off" % (master.id, path))
    step(master, "VM ID %s: Transitioned to 'MonitorPower' state" % path,
         "%s never watched the power of %s" % (master.id, path))
    step(master, "SPE recommendation for VM %s is host" % path)
    failover = [h for h in cluster.hosts if "Failing over vm %s " % path in logs[h.id]]
    expect(failover, "no host failed %s over" % path)
    for who in failover:
        step(who, "Failing over vm %s " % path)
        for wrong in ("Checking power off file for %s" % path,
                      "Aborting failover. vm %s cleanly powered off" % path):
            line = logged(logs[who.id], wrong)
            expect(line is None, "the failover on %s took the stop for a clean one: %s"
                   % (who.id, line))
        step(who, "Placement completed for %s" % path)
    return [text for _, text in sorted(steps)]


def vm_killed(cluster, on_master=False):
    """The process of a protected VM dies on a slave's host (or, on_master,
    on the master's own host): its lumdsim's TerminateVM, called over SOAP
    through the host's API. The agent there runs on and no other host or
    agent fails. That stop is unclean, so no user's power-off: the host's
    agent takes it for unclean, the master takes the VM for uncleanly
    powered off (on its own host: from its own agent's report), watches it
    for the unclean power-off's period and places it, and its failover
    reads no power-off file. It runs again on exactly one host within that
    period, a placement round and a failover's slack, with no VM on two
    hosts and at most one master at every poll; every protected VM once at
    the end; one master, the same."""
    master, vms, invariant = protected(cluster)
    host = master if on_master else slave_of(cluster, master)
    names = vms_of(invariant, host)
    expect(names, "%s runs no protected VM" % host.id)
    name, path = names[0], vms[names[0]]
    # Protected on the master, not only pushed: its datastore locked, the VM
    # on its protected list (a stop before that is of an unprotected VM).
    holds_protection(cluster, master, vms)
    expect(harness.wait_for(lambda: "Vm %s added to protected list" % path in master.log(), 30),
           "%s never put %s on its protected list" % (master.id, name))
    marks = {h.id: h.mark() for h in cluster.hosts}
    moid = host.lumd_vm(name)["id"]
    host.lumd_soap("TerminateVM", "VirtualMachine", moid)
    # The call returns once the VM is off.
    killed = time.monotonic()
    state = host.lumd_vm(name)
    expect(state["powerState"] == "poweredOff" and state["cleanPowerOff"] is False,
           "%s is not uncleanly off on %s after TerminateVM: %r" % (name, host.id, state))
    seen, late = runs_again(cluster, invariant, [name], killed)
    # A wrong path first: it says why the VM did not run again.
    try:
        steps = unclean_stop(cluster, host, marks, master, path)
    except Failed as failure:
        raise Failed("%s%s" % (failure, "; " + late if late else ""))
    expect(late is None, late)
    print("%s, killed on %s, ran again on %s %.1f s after the kill, through:\n  %s"
          % (name, host.id, seen[name][0], seen[name][1], "\n  ".join(steps)))
    at_end(invariant)
    settle(cluster, master)


def master_vm_killed(cluster):
    """vm_killed, with the VM on the master's own host."""
    vm_killed(cluster, on_master=True)


# An agent's power-off or terminate of a VM, as it issues the call.
STOPPING = "Adding %s to powering off set"


def terminate_held_over_restart(cluster, on_master=False, storage_back=True):
    """A slave's host (or, on_master, the master's own) loses a datastore
    (all paths down, timed out), and its lumdsim holds every TerminateVM
    call unanswered, as a hung host service does: once the master reserved
    room for them elsewhere, the agent's terminates of its VMs there are
    held, the VMs run on. The datastore comes back (storage_back) and the
    agent sees it and its VMs there accessible, with its terminates still
    held; then the agent crashes (SIGKILL) and starts again. Once the new
    process has seen those VMs running and found no power-off file of
    theirs (so it takes a power-off for none of its own) and, on_master,
    the master elected since (the restarted agent or another) protects
    them, the held terminates are carried out. Each stop is unclean, by
    its own flag (the agent needs no lost storage to take it so): the agent
    takes it for unclean, the master for uncleanly powered off, and each VM
    runs again on exactly one host within the unclean power-off's watch, a
    placement round and a failover's slack (a master elected meanwhile, whose
    failover of a VM on a datastore it locked less than a threshold ago
    waits its watch of a new lock first, that watch more); no VM on two
    hosts and at most one master at every poll; every protected VM once at
    the end. Without storage_back the datastore comes back while the agent
    is down and is lost again at once, its all-paths-down not yet timed
    out, and so when the terminates are carried out: the agent takes each
    stop for unclean for its lost storage, and the VM runs again on a host
    that reaches the datastore.

    The new process never has a terminate of its own to make before the
    held ones land: either the datastore is back or its loss has not timed
    out, which no host in the cluster makes happen by itself."""
    master, vms, invariant = protected(
        cluster, vm_component_protection="restartAggressive", apd_terminate_delay=1)
    victim = master if on_master else slave_of(cluster, master)
    names = [n for n in vms_of(invariant, victim) if "/shared-2/" in vms[n]]
    expect(names, "%s runs no VM on shared-2" % victim.id)
    paths = [vms[n] for n in names]
    datastore = os.path.dirname(os.path.dirname(paths[0]))
    holds_protection(cluster, master, vms)
    expect(harness.wait_for(lambda: all(
        "Adding DS datastore-shared-2 for VM %s" % p in victim.log() for p in paths), 30),
        "%s never watched the datastores of %s" % (victim.id, ", ".join(names)))
    victim.lumd_do("/fault", {"method": "TerminateVM", "mode": "hang", "times": 0})
    mark = victim.mark()
    victim.lumd_do("/datastore/access", {"name": "shared-2", "accessible": False,
                                         "reason": "AllPathsDown_Timeout"})
    # The master gathers reservation requests for a fixed 30 s first.
    expect(invariant.wait(lambda: victim.lumd_state()["held"] == len(names),
                          failover_bound(cluster) + 30),
           "the terminates of %s were not held on %s: %d held" % (
               ", ".join(names), victim.id, victim.lumd_state()["held"]))
    former = victim.since(mark)
    for path in paths:
        expect(STOPPING % path in former, "%s never terminated %s" % (victim.id, path))
    expect(all(invariant.hosts_of(n) == [victim.id] for n in names),
           "the held terminates did not leave %s running on %s: %s"
           % (", ".join(names), victim.id, invariant.describe()))
    if storage_back:
        victim.lumd_do("/datastore/access", {"name": "shared-2", "accessible": True})
        # The inventory then has the datastore and the VMs there accessible;
        # a terminate already out stays out (lumdsim holds it).
        accessible = re.compile(r"Datastore \(%s\) is accessible to __localhost__\." %
                                re.escape(datastore))
        connected = [re.compile(r"vm %s from __localhost__ changed inventory .*"
                                r"cnxState=connected" % re.escape(p)) for p in paths]
        expect(invariant.wait(lambda: all(r.search(victim.since(mark))
                                          for r in [accessible] + connected), 30),
               "the agent of %s never saw shared-2 and %s accessible again"
               % (victim.id, ", ".join(names)))
        expect(victim.lumd_state()["held"] == len(names),
               "the terminates of %s on %s were not held once shared-2 was back: %d held"
               % (", ".join(names), victim.id, victim.lumd_state()["held"]))
    victim.crash()
    crashed = {h.id: h.mark() for h in cluster.hosts}
    if not storage_back:
        # Its paths come back and go down again: a loss that has not timed
        # out, which the new process may not terminate a VM for.
        victim.lumd_do("/datastore/access", {"name": "shared-2", "accessible": True})
        victim.lumd_do("/datastore/access", {"name": "shared-2", "accessible": False,
                                             "reason": "AllPathsDown_Start"})
    restart = victim.mark()
    victim.start()
    # Its check of a VM first seen running is asked again every 10 s until
    # the datastores are known; meanwhile a power-off counts as its own.
    checked = ["Checking for a power off file of vm %s, first seen powered on" % p
               for p in paths] + \
        ["Power off file %s/.NimbaraHA-poweroff not found" % os.path.dirname(p) for p in paths]
    # And it sees each VM as its storage is: whether a stop is masked hangs
    # on that.
    sighted = [re.compile(r"vm %s from __localhost__ changed inventory .*cnxState=%s" % (
        re.escape(p), "connected" if storage_back else "inaccessible")) for p in paths]

    def found():
        log = victim.since(restart)
        return all(c in log for c in checked) and all(r.search(log) for r in sighted)
    expect(invariant.wait(found, election_bound(cluster.timings) + 60),
           "the restarted agent of %s never saw %s running, %s, and found no power-off "
           "file: %s" % (victim.id, ", ".join(names),
                         "accessible" if storage_back else "inaccessible",
                         [c for c in checked if c not in victim.since(restart)]))
    master = invariant.wait(cluster.settled, election_bound(cluster.timings))
    expect(master is not None, "no single master after %s restarted: %s"
           % (victim.id, cluster.describe()))
    if on_master:
        # The master elected since, the restarted agent again or another,
        # protects the VMs once it locked their datastore and read its
        # protected list there: a stop before that is of an unprotected VM.
        protecting = ["Lock state change to 1 for datastore " + datastore] + \
            ["Vm %s added to protected list" % p for p in paths]
        expect(invariant.wait(lambda: all(t in master.since(crashed[master.id])
                                          for t in protecting), 30),
               "the master %s elected after the crash of %s never protected %s"
               % (master.id, victim.id, ", ".join(names)))
    expect(victim.lumd_state()["held"] == len(names) and not any(
        STOPPING % p in victim.since(restart) for p in paths),
        "the restarted agent of %s terminated %s itself" % (victim.id, ", ".join(names)))
    # Nor is one on its way: the new process watches none of them for a
    # loss that timed out.
    log, timed_out = victim.since(restart), "Request monitoring for VM %s with state 4."
    line = next(filter(None, (logged(log, timed_out % p) for p in paths)), None)
    expect(line is None, "the restarted agent of %s is to terminate a VM itself: %s"
           % (victim.id, line))
    marks = {h.id: h.mark() for h in cluster.hosts}
    # The held calls are carried out before the control answers.
    victim.lumd_do("/fault/clear", {"method": "TerminateVM"})
    released = time.monotonic()
    for name in names:
        state = victim.lumd_vm(name)
        expect(state["powerState"] == "poweredOff" and state["cleanPowerOff"] is False,
               "the held terminate left %s on %s not uncleanly off: %r" % (name, victim.id,
                                                                          state))
    # A master elected meanwhile locked the datastores less than its
    # threshold ago: its failover watches a VM there that long first.
    seen, late = runs_again(cluster, invariant, names, released,
                            None if storage_back else
                            [h.id for h in cluster.hosts if h is not victim],
                            harness.ACQUIRED_MONITOR_PERIOD if on_master else 0)
    try:
        steps = {n: unclean_stop(cluster, victim, marks, master, vms[n],
                                 masked=not storage_back) for n in names}
        for path in paths:
            line = logged(victim.since(marks[victim.id]),
                          "Power off of vm %s taken for this agent's" % path)
            expect(line is None, "%s took the stop for its own: %s" % (victim.id, line))
    except Failed as failure:
        raise Failed("%s%s" % (failure, "; " + late if late else ""))
    expect(late is None, late)
    for name in names:
        print("%s, its terminate held on %s over the agent's restart, ran again on %s %.1f s "
              "after the terminate was carried out%s, through:\n  %s"
              % (name, victim.id, seen[name][0], seen[name][1],
                 "" if storage_back else ", its storage lost again",
                 "\n  ".join(steps[name])))
    at_end(invariant)
    settle(cluster, master)


def master_terminate_held_over_restart(cluster):
    """terminate_held_over_restart on the master's own host."""
    terminate_held_over_restart(cluster, on_master=True)


def terminate_held_storage_lost(cluster):
    """terminate_held_over_restart with the datastore lost again (all paths
    down, not timed out) when the held terminates are carried out."""
    terminate_held_over_restart(cluster, storage_back=False)


def holds_protection(cluster, master, vms):
    """Waits until master has locked every datastore of vms: its protection
    is then on the datastores' protected-list files, where a new master
    finds it. Until then only the management server, which pushes it again,
    has it."""
    paths = {path.rsplit("/", 2)[0] for path in vms.values()}
    expect(harness.wait_for(lambda: all("Lock state change to 1 for datastore " + p
                                        in master.log() for p in paths), 30),
           "%s never locked the datastores of its protected VMs" % master.id)


def master_host_killed(cluster):
    """The master's host dies (silent first, then its processes killed).
    One master: another host; every protected VM once: the new master
    restarts the dead one's VMs."""
    master, vms, invariant = protected(cluster)
    holds_protection(cluster, master, vms)
    names = vms_of(invariant, master)
    master.die()
    new = invariant.wait(cluster.settled, election_bound(cluster.timings))
    expect(new is not None and new is not master,
           "no new master after the master's host died: " + cluster.describe())
    restarted(cluster, invariant, names, master)
    at_end(invariant)


def master_stalled(cluster):
    """The master's agent is stopped (SIGSTOP: paused by the OS, a debugger
    or swapping) past the host and election time-outs while its host, its
    lumdsim and its VMs run on, then goes on (SIGCONT) with its stale view
    and every timer due at once. One master: the others elect one of
    themselves meanwhile, and once the stalled one wakes one master stands
    at every poll of a settling period; every protected VM once at every
    poll: no host died, so none is started elsewhere (nor tried against the
    file locks its lumdsim still holds) and none moves after the wake."""
    master, vms, invariant = protected(cluster)
    holds_protection(cluster, master, vms)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    others = [h for h in cluster.hosts if h is not master]
    pid = master.agent.pid

    def unmoved():
        moved = [n for n in placed if invariant.hosts_of(n) != placed[n]]
        expect(not moved, "%s moved from where it ran before the stall: %s" % (", ".join(moved),
                                                             invariant.describe()))
        return True
    os.kill(pid, signal.SIGSTOP)
    try:
        new = invariant.wait(lambda: unmoved() and settled_among(cluster, others),
                             election_bound(cluster.timings))
        expect(new is not None, "the hosts the stalled master left elected none of "
               "themselves: " + cluster.describe())
        # Past the host time-out and the ICMP wait that follows it: the new
        # master finds the host answering and leaves its VMs be.
        stayed(invariant, placed, seconds=cluster.timings["hostTimeout"] +
               cluster.timings["icmpPingTimeout"] + 5)
    finally:
        os.kill(pid, signal.SIGCONT)
    expect(invariant.wait(lambda: unmoved() and cluster.settled() is not None,
                          2 * election_bound(cluster.timings)),
           "no single master after the stalled master went on: " + cluster.describe())
    settled_after_stall(cluster, invariant, placed)


# Seconds of polls after a stalled master went on, each one checked.
STALL_SETTLE = 20


def settled_after_stall(cluster, invariant, placed):
    """Once a stalled master went on and one master stands: one master and
    every protected VM once at every poll of STALL_SETTLE seconds, each VM
    still where placed put it, and one master at the end."""
    polls = invariant.polls

    def settling():
        expect(len(cluster.masters()) == 1,
               "not one master after the stall: " + cluster.describe())
        expect(invariant.once_each(), "not every protected VM runs once after the stall: "
               + invariant.describe())
        return invariant.polls >= polls + int(STALL_SETTLE / invariant.interval)
    expect(invariant.wait(settling, STALL_SETTLE + 20),
           "the settling period after the stall did not end: " + invariant.describe())
    stayed(invariant, placed)
    expect(cluster.settled() is not None, "no single master at the end: " + cluster.describe())
    at_end(invariant)


def master_stalled_after_death(cluster):
    """A slave's host dies and the master's agent is stopped (SIGSTOP) just
    as it declares the host dead, while the others elect a master of
    themselves, then goes on: the restart commands it writes then go out on
    connections its slaves have left. The master's host time-out is longer
    than the stall, so it wakes still counting its slaves live, and their
    leaving is kept from it (their packets dropped) until it has written a
    restart to one of them, as a woken process may well write before it
    reads: that command is lost with no error, and only the master's record
    of it, sent again once the slave is back, starts the VM. One master
    once it wakes (the stalled one, the better host); every protected VM
    once at every poll: the dead host's VMs each run once elsewhere within
    a failover's bound, far under the execution time-out that a lost
    command waits for, and no other VM moves."""
    master = cluster.hosts[-1]
    master.write_config(dict(cluster.timings, hostTimeout=STALLED_MASTER_HOST_TIMEOUT),
                        goodness=100)
    master, vms, invariant = protected(cluster)
    expect(master is cluster.hosts[-1], "%s is master, %s expected"
           % (master.id, cluster.hosts[-1].id))
    holds_protection(cluster, master, vms)
    # Two VMs or more: one at least is placed on a slave, not all on the
    # master itself.
    victim = max((h for h in cluster.hosts if h is not master),
                 key=lambda h: len(vms_of(invariant, h)))
    names = vms_of(invariant, victim)
    expect(len(names) >= 2, "no slave runs two VMs: " + invariant.describe())
    others = [h for h in cluster.hosts if h is not master and h is not victim]
    placed = {n: invariant.hosts_of(n) for n in invariant.vms if n not in names}
    pid = master.agent.pid
    mark = master.mark()
    victim.die()
    expect(invariant.wait(lambda: declared_dead(master.since(mark), victim.id),
                          STALLED_MASTER_HOST_TIMEOUT + election_bound(cluster.timings),
                          step=0.02),
           "the master never declared %s dead" % victim.id)
    os.kill(pid, signal.SIGSTOP)
    separated = False
    try:
        master.separate(others)
        separated = True
        new = invariant.wait(lambda: settled_among(cluster, others),
                             election_bound(cluster.timings))
        expect(new is not None, "the hosts the stalled master left elected none of "
               "themselves: " + cluster.describe())
        expect(all(unsent(master, h) is not None for h in others),
               "the stalled master's connections to %s are gone before it woke"
               % ", ".join(h.id for h in others))
        before = {h.id: unsent(master, h) for h in others}
        woke = master.mark()
        os.kill(pid, signal.SIGCONT)
        # Its placement's line for a slave comes just before the write; the
        # bytes waiting on that slave's connection show the write made.
        paths = [vms[n] for n in names]
        target = invariant.wait(
            lambda: restart_sent(master, master.since(woke), paths, others, before),
            election_bound(cluster.timings))
        expect(target is not None, "the woken master wrote no restart to a slave it still "
               "counted live: " + master.since(woke)[-3000:])
        # The connection is still up for it: it kept counting that slave live.
        expect("Dead connection for slave @ %s" % target.id not in master.since(woke),
               "%s saw the connection of %s end before writing to it" % (master.id, target.id))
    finally:
        os.kill(pid, signal.SIGCONT)
        if separated:
            master.join()
    restarted(cluster, invariant, names, victim, extra=STALLED_DEATH["executionRetryDelay"] +
              STALLED_DEATH["placementReevaluationPeriod"] +
              STALLED_DEATH["policy.unknownStateMonitorPeriod"])
    expect(invariant.wait(lambda: cluster.settled() is master,
                          2 * election_bound(cluster.timings)),
           "%s is not the one master after it went on: %s" % (master.id, cluster.describe()))
    stayed(invariant, placed)
    at_end(invariant)


def master_stalled_readmitting(cluster):
    """A slave's agent is stopped (SIGSTOP) until the master takes it for
    unreachable, then goes on; the master admits it again, marking its VMs
    unknown until it reports them, and is itself stopped (SIGSTOP) right
    after that admission, before the report is applied (its confirm, which
    the report answers, is held back until it is stopped), for longer than
    its watch of unknown VMs and its host time-out together; then it goes
    on. One master once it wakes; every protected VM once at every poll:
    the master's own stall is no silence of its slaves, so it restarts none
    of the slave's running VMs (nor tries, against their file locks), and
    no VM moves."""
    master, vms, invariant = protected(cluster)
    holds_protection(cluster, master, vms)
    victim = max((h for h in cluster.hosts if h is not master),
                 key=lambda h: len(vms_of(invariant, h)))
    expect(vms_of(invariant, victim), "no slave runs a VM: " + invariant.describe())
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    mark = master.mark()
    os.kill(victim.agent.pid, signal.SIGSTOP)
    try:
        expect(invariant.wait(lambda: "Timeout for slave @ %s" % victim.id in master.since(mark),
                              election_bound(cluster.timings)),
               "%s never timed %s out" % (master.id, victim.id))
        # Its connection closed: it comes back with a hello of its own.
        invariant.wait(lambda: False, 1)
        victim.hold_messages(master, AGENT_PORT)
        mark = master.mark()
    finally:
        os.kill(victim.agent.pid, signal.SIGCONT)
    stopped = False
    try:
        expect(invariant.wait(lambda: "Adding slave @ %s" % victim.id in master.since(mark),
                              election_bound(cluster.timings), step=0.02),
               "%s did not admit %s again" % (master.id, victim.id))
        os.kill(master.agent.pid, signal.SIGSTOP)
        stopped = True
        admitted = master.since(mark).split("Adding slave @ %s" % victim.id)[-1]
        expect("Host %s has " % victim.id not in admitted,
               "%s had the report of %s before it was stopped" % (master.id, victim.id))
        victim.release_messages()
        invariant.wait(lambda: False, READMIT_STALL)
    finally:
        victim.release_messages()
        if stopped:
            os.kill(master.agent.pid, signal.SIGCONT)
    expect(invariant.wait(lambda: cluster.settled() is not None,
                          2 * election_bound(cluster.timings)),
           "no single master after the stalled master went on: " + cluster.describe())
    settled_after_stall(cluster, invariant, placed)


# Seconds the master is stopped: past its 2 s watch of unknown VMs and its
# 3 s host time-out together.
READMIT_STALL = 10


def unsent(host, peer):
    """Bytes host's agent has written and peer not acknowledged on their
    agent connection (TCP, from host's agent port), or None when there is
    none."""
    listed = subprocess.run(["ip", "netns", "exec", host.netns, "ss", "-tnH", "state",
                             "all", "dst", peer.address, "sport", "= :%d" % AGENT_PORT],
                            capture_output=True, timeout=30).stdout.decode()
    queued = [int(line.split()[2]) for line in listed.splitlines()
              if len(line.split()) >= 5 and line.split()[0] != "LISTEN"]
    return max(queued) if queued else None


def restart_sent(master, log, paths, slaves, before):
    """The slave of slaves that master's log places one of the VMs of paths
    on, once more than a heartbeat has joined what waited unacknowledged on
    its connection (before: host id -> bytes); else None."""
    for host in slaves:
        if any("Place %s on %s (cmd ID" % (p, host.id) in log for p in paths) and \
                (unsent(master, host) or 0) > before[host.id] + UNSENT_COMMAND:
            return host
    return None


# A stall of an election's length stays within the master's host time-out,
# while its slaves time it out at the usual one.
STALLED_MASTER_HOST_TIMEOUT = 30
# More than a heartbeat's bytes on the agent connection (37): a restart
# command for one VM takes about a hundred.
UNSENT_COMMAND = 64
# A restart command that fails to go out (its connection seen ended first)
# has its VMs retried after the retry delay, 120 s by default: short here, so
# that such a retry stays within the scenario's bound, while a command lost
# unseen waits for the execution time-out (480 s).
# A dead host's VMs are watched for a while before they are placed: long
# enough here that the stop lands before that, however long a poll of the
# invariant takes on a loaded machine (two seconds let the master place them
# and write to its slaves, still connected, before the stop).
STALLED_DEATH = dict(harness.FAST, executionRetryDelay=10,
                     **{"policy.unknownStateMonitorPeriod": 10})


def has_configuration(host):
    """Waits until host has fetched the master's cluster configuration and
    VM metadata: a host cut off before that has no isolation response of
    its own to apply."""
    expect(harness.wait_for(lambda: all(host.holds(name)
                                        for name in ("clusterconfig", "vmmetadata")), 30),
           "%s never fetched the cluster configuration" % host.id)


def host_isolated(cluster):
    """A slave loses its link (its isolation address too) while it
    heartbeats on storage, then gets it back. Every protected VM once: its
    VMs are powered off there and restarted elsewhere, never running twice,
    and nothing moves back once its link is back; one master throughout
    the return."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="powerOff")
    victim = slave_of(cluster, master)
    has_configuration(victim)
    isolated_fails_over(cluster, invariant, victim)


def isolated_fails_over(cluster, invariant, victim):
    """victim loses its link while it heartbeats on storage: its VMs are
    restarted elsewhere once; its link comes back and nothing moves."""
    # The isolated host responds only after the isolation policy's delay
    # and a lock lease in which the master is seen holding the datastores;
    # a restart tried before that meets its file locks and waits one retry,
    # and the retry can queue behind a placement round of the other VMs.
    lease = ISOLATED["lockLeaseTimeoutUS"] / 1e6
    def cut():
        victim.cut()
        heartbeating(cluster, [victim])
    placed = fails_over(cluster, invariant, victim, cut,
                        ISOLATION_POLICY_DELAY + 2 * lease +
                        ISOLATED["executionRetryInitialExpBackoff"] + PLACEMENT_ROUND)
    comes_back(cluster, invariant, victim, placed, victim.restore, 2 * failover_bound(cluster))


def settled_among(cluster, hosts):
    """The master when exactly one of hosts is master and every other one
    its slave, else None."""
    masters = [h for h in hosts if h.running() and h.state() == "Master"]
    if len(masters) != 1:
        return None
    return masters[0] if all(h.state() == "Slave" and h.master() == masters[0].id
                             for h in hosts if h is not masters[0] and h.running()) else None


def elected_without(cluster, invariant, gone):
    """The one master the hosts but gone elect among themselves."""
    others = [h for h in cluster.hosts if h is not gone]
    master = invariant.wait(lambda: settled_among(cluster, others), election_bound(cluster.timings))
    expect(master is not None, "the hosts %s left elected none of themselves: %s"
           % (gone.id, cluster.describe()))
    return master


def master_cut(cluster):
    """The master loses its link (its isolation address too) while it
    heartbeats on storage and its VMs have no isolation response, then gets
    it back. One master: the others elect one of themselves meanwhile, and
    after the return one master stands; every protected VM once: the cut
    master's VMs keep running there, none is started elsewhere (not even
    tried against its file locks), and nothing moves after the return."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="none")
    holds_protection(cluster, master, vms)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    master.cut()
    new = elected_without(cluster, invariant, master)
    heartbeating(cluster, [master])
    # The new master learns of the cut one's VMs from its storage
    # heartbeat and leaves them be.
    expect(harness.wait_for(lambda: storage_alive(new.log(), master),
                            election_bound(cluster.timings)),
           "%s never saw %s heartbeat on storage" % (new.id, master.id))
    stayed(invariant, placed, seconds=cluster.timings["hostTimeout"] + 10)
    comes_back(cluster, invariant, master, placed, master.restore, 2 * failover_bound(cluster))
    at_end(invariant)


def master_isolated(cluster):
    """The master loses its link (its isolation address too) while it
    heartbeats on storage, its VMs powered off on isolation, then gets it
    back. One master: another host meanwhile, one after the return; every
    protected VM once: the isolated master's VMs are powered off there and
    restarted elsewhere, never running twice, and nothing moves back."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="powerOff")
    holds_protection(cluster, master, vms)
    isolated_fails_over(cluster, invariant, master)
    at_end(invariant)


def failover_after_master_change(cluster):
    """The master's host dies (silent first); once another host is master
    and holds the protection, a slave's host dies too. One master: the new
    one, kept; every protected VM once: the VMs of both dead hosts restart
    once on the survivors."""
    master, vms, invariant = protected(cluster)
    holds_protection(cluster, master, vms)
    first = fails_over(cluster, invariant, master, master.die)
    new = invariant.wait(cluster.settled, election_bound(cluster.timings))
    expect(new is not None and new is not master,
           "no new master after the master's host died: " + cluster.describe())
    holds_protection(cluster, new, vms)
    victim = next(h for h in cluster.hosts if h.running() and h is not new)
    expect(vms_of(invariant, victim), "%s runs no VM: %s" % (victim.id, first))
    fails_over(cluster, invariant, victim, victim.die)
    at_end(invariant)
    settle(cluster, new)


def master_cut_returns(cluster):
    """The master's only link goes down past the time-outs: the isolated
    ex-master lets its datastore locks go, another host becomes master and
    takes them, and the ex-master applies its isolation response, so its
    VMs run again elsewhere. Its link comes back and it rejoins as a slave.
    Then a slave dies (link first, then its processes): the new master holds
    the protection and restarts its VMs within the usual bound. Both
    promises are checked at every poll: every protected VM on exactly one
    host throughout, and one master once each fault has settled."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="powerOff")
    holds_protection(cluster, master, vms)
    others = [h for h in cluster.hosts if h is not master]
    lease = ISOLATED["lockLeaseTimeoutUS"] / 1e6
    placed = fails_over(cluster, invariant, master, master.cut,
                        ISOLATION_POLICY_DELAY + 2 * lease +
                        ISOLATED["executionRetryInitialExpBackoff"] + PLACEMENT_ROUND)
    new = next((h for h in others if h.state() == "Master"), None)
    expect(new is not None, "no other host became master: " + cluster.describe())
    holds_protection(cluster, new, vms)
    comes_back(cluster, invariant, master, placed, master.restore, 2 * failover_bound(cluster))
    expect(cluster.settled() is new, "%s is not the master after %s rejoined: %s"
           % (new.id, master.id, cluster.describe()))
    victim = next(h for h in cluster.hosts if h is not new and vms_of(invariant, h))

    def dies():
        victim.cut()
        victim.die()
    fails_over(cluster, invariant, victim, dies)
    expect(invariant.wait(lambda: cluster.settled() is new, failover_bound(cluster)),
           "not one master after %s died: %s" % (victim.id, cluster.describe()))
    at_end(invariant)


def stayed(invariant, placed, seconds=10):
    """For seconds of polls no VM moves from where placed has it."""
    polls = invariant.polls
    moved = invariant.wait(lambda: next((n for n in placed
                                         if invariant.hosts_of(n) != placed[n]), None) or
                           (invariant.polls >= polls + int(seconds / invariant.interval) and
                            "none"), seconds + 20)
    expect(moved == "none", "%s moved: %s" % (moved, invariant.describe()))


def datastore_inaccessible(cluster):
    """A slave loses a datastore (all paths down, timed out). Every
    protected VM once: once their capacity is reserved elsewhere its VMs
    there are terminated and restarted on a host that still reaches it."""
    master, vms, invariant = protected(
        cluster, vm_component_protection="restartAggressive", apd_terminate_delay=1)
    victim = slave_of(cluster, master)
    names = [n for n in vms_of(invariant, victim) if "/shared-2/" in vms[n]]
    expect(names, "%s runs no VM on shared-2" % victim.id)
    # The configuration and the protection list reach a slave after the
    # master: its component protection watches the VMs' datastores once
    # they are protected there.
    expect(harness.wait_for(lambda: all(
        "Adding DS datastore-shared-2 for VM %s" % vms[n] in victim.log() for n in names), 30),
        "%s never watched the datastores of %s" % (victim.id, ", ".join(names)))
    victim.lumd_do("/datastore/access", {"name": "shared-2", "accessible": False,
                                         "reason": "AllPathsDown_Timeout"})
    # The master gathers reservation requests for a fixed 30 s first.
    restarted(cluster, invariant, names, victim, extra=30)
    at_end(invariant)


def proxy_partitioned(cluster):
    """The master loses a datastore for a while and holds its lock through a
    slave, then that slave alone is partitioned from the others (both sides
    still heartbeating on storage). One master once the partition heals;
    every protected VM once: the master lets go of the lock the slave held
    for it and takes it again, so the partitioned slave, master of its own
    side, never holds that datastore's protection and starts none of its
    VMs (nor tries, against their file locks), and nothing moves."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="none")
    holds_protection(cluster, master, vms)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    path = cluster.datastore("shared-2")
    mark = master.mark()
    master.lumd_do("/datastore/access", {"name": "shared-2", "accessible": False})
    chosen = re.compile(r"AcquireViaSlave: Selected slave (\S+)")
    proxied = harness.wait_for(lambda: chosen.findall(master.since(mark)) and
                               ("Lock state change to 1 for datastore " + path)
                               in master.since(mark), 60)
    master.lumd_do("/datastore/access", {"name": "shared-2", "accessible": True})
    expect(proxied, "%s never held %s through a slave" % (master.id, path))
    proxy = next(h for h in cluster.hosts if h.id == chosen.findall(master.since(mark))[-1])
    print("%s holds %s through %s" % (master.id, path, proxy.id))
    rest = [h for h in cluster.hosts if h is not proxy]
    proxy.separate(rest)
    for host in rest:
        host.separate([proxy])
    # The slave becomes master of its own side and the storage check runs
    # its course there.
    expect(invariant.wait(lambda: proxy.state() == "Master", election_bound(cluster.timings)),
           "%s did not become master of its side: %s" % (proxy.id, cluster.describe()))
    stayed(invariant, placed, seconds=cluster.timings["datastoreHeartbeatCheckCompletionTime"]
           + cluster.timings["hostTimeout"] + 10)
    for host in cluster.hosts:
        host.join()
    expect(invariant.wait(lambda: cluster.settled() is not None, 2 * failover_bound(cluster)),
           "no single master after the partition: " + cluster.describe())
    stayed(invariant, placed)
    at_end(invariant)


def proxied_master_partitioned(cluster):
    """The best host's agent crashes and comes back as a slave of the
    master the others elected. That master's agent is then stopped
    (SIGSTOP) while it holds the datastores' locks: the best host, master
    again, finds them taken, an I/O error of its own mount, and once the
    stopped one goes on and lets them go it takes them through a slave.
    Then it is partitioned from all the others (all heartbeating on
    storage). With no slave left to read through, it reads the heartbeats
    through its own mount again: it sees the others' heartbeats go on and
    declares none dead. Every protected VM once: none is started (nor
    tried against its file lock) on either side, nothing moves; one master
    once the partition heals."""
    best, vms, invariant = protected(cluster, heartbeat=True, isolation_response="none")
    holds_protection(cluster, best, vms)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    best.crash()
    first = elected_without(cluster, invariant, best)
    best.start()
    expect(invariant.wait(lambda: cluster.settled() is first, election_bound(cluster.timings)),
           "%s did not join %s: %s" % (best.id, first.id, cluster.describe()))
    holds_protection(cluster, first, vms)
    mark = best.mark()
    pid = first.agent.pid
    os.kill(pid, signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        new = invariant.wait(lambda: settled_among(cluster, [h for h in cluster.hosts
                                                             if h is not first]),
                             election_bound(cluster.timings))
        expect(new is best, "%s is not master while %s is stopped: %s"
               % (best.id, first.id, cluster.describe()))
        # The heartbeat datastore's lock itself must be the one found taken
        # on its own mount, and the datastore then counted as locked
        # elsewhere; the stopped master holds the lock throughout. The
        # agent's order is its own: an I/O error of that datastore may hold
        # its first try back for the retry time of an I/O error, and that
        # try may go through a slave; the try after it, a retry later, goes
        # to the mount whose error is the older, its own. Whether the
        # heartbeat reads then go through a slave is the agent's timing too:
        # a read of its own mount that ends after the lock's error clears
        # that error, and the reads stay there.
        busy = "IO error at %s; path: %s (err: 16)" % (best.id, cluster.datastore("shared-1"))
        taken = "Lock state change to 2 for datastore %s" % cluster.datastore("shared-1")

        def found_taken():
            log = best.since(mark)
            return busy in log and taken in log[log.index(busy):]
        # What it did with that datastore's lock instead, for the failure.
        tries = re.compile(r"^.*(?:Acquir|IO error at|lock|Lock state|Failed).*%s.*$"
                           % re.escape(cluster.datastore("shared-1")), re.M)
        expect(invariant.wait(found_taken,
                              election_bound(cluster.timings) + IO_RETRY + 2 * ACQUIRE_RETRY),
               "%s never found the stopped master's lock of %s taken; its tries of that "
               "lock:\n%s"
               % (best.id, cluster.datastore("shared-1"),
                  "\n".join(tries.findall(best.since(mark))[-40:]) or "none"))
        print("%s found the lock of %s taken %.0f s after %s stopped"
              % (best.id, cluster.datastore("shared-1"), time.monotonic() - stopped, first.id))
    finally:
        os.kill(pid, signal.SIGCONT)
    expect(invariant.wait(lambda: cluster.settled() is best, 2 * election_bound(cluster.timings)),
           "%s is not the one master after %s went on: %s"
           % (best.id, first.id, cluster.describe()))
    chosen = re.compile(r"AcquireViaSlave: Selected slave (\S+)")
    # A master retries a lock it found taken every ACQUIRE_RETRY seconds;
    # the stopped one may still hold it at the first retry.
    expect(invariant.wait(lambda: chosen.search(best.since(mark)),
                          failover_bound(cluster) + 2 * ACQUIRE_RETRY),
           "%s never took a lock through a slave" % best.id)
    print("%s reads the heartbeats through a slave" % best.id)
    rest = [h for h in cluster.hosts if h is not best]
    cut = {h.id: h.mark() for h in cluster.hosts}
    best.separate(rest)
    for host in rest:
        host.separate([best])
    stayed(invariant, placed, seconds=cluster.timings["datastoreHeartbeatCheckCompletionTime"]
           + cluster.timings["hostTimeout"] + 10)
    # Every host still heartbeats on storage: no side may take another for
    # dead, whether or not it holds the protection that would act on it.
    for host in cluster.hosts:
        dead = DECLARED_DEAD.findall(host.since(cut[host.id]))
        expect(not dead, "%s declared %s dead, heartbeating on storage"
               % (host.id, ", ".join(sorted(set(dead)))))
    for host in cluster.hosts:
        host.join()
    expect(invariant.wait(lambda: cluster.settled() is not None, 2 * failover_bound(cluster)),
           "no single master after the partition: " + cluster.describe())
    stayed(invariant, placed)
    at_end(invariant)


DECLARED_DEAD = re.compile(r"for disk heartbeat for host (\S+) - declaring dead")
# The agent's wait before it tries again for a datastore's lock that it
# could not take (qel.datastoreAcquireRetryTime), in seconds.
ACQUIRE_RETRY = 30
# Its wait after an I/O error of a datastore before it tries that
# datastore's lock again (qel.ioRetryTime), in seconds.
IO_RETRY = 60


def guest_heartbeat(cluster):
    """A VM's guest heartbeat stops. Every protected VM once: it is reset
    on its host, never started elsewhere."""
    master, vms, invariant = protected(cluster, vm_monitoring="vmMonitoringOnly",
                                       heartbeat_failure_interval=5)
    host = slave_of(cluster, master)
    name = vms_of(invariant, host)[0]
    host.lumd_do("/vm/heartbeat", {"name": name, "status": "red"})
    host.lumd_do("/perf", {"entity": name, "counter": 262145, "value": 0})

    def reset():
        vm = host.lumd_vm(name)
        return vm is not None and any(t["method"] == "ResetVM_Task" and t["entity"] == vm["id"]
                                      for t in host.lumd_state().get("tasks", []))
    expect(invariant.wait(reset, failover_bound(cluster)),
           "%s was never reset on %s" % (name, host.id))
    at_end(invariant)


def restart_priorities(cluster):
    """A slave's host with VMs of high, medium and low restart priority
    dies (silent first). Every protected VM once: they are powered on
    again, in that order."""
    master, vms, invariant = protected(cluster, count=9, priorities={})
    victim = slave_of(cluster, master)
    names = vms_of(invariant, victim)
    order = ["high", "medium", "low"]
    priorities = {n: order[i % 3] for i, n in enumerate(names)}
    # The priorities come with a newer configuration before the failure; a
    # lower priority waits for the higher ones only when the configuration
    # asks for that orchestration.
    mark = master.mark()
    cluster.protect(master, vms, priorities, config_version=2, metadata_version=2,
                    ready_condition="poweredOn")
    expect(harness.wait_for(lambda: "SetVmMetadata version: 2" in master.since(mark), 30),
           "%s never took the new VM metadata" % master.id)
    # The priorities order the VMs that one placement round takes. A VM
    # whose datastore its master locked recently is watched longer first,
    # to a whole second, each by its own clock: the host dies once the
    # master's locks are old, so that its VMs reach placement together.
    datastores = {path.rsplit("/", 2)[0] for path in vms.values()}
    expect(invariant.wait(lambda: (cluster.locks_aged_at(master.log(), datastores) or
                                   float("inf")) <= time.time(),
                          harness.ACQUIRE_THRESHOLD + 30),
           "%s's datastore locks did not grow old: %s" % (master.id, invariant.describe()))
    victim.die()
    # Each lower priority is offered again by a later placement round.
    restarted(cluster, invariant, names, victim, (len(order) - 1) * PLACEMENT_ROUND)
    first = {n: min(p for (vm, h), p in invariant.first_on.items()
                    if vm == n and h != victim.id) for n in names}
    for earlier, later in zip(order, order[1:]):
        last_early = max(first[n] for n in names if priorities[n] == earlier)
        first_late = min(first[n] for n in names if priorities[n] == later)
        expect(last_early <= first_late,
               "a %s priority VM ran again before the last %s one (polls %d, %d)"
               % (later, earlier, first_late, last_early))
    at_end(invariant)


def tarvo_partition(cluster):
    """A slave loses its link (its isolation address too) while every host
    heartbeats on a cluster file-system volume, where the master reads
    only the volume's heartbeat slots, then gets it back. One master: the
    master sees the cut slave alive through its slot and never declares it
    dead, and keeps it once it rejoins; every protected VM once: with no
    isolation response the cut slave's VMs run on there, none is started
    elsewhere (nor tried against their file locks), and nothing moves
    after the return."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="none")
    victim = slave_of(cluster, master)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    mark = master.mark()
    victim.cut()
    heartbeating(cluster, [victim])  # its slot moves on while it is cut
    bound = election_bound(cluster.timings)
    expect(invariant.wait(lambda: storage_alive(master.since(mark), victim), bound),
           "%s never saw the slot of %s move on" % (master.id, victim.id))
    # Past the storage check's completion time, after which a host whose
    # slot stood still would be declared dead.
    stayed(invariant, placed, seconds=cluster.timings["icmpPingTimeout"] +
           cluster.timings["datastoreHeartbeatCheckCompletionTime"] + 5)
    expect(not declared_dead(master.since(mark), victim.id),
           "%s declared the still heartbeating %s dead" % (master.id, victim.id))
    comes_back(cluster, invariant, victim, placed, victim.restore, 2 * failover_bound(cluster))
    at_end(invariant)
    settle(cluster, master)


# How long the slave stays cut while the master's datastore I/O hangs.
HUNG_CUT = 40


def master_datastore_hung(cluster):
    """The master's I/O to the agents' directory on the heartbeat datastore
    hangs (each request neither completes nor fails) while a slave, still
    heartbeating there, loses its link (its isolation address too) for 40
    s; then the link comes back, then the I/O goes on. One master once both
    are over; every protected VM once: the master takes no heartbeat it
    could not read for one that stopped, never declares the slave dead,
    starts none of its VMs elsewhere (nor tries against their file locks),
    and nothing moves."""
    master, vms, invariant = protected(cluster, heartbeat=True, isolation_response="none")
    holds_protection(cluster, master, vms)
    victim = slave_of(cluster, master)
    placed = {n: invariant.hosts_of(n) for n in invariant.vms}
    shared = cluster.datastore("shared-1")
    mark = master.mark()
    master.hang_io("shared-1")
    victim.cut()
    cut = time.monotonic()
    # The master reads heartbeats once one is late: on its own mount first,
    # where the read is held.
    expect(invariant.wait(lambda: "Checking heartbeat datastore %s on localhost" % shared
                          in master.since(mark), election_bound(cluster.timings)),
           "%s read no heartbeat on its own mount of %s" % (master.id, shared))
    seen = {}

    def dead_or_seen():
        log = master.since(mark)
        if "seen" not in seen and storage_alive(log, victim):
            seen["seen"] = time.monotonic() - cut
        return declared_dead(log, victim.id)
    expect(not invariant.wait(dead_or_seen, HUNG_CUT - (time.monotonic() - cut)),
           "%s declared %s dead while its own heartbeat reads hung" % (master.id, victim.id))
    expect("Marking slave %s as unreachable" % victim.id in master.since(mark),
           "%s never missed the cut %s" % (master.id, victim.id))
    heartbeating(cluster, [victim])  # it wrote its heartbeat all along
    print("%s found %s alive on storage %s" % (
        master.id, victim.id, "%.1f s after the cut" % seen["seen"] if seen else
        "not while cut"))
    comes_back(cluster, invariant, victim, placed, victim.restore, 2 * failover_bound(cluster))
    master.release_io("shared-1")
    stayed(invariant, placed, seconds=cluster.timings["datastoreHeartbeatCheckCompletionTime"]
           + 5)
    at_end(invariant)
    settle(cluster, master)


def tarvo_host_killed(cluster):
    """A slave's host dies (silent first, then its lumdsim and agent
    killed, so its slot on the cluster file-system volume every host
    heartbeats on stops). Every protected VM once: once the storage check
    has waited out the still slot the master declares the host dead, and
    each of its VMs is powered on exactly once on a survivor; one master,
    the same."""
    master, vms, invariant = protected(cluster, heartbeat=True)
    victim = slave_of(cluster, master)
    mark = master.mark()
    fails_over(cluster, invariant, victim, victim.die)
    expect("for host %s - declaring dead" % victim.id in master.since(mark),
           "%s restarted the VMs of %s without declaring it dead after its storage check"
           % (master.id, victim.id))
    survivors = [h for h in cluster.hosts if h is not victim]
    last = cluster.heartbeat_slots("shared-1").get(victim.mac)
    heartbeating(cluster, survivors)
    expect(last is not None and cluster.heartbeat_slots("shared-1").get(victim.mac) == last,
           "the slot of the dead %s moved on: %s" % (victim.id, cluster.heartbeat_slots(
               "shared-1")))
    at_end(invariant)
    settle(cluster, master)


def host_returns(cluster):
    """A slave's host dies (silent first), then starts again. Every
    protected VM once: none moves back or runs twice; one master once it
    rejoined."""
    master, vms, invariant = protected(cluster)
    victim = slave_of(cluster, master)
    placed = fails_over(cluster, invariant, victim, victim.die)
    comes_back(cluster, invariant, victim, placed, victim.start, failover_bound(cluster))


# The master's execution time-out (seconds) in held_power_on: short, so a
# held power-on outlives it within a test.
HELD_EXECUTION_TIMEOUT = 20
HELD = dict(harness.FAST, executionTimeout=HELD_EXECUTION_TIMEOUT)


def held_power_ons(host):
    return [t for t in host.lumd_state().get("tasks", [])
            if t["method"] == "PowerOnVM_Task" and t.get("state") == "running"]


def held_power_on(cluster):
    """A slave's host dies (silent first) while every survivor's lumdsim
    holds its power-on tasks running, past the master's execution
    time-out; then the tasks are released. Every protected VM once: while
    a slave's power-on is held and after the master's execution for it
    timed out, no VM runs on two hosts at any poll (no retry elsewhere
    starts a second copy or meets the held one's file lock); once released
    each of the dead host's VMs runs once on a survivor; one master, the
    same."""
    master, vms, invariant = protected(cluster)
    victim = slave_of(cluster, master)
    names = vms_of(invariant, victim)
    survivors = [h for h in cluster.hosts if h is not victim]
    # A VM whose datastore the master locked recently is watched longer
    # first and placed alone, on the master as readily as on a slave; once
    # the locks are old, the dead host's VMs reach placement together and
    # are spread over the survivors.
    datastores = {vms[n].rsplit("/", 2)[0] for n in names}
    expect(invariant.wait(lambda: (cluster.locks_aged_at(master.log(), datastores) or
                                   float("inf")) <= time.time(),
                          harness.ACQUIRE_THRESHOLD + 30),
           "%s's datastore locks did not grow old: %s" % (master.id, invariant.describe()))
    for host in survivors:
        host.lumd_do("/fault", {"method": "PowerOnVM_Task", "mode": "hang"})
    mark = master.mark()
    victim.die()
    slaves = [h for h in survivors if h is not master]
    expect(invariant.wait(lambda: any(held_power_ons(h) for h in slaves),
                          failover_bound(cluster)),
           "no power-on was held on a slave: " + invariant.describe())

    def waited_out():
        # Twice, a round apart, the master found each held power-on past
        # its execution time-out and kept waiting for the host's answer,
        # where a retry elsewhere would have begun with a reset instead.
        log = master.since(mark)
        return all(log.count("Vm %s is past its execution time-out on " % vms[n]) >= 2
                   for n in names)
    # Past the execution time-out, and the retries that may follow it; a
    # master that never says it waits is given the whole time they take.
    invariant.wait(waited_out, HELD_EXECUTION_TIMEOUT + 2 * PLACEMENT_ROUND / 3)
    for host in survivors:
        host.lumd_do("/fault/clear", {})
    restarted(cluster, invariant, names, victim, HELD_EXECUTION_TIMEOUT)
    at_end(invariant)
    settle(cluster, master)


# ------------------------------------------------------------ lumd hangs

# How long an agent takes to say its lumd does not answer: the bound a call
# may wait, the period its watch is read at, and slack for a loaded machine.
LUMD_ANSWER_NOTICE = 15 + 5 + 40


def lumd_hung(cluster):
    """A slave's management service hangs (its connections stay open, no
    call is answered; the agent on that host runs on), then another slave's
    host dies. Every protected VM once: the dead host's VMs are restarted
    once each, none on the hung host, with no power-on meeting another
    host's file lock at any poll; once the service answers again the hung
    host takes VMs again; one master, the same."""
    master, vms, invariant = protected(cluster)
    hung, victim = [h for h in cluster.hosts if h is not master][:2]
    names = vms_of(invariant, victim)
    mark = master.mark()
    hung.lumd_service("stop")
    told = "Host %s changed lumdAnswering: false" % hung.id
    # Not fatal: a master that is never told still has to keep the promise.
    harness.wait_for(lambda: told in master.since(mark), LUMD_ANSWER_NOTICE)
    died = time.monotonic()
    victim.die()
    restarted(cluster, invariant, names, victim)
    print("the VMs of %s ran again %.1f s after its death" % (victim.id,
                                                            time.monotonic() - died))
    expect(not any(hung.id in invariant.hosts_of(n) for n in names),
           "a VM of the dead host runs on the hung one: " + invariant.describe())
    hung.lumd_service("normal")
    expect(invariant.wait(lambda: "Host %s changed lumdAnswering: true" % hung.id
                          in master.since(mark), LUMD_ANSWER_NOTICE),
           "the master never learned that %s answers again" % hung.id)
    at_end(invariant)
    settle(cluster, master)


def lumd_hung_at_death(cluster):
    """The management services of every slave but one hang just as that
    slave's host dies, so the failover places the dead host's VMs on hosts
    whose agents have not yet found their service not answering. Every
    protected VM once: each agent withdraws the failovers held in its hung
    service, and the dead host's VMs run again on the master within the
    execution time-out and the notice of the hang, none ever on two hosts
    or meeting another host's file lock at any poll; once the services
    answer again, what they held leaves none of those VMs registered on the
    hung hosts and starts none; one master, the same."""
    master, vms, invariant = protected(cluster, count=12)
    slaves = [h for h in cluster.hosts if h is not master]
    victim = max(slaves, key=lambda h: len(vms_of(invariant, h)))
    names = vms_of(invariant, victim)
    hung = [h for h in slaves if h is not victim]
    for host in hung:
        host.lumd_service("stop")
    died = time.monotonic()
    victim.die()
    # Spread by load over the master and the hung hosts, some of the VMs
    # are placed on a hung one; the hang outlasts this wait.
    restarted(cluster, invariant, names, victim,
              HELD_EXECUTION_TIMEOUT + LUMD_ANSWER_NOTICE - failover_bound(cluster))
    print("the VMs of %s ran again %.1f s after its death" % (victim.id,
                                                            time.monotonic() - died))
    for host in hung:
        host.lumd_service("normal")

    def left_registered():
        return [(h.id, vm["name"]) for h in hung for vm in h.lumd_state().get("vms", [])
                if vm["name"] in names]
    expect(invariant.wait(lambda: not left_registered(), LUMD_ANSWER_NOTICE),
           "a hung host keeps a VM that runs elsewhere registered: %s" % left_registered())
    at_end(invariant)
    settle(cluster, master)


# How long each exchange with a slowed management service takes.
SLOW_EXCHANGE_MS = 1500
# A slowed service's reconnection, an election and the update chain's first
# set, each exchange at that pace, on a loaded machine.
SLOW_REJOIN = 240


def slave_rejoins_slow(cluster):
    """A slave's management service restarts (its connections reset) while
    each exchange with it takes seconds: the slave's agent loses it, waits
    for it and rejoins the master before its inventory has its VMs again.
    Every protected VM once: none of the slave's VMs is started elsewhere
    (no power-on meets its file lock) at any poll; once it has reported
    them it heartbeats on storage again, the service still slow; one
    master, the same."""
    master, vms, invariant = protected(cluster, heartbeat=True)
    slave = slave_of(cluster, master)
    mark, own = master.mark(), slave.mark()
    slave.lumd_service("slow", SLOW_EXCHANGE_MS)
    reset = time.monotonic()
    slave.lumd_service("reset")
    expect(invariant.wait(lambda: "Lost the connection to lumd" in slave.since(own), 30),
           "%s never lost its management service" % slave.id)
    expect(invariant.wait(lambda: harness.MASTER_LINE.search(slave.since(own)), SLOW_REJOIN),
           "%s did not rejoin: %s" % (slave.id, cluster.describe()))
    expect(invariant.wait(lambda: "Host %s has reported its VMs" % slave.id in master.since(mark),
                          SLOW_REJOIN),
           "%s never reported its VMs" % slave.id)
    print("%s reported its VMs %.1f s after the reset" % (slave.id, time.monotonic() - reset))
    # Still slow: the master has its time to start what it takes for lost,
    # and the slave's datastores come back at that pace.
    expect(not cluster.heartbeats_advance([slave], SLOW_REJOIN),
           "no storage heartbeat advances from %s" % slave.id)
    slave.lumd_service("normal")
    at_end(invariant)
    settle(cluster, master)


# ------------------------------------------------------------ connection flood

AGENT_PORT = 8182
# The descriptor limit the flooded master runs with, and how many idle
# connections are opened against it: well past that limit.
FLOOD_DESCRIPTOR_LIMIT = 1024
FLOOD_CONNECTIONS = 1500
# Addresses of the isolation host in no host list, and how many idle
# connections each keeps open: together more than the master lets wait.
FLOOD_SOURCES = ["%s.%d" % (harness.SUBNET, 200 + i) for i in range(40)]
FLOOD_PER_SOURCE = 8


def open_idle_connections(address, port, count, seconds):
    """count TCP connections to address:port, opened over about seconds
    without waiting for any to complete, that will send nothing. Runs in
    the namespace the connections are to come from."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    held = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex((address, port))
        held.append(sock)
        time.sleep(seconds / count)
    return held


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class KeptFlood:
    """From each of sources, per idle connections to address:port that send
    greeting once connected and nothing more, each one the far end closes
    opened again at once, until stop(). With urgent, every other one sends
    an urgent (out-of-band) byte after its greeting. Runs on a thread of its
    own in namespace netns."""

    def __init__(self, netns, sources, address, port, per, greeting=b"", urgent=False):
        self._stop = threading.Event()
        self.opened = 0
        self.failure = None
        self._thread = threading.Thread(
            target=self._run, args=(netns, sources, address, port, per, greeting, urgent),
            daemon=True)
        self._thread.start()

    def _run(self, netns, sources, address, port, per, greeting, urgent):
        held = {source: [] for source in sources}
        # The connections whose greeting has yet to go, and whether an
        # urgent byte follows it.
        quiet = {}
        try:
            harness.enter_netns(netns)
            resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(
                resource.RLIMIT_NOFILE)[1],) * 2)
            while not self._stop.is_set():
                for source, socks in held.items():
                    socks[:] = [s for s in socks if not self._ended(s, quiet)]
                    while len(socks) < per:
                        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        sock.setblocking(False)
                        sock.bind((source, 0))
                        sock.connect_ex((address, port))
                        socks.append(sock)
                        if greeting:
                            quiet[sock] = urgent and self.opened % 2 == 1
                        self.opened += 1
                for sock, then_urgent in list(quiet.items()):
                    try:
                        sock.send(greeting)
                        if then_urgent:
                            sock.send(b"!", socket.MSG_OOB)
                        del quiet[sock]
                    except OSError:
                        pass  # not connected yet
                self._stop.wait(0.02)
        except BaseException as failure:
            self.failure = failure
        finally:
            for socks in held.values():
                for sock in socks:
                    sock.close()

    @staticmethod
    def _ended(sock, quiet):
        """Closes and answers true when the far end ended the connection."""
        try:
            while True:
                data = sock.recv(4096)
                if not data:
                    break
        except BlockingIOError:
            return False
        except OSError:
            pass
        quiet.pop(sock, None)
        sock.close()
        return True

    def stop(self):
        self._stop.set()
        self._thread.join(30)
        expect(self.failure is None, "the flood failed: %r" % (self.failure,))


def slave_restarted_in_flood(cluster, master, invariant, kept, limit=None, during=None):
    """While kept floods master: for 15 s (past the time-outs of
    connections that send nothing), one master at every poll and, with
    limit, master's descriptors below it; during(), when given, at every
    poll. Then a slave whose agent restarts rejoins master within an
    election's time."""
    most = 0
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        invariant.check()
        expect(len(cluster.masters()) == 1,
               "not one master during the flood: " + cluster.describe())
        most = max(most, descriptors(master.agent.pid) or 0)
        expect(limit is None or most < limit,
               "%s reached its descriptor limit of %d" % (master.id, limit or 0))
        if during:
            during()
        time.sleep(0.5)
    print("the flooded master held at most %d descriptors" % most)
    slave = slave_of(cluster, master)
    # Read in the master's log: a restarted agent's own log need not
    # follow the old one's.
    admitted = master.mark()
    slave.kill(signal.SIGKILL)
    restarted = time.monotonic()
    slave.start()

    def rejoined():
        expect(len(cluster.masters()) <= 1,
               "two masters during the flood: " + cluster.describe())
        expect(limit is None or (descriptors(master.agent.pid) or 0) < limit,
               "%s reached its descriptor limit of %d" % (master.id, limit or 0))
        return "Adding slave @ %s" % slave.id in master.since(admitted) and \
            cluster.settled() is master
    expect(invariant.wait(rejoined, election_bound(cluster.timings)),
           "%s did not rejoin %s during the flood: %s"
           % (slave.id, master.id, cluster.describe()))
    print("%s rejoined %.1f s after its restart, %d flood connections opened"
          % (slave.id, time.monotonic() - restarted, kept.opened))


def connection_flood(cluster):
    """The master's agent port is flooded with idle connections from
    addresses in no host list: far more than its descriptor limit from one
    address, and from many others as many as each may hold, kept up as the
    master closes them. One master stands at every poll; a slave whose
    agent restarts during the flood rejoins it within an election's time,
    and the protected VMs keep running once each."""
    master, vms, invariant = protected(cluster, count=3)
    resource.prlimit(master.agent.pid, resource.RLIMIT_NOFILE,
                     (FLOOD_DESCRIPTOR_LIMIT, FLOOD_DESCRIPTOR_LIMIT))
    netns = cluster.tag + "iso"
    for source in FLOOD_SOURCES:
        harness.run("ip", "-n", netns, "addr", "add", source + "/24", "dev", "eth0")
    mark = master.mark()
    flood = harness.in_netns(netns, open_idle_connections, master.address,
                             AGENT_PORT, FLOOD_CONNECTIONS, 5)
    kept = KeptFlood(netns, FLOOD_SOURCES, master.address, AGENT_PORT, FLOOD_PER_SOURCE)
    try:
        slave_restarted_in_flood(cluster, master, invariant, kept)
        log = master.since(mark)
    finally:
        kept.stop()
        for sock in flood:
            sock.close()
        for source in FLOOD_SOURCES:
            harness.run("ip", "-n", netns, "addr", "del", source + "/24", "dev", "eth0",
                        check=False)
    expect("Refusing the connection from %s" % harness.ISOLATION_ADDRESS in log,
           "%s refused none of the flood's connections" % master.id)
    expect(any("Refusing the connection from %s:" % source in log
               for source in FLOOD_SOURCES),
           "%s refused none of the connections from many addresses" % master.id)
    at_end(invariant)


SOAP_PORT = 9089
HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Loopback addresses the HTTP/2 flood comes from, inside the master's own
# namespace, and how many connections each keeps open: together well past
# the flooded master's descriptor limit. Not 127.0.0.1, the SOAP client's:
# a connection of a flooded address keeps its place only until that
# address's newer ones fill its share, some 50 ms at this flood's pace, so
# a client there gets in only when the master reads its request sooner,
# which a loaded machine does not promise.
HTTP2_FLOOD_SOURCES = ["127.0.0.2", "127.0.0.3"]
HTTP2_FLOOD_PER_SOURCE = 750


def soap_flood(cluster, sources, per, greeting, urgent=False):
    """Floods the master's SOAP port from sources inside its namespace, per
    connections from each that send greeting (and, with urgent, every other
    one an urgent byte after it) and nothing more, kept up as
    the master closes them, past its descriptor limit: one master at every
    poll, below that limit, a SOAP client logging in at every poll, a slave
    whose agent restarts meanwhile rejoining within an election's time, and
    the master closing the flood's connections from the last source."""
    master, _, invariant = protected(cluster, count=3)
    resource.prlimit(master.agent.pid, resource.RLIMIT_NOFILE,
                     (FLOOD_DESCRIPTOR_LIMIT, FLOOD_DESCRIPTOR_LIMIT))
    user, password = cluster.accounts[0].split(":", 1)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "peers"))
    import qelservice

    def logs_in():
        harness.in_netns(master.netns, lambda: qelservice.QelService(timeout=5).login(
            user, password), seconds=10)
    mark = master.mark()
    kept = KeptFlood(master.netns, sources, "127.0.0.1", SOAP_PORT, per, greeting, urgent)
    try:
        slave_restarted_in_flood(cluster, master, invariant, kept,
                                 FLOOD_DESCRIPTOR_LIMIT, logs_in)
        log = master.since(mark)
    finally:
        kept.stop()
    expect("Closing the HTTP connection from %s that has waited longest" % sources[-1] in log,
           "%s closed none of the flood's connections" % master.id)
    return invariant


def soap_http2_flood(cluster):
    """The master's SOAP port is flooded with HTTP/2 connections that send
    the preface and nothing more, from two loopback addresses, kept up as
    the master closes them: together past its descriptor limit. One master
    stands at every poll, below its descriptor limit; a SOAP client of an
    address of its own logs in at every poll; a slave whose agent restarts
    during the flood rejoins it within an election's time."""
    invariant = soap_flood(cluster, HTTP2_FLOOD_SOURCES, HTTP2_FLOOD_PER_SOURCE, HTTP2_PREFACE)
    at_end(invariant)


# How many wrong logins each burst sends at once, and the forwarded
# addresses the bursts name: one for all, then one each.
LOGIN_BURST = 256
LOGIN_ONE_SOURCE = "10.77.0.1"
# The loopback addresses a burst's connections come from, by turns: all
# from 127.0.0.1, the right login's own, as a management server or a local
# proxy sends them, or in turn from four others. The master keeps at most
# 128 connections of one address that have not sent a whole request; 256
# whole ones at once from one address are not such, however late a loaded
# master reads them.
LOGIN_SOCKET_SOURCES = [["127.0.0.1"], ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]]


def login_request(user, password, forwarded):
    """The bytes of one SOAP login to the service on 127.0.0.1, as a local
    proxy forwards it for the client at forwarded."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "peers"))
    import qelservice
    from soapclient_util import call, envelope
    body = envelope(call("QelServiceLogin", "<username>%s</username><password>%s</password>"
                         "<lumdPort>443</lumdPort>" % (user, password), qelservice.NS,
                         qelservice.THIS)).encode("utf-8")
    head = ("POST /sdk HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset=utf-8\r\n"
            "SOAPAction: %s\r\nX-Forwarded-For: %s\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (SOAP_PORT, qelservice.ACTION, forwarded, len(body)))
    return head.encode("ascii") + body


class LoginBursts:
    """From inside namespace netns, on a thread of its own until stop():
    LOGIN_BURST wrong logins sent at once, all forwarded for one address,
    then as many again, each forwarded for an address of its own that no
    burst named before, and so on, the connections of each from one of
    LOGIN_SOCKET_SOURCES by turns, so that both kinds come from each; each
    burst's answers are read (at most seconds) before the next. Counts what
    came back."""

    def __init__(self, netns, user, seconds=60):
        self.opened = 0
        self.bursts = 0
        self.statuses = {}  # HTTP status (None: no answer in time) -> count
        self.failure = None
        self._stop = threading.Event()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(netns, user, seconds),
                                        daemon=True)
        self._thread.start()

    def _run(self, netns, user, seconds):
        try:
            harness.enter_netns(netns)
            resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(
                resource.RLIMIT_NOFILE)[1],) * 2)
            many = 0
            while not self._stop.is_set():
                self._burst([LOGIN_ONE_SOURCE] * LOGIN_BURST, user, seconds,
                            self._sockets())
                if self._stop.is_set():
                    break
                self._burst(["10.78.%d.%d" % ((many + i) // 250, 1 + (many + i) % 250)
                             for i in range(LOGIN_BURST)], user, seconds, self._sockets())
                many += LOGIN_BURST
        except BaseException as failure:
            self.failure = failure
        finally:
            self._done.set()

    def _sockets(self):
        """The addresses the next burst connects from: the first two
        bursts' (one of each kind) from 127.0.0.1, the next two from the
        others, and so on."""
        return LOGIN_SOCKET_SOURCES[self.bursts // 2 % 2]

    def _burst(self, sources, user, seconds, froms):
        socks = []
        began = time.monotonic()
        try:
            for i, source in enumerate(sources):
                sock = socket.create_connection(
                    ("127.0.0.1", SOAP_PORT), timeout=5,
                    source_address=(froms[i % len(froms)], 0))
                sock.sendall(login_request(user, "wrong", source))
                socks.append(sock)
                self.opened += 1
            deadline = time.monotonic() + seconds
            answers = {sock: b"" for sock in socks}
            while answers and time.monotonic() < deadline:
                for sock in list(answers):
                    sock.setblocking(False)
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if data:
                        answers[sock] += data
                        continue
                    head = answers.pop(sock).split(b"\r\n", 1)[0].split()
                    status = int(head[1]) if len(head) > 1 and head[1].isdigit() else 0
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                time.sleep(0.05)
            if answers:
                self.statuses[None] = self.statuses.get(None, 0) + len(answers)
            self.bursts += 1
            print("burst %d for %d addresses from %s answered in %.1f s" % (
                self.bursts, len(set(sources)), ", ".join(froms), time.monotonic() - began))
        finally:
            for sock in socks:
                sock.close()

    def stop(self, seconds):
        """Ends the bursts; whether the last one's answers were read in time."""
        self._stop.set()
        return self._done.wait(seconds)


def login_flood(cluster):
    """Wrong logins flood the master's SOAP service, burst after burst: 256
    at once, all forwarded by the local proxy for one address, then 256 at
    once, each for an address of its own, the connections of a burst all
    from 127.0.0.1 or from four other loopback addresses by turns. One
    master stands at every poll and a right login from the host is
    answered at every poll, in; a slave whose agent restarts during the
    flood rejoins it as a slave within an election's time. Every wrong
    login is answered, most refused unchecked at once, none turned away
    with 503."""
    master, vms, invariant = protected(cluster, count=3)
    user, password = cluster.accounts[0].split(":", 1)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "peers"))
    import qelservice

    def logs_in():
        try:
            harness.in_netns(master.netns, lambda: qelservice.QelService(timeout=10).login(
                user, password), seconds=15)
        except Exception as failure:  # noqa: BLE001 - the scenario's failure says it
            expect(False, "the right login was not answered in: %r" % failure)
    logs_in()
    mark = master.mark()
    print("bursts of %d wrong logins at once on %s" % (LOGIN_BURST, master.id))
    bursts = LoginBursts(master.netns, user)
    try:
        slave_restarted_in_flood(cluster, master, invariant, bursts, None, logs_in)
    finally:
        ended = bursts.stop(120)
    expect(ended, "the last burst's wrong logins were not all answered")
    log = master.since(mark)
    print("%d bursts, their wrong logins answered: %s" % (bursts.bursts, bursts.statuses))
    expect(bursts.failure is None, "the flood failed: %r" % bursts.failure)
    expect(None not in bursts.statuses and 0 not in bursts.statuses,
           "not every wrong login was answered: %s" % bursts.statuses)
    expect(not set(bursts.statuses) - {500, 503}, "a wrong login got in: %s" % bursts.statuses)
    expect(503 not in bursts.statuses,
           "%d wrong logins were turned away with 503 instead of refused: %s" % (
               bursts.statuses.get(503, 0), bursts.statuses))
    for source in (LOGIN_ONE_SOURCE, "10.78.0.1"):
        expect("Failed login of user %s from %s" % (user, source) in log,
               "%s checked no login from %s" % (master.id, source))
    expect("Refusing the login of user %s from %s unchecked" % (user, LOGIN_ONE_SOURCE) in log,
           "%s refused none of the logins from one address unchecked" % master.id)
    expect("logins of other sources wait already" in log,
           "%s refused none of the logins from many addresses unchecked" % master.id)
    at_end(invariant)


# A whole SOAP request head whose body never comes whole, from a loopback
# address of the master's own other than its SOAP client's (see
# HTTP2_FLOOD_SOURCES): more such connections than the master's share of
# descriptors leaves to its clients.
BODY_FLOOD_HEAD = (b"POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                   b"Content-Length: 4096\r\n\r\n<")
BODY_FLOOD_SOURCE = "127.0.0.2"
BODY_FLOOD_PER_SOURCE = 800


def soap_body_flood(cluster):
    """The master's SOAP port is flooded from 127.0.0.2 with HTTP/1.1
    connections that send a whole request head and the first octet of its
    body, every other one then an urgent byte, then nothing, kept up as the
    master closes them: alone past its
    descriptor limit. One master stands at every poll, below its descriptor
    limit; a SOAP client of 127.0.0.1 logs in at every poll; a slave whose
    agent restarts during the flood rejoins it within an election's time."""
    invariant = soap_flood(cluster, [BODY_FLOOD_SOURCE], BODY_FLOOD_PER_SOURCE, BODY_FLOOD_HEAD,
                           urgent=True)
    at_end(invariant)


# Made-up hosts beside the cluster's own: a host list of some 4 MB, twice
# what one message between agents carries.
OVERSIZED_HOSTS = 20000


def oversized_push(cluster):
    """The management server pushes a host list that no message between
    agents can carry, so no slave could fetch it. The push is refused with
    the limit; nothing changes: every host keeps its list, one master with
    the same slaves stands at every poll for an election's time after, and
    the protected VMs keep running once each."""
    master, vms, invariant = protected(cluster, count=3)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "peers"))
    import qelservice
    user, password = cluster.accounts[0].split(":", 1)
    version = master.host_list_version()
    hosts = [(h.id, h.name, h.thumbprint, h.address, h.heartbeat_datastores)
             for h in cluster.hosts]
    # Their addresses are the host namespace's own loopback, so nothing an
    # agent might send them leaves it.
    hosts += [("host-x%d" % i, "x%d.example" % i, "", "127.%d.%d.%d" % (
        1 + i // 65536, i // 256 % 256, i % 256)) for i in range(OVERSIZED_HOSTS)]
    body = qelservice.host_list(cluster.domain, version + 1, hosts, master.id)

    def push():
        service = qelservice.QelService(timeout=60).login(user, password)
        try:
            service.call("SetHostList", body)
        except qelservice.ServiceError as refusal:
            return str(refusal)
        return None
    marks = {h.id: h.mark() for h in cluster.hosts}
    refusal = harness.in_netns(master.netns, push)
    print("a host list of %d bytes: %s" % (len(body), refusal))
    expect(refusal and "a message between agents carries" in refusal,
           "the oversized host list was not refused with the limit: %s" % refusal)
    deadline = time.monotonic() + election_bound(cluster.timings)
    while time.monotonic() < deadline:
        invariant.check()
        expect(cluster.settled() is master,
               "not one master with the same slaves after the push: " + cluster.describe())
        time.sleep(0.5)
    for host in cluster.hosts:
        expect(host.host_list_version() == version,
               "%s holds host list version %s, not %s" % (host.id, host.host_list_version(),
                                                         version))
        expect("Lost master" not in host.since(marks[host.id]),
               "%s lost its master after the push" % host.id)
    at_end(invariant)


def bad_store_setting(cluster):
    """A slave's agent starts again with host_timeout 1 in its configuration
    store (a master time-out no longer than the master's heartbeat pass)
    and a damaged line among its settings. It says so once, naming the
    setting and the value, works with its file's value, loads its host list
    from the store and stays its master's slave: one master with the same
    slaves at every poll once it rejoined, and the protected VMs once each at
    every poll throughout."""
    master, vms, invariant = protected(cluster, count=3)
    victim = slave_of(cluster, master)
    victim.kill(signal.SIGTERM)
    path = os.path.join(victim.store, "qel.user")
    with open(path) as settings:
        lines = [line for line in settings if not line.startswith("L host_timeout ")]
    with open(path, "w") as settings:
        settings.writelines(lines + ["L host_timeout 1\n", "this line is garbage\n"])
    mark = victim.mark()
    victim.start()

    def rejoined():
        invariant.check()
        # Its state is read from its log, which holds the last run's too.
        return "=> Slave" in victim.since(mark) and cluster.settled() is master
    expect(harness.wait_for(rejoined, election_bound(cluster.timings)),
           "%s did not rejoin %s: %s" % (victim.id, master.id, cluster.describe()))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        invariant.check()
        expect(cluster.settled() is master,
               "%s left %s again: %s" % (victim.id, master.id, cluster.describe()))
        time.sleep(0.5)
    at_end(invariant)
    log = victim.since(mark)
    said = log.count("Ignoring host_timeout = 1 from the configuration store")
    expect(said == 1, "%s named the bad setting %d times" % (victim.id, said))
    expect("Starting with NULL hostlist" not in log,
           "%s did not load its stored host list" % victim.id)
    changes = harness.STATE_LINE.findall(log)
    expect(len(changes) <= 4, "%s changed its election state %d times: %s"
           % (victim.id, len(changes), changes[:8]))


# The exerciser's faults: each one made, then undone.
def fault_host(cluster, host, rng):
    host.die()
    return lambda: host.start()


def fault_agent(cluster, host, rng):
    host.crash()
    return lambda: host.start()


def fault_link(cluster, host, rng):
    host.cut()
    return host.restore


def fault_partition(cluster, host, rng):
    group = [host] + rng.sample([h for h in cluster.hosts if h is not host],
                                rng.randint(0, len(cluster.hosts) - 2))
    rest = [h for h in cluster.hosts if h not in group]
    for member in group:
        member.separate(rest)
    for member in rest:
        member.separate(group)

    def heal():
        for member in cluster.hosts:
            member.join()
    return heal


def fault_datastore(cluster, host, rng):
    name = rng.choice(cluster.datastores)
    host.lumd_do("/datastore/access", {"name": name, "accessible": False})
    return lambda: host.lumd_do("/datastore/access", {"name": name, "accessible": True})


def fault_stall(cluster, host, rng):
    # The agent is paused (a debugger, swapping) while its host, lumdsim
    # and VMs run on; it goes on with its stale view.
    pid = host.agent.pid
    os.kill(pid, signal.SIGSTOP)
    return lambda: os.kill(pid, signal.SIGCONT)


FAULTS = [fault_host, fault_agent, fault_link, fault_partition, fault_datastore, fault_stall]


# lumdsim's task duration unless set.
TASK_MS = 30


# The faults --wide adds; each draws from rng in the same order on every run,
# whatever the cluster does, so a seed replays them.
def fault_flap(cluster, host, rng):
    # A link that goes down and up several times, each time within the
    # time-outs, then stays down until undone.
    for _ in range(rng.randint(2, 5)):
        host.cut()
        cluster.invariant.wait(lambda: False, rng.uniform(0.3, 2.5))
        host.restore()
        cluster.invariant.wait(lambda: False, rng.uniform(0.3, 2.5))
    host.cut()
    return host.restore


def fault_datastores(cluster, host, rng):
    # A datastore lost at once on several hosts, host among them (on the
    # master too, half the time, while a slave may hold its lock for it).
    name = rng.choice(cluster.datastores)
    others = [h for h in cluster.hosts if h is not host]
    lost = [host] + rng.sample(others, rng.randint(1, len(others)))
    for member in lost:
        member.lumd_do("/datastore/access", {"name": name, "accessible": False})

    def back():
        for member in lost:
            member.lumd_do("/datastore/access", {"name": name, "accessible": True})
    return back


def fault_mid_failover(cluster, host, rng):
    # A slave's host dies, then the master's while the failover it started
    # runs: as it declares the slave dead or a moment into its placement
    # and restarts, the survivors' power-on tasks slowed so that some are
    # still running then.
    master = cluster.settled()
    victim = host if host is not master else \
        rng.choice([h for h in cluster.hosts if h is not master])
    delay = rng.uniform(0, 3)
    task = int(rng.uniform(0, 6000))
    if master is None:
        victim.die()
        return victim.start
    survivors = [h for h in cluster.hosts if h is not master and h is not victim]
    for survivor in survivors:
        survivor.lumd_do("/tasks", {"durationMs": task})
    mark = master.mark()
    victim.die()
    cluster.invariant.wait(lambda: declared_dead(master.since(mark), victim.id),
                           failover_bound(cluster), step=0.05)
    cluster.invariant.wait(lambda: False, delay)
    print("    %s dies %.1f s into the failover of %s (tasks of %d ms)"
          % (master.id, delay, victim.id, task))
    master.die()

    def back():
        for survivor in survivors:
            survivor.lumd_do("/tasks", {"durationMs": TASK_MS})
        victim.start()
        master.start()
    return back


# An agent silenced while its host and VMs run on, and a fault that may
# keep the master from pinging that host: together they look to the master
# like the host's death (no network heartbeat, no ping reply, no storage
# heartbeat), and it tries the restart that the VMs' file locks refuse.
SILENCING = (fault_agent, fault_stall)
CUTTING = (fault_link, fault_partition)


def fault_overlap(cluster, host, rng):
    # A second fault on another host while the first lasts (a partition
    # while a host is dead, a stalled master while a slave's link is down);
    # undone in the reverse order.
    first = rng.choice(FAULTS)
    second = rng.choice([f for f in FAULTS if f is not fault_partition and not
                         (first in SILENCING and f in CUTTING or
                          first in CUTTING and f in SILENCING)])
    other = rng.choice([h for h in cluster.hosts if h is not host])
    delay = rng.uniform(0, 5)
    print("    %s on %s, then %s on %s %.1f s later" % (
        first.__name__[6:], host.id, second.__name__[6:], other.id, delay))
    undo_first = first(cluster, host, rng)
    cluster.invariant.wait(lambda: False, delay)
    undo_second = second(cluster, other, rng)

    def back():
        undo_second()
        undo_first()
    return back


def fault_lumd(cluster, host, rng):
    # The host's management service restarting: gone a while, its VMs
    # running on.
    host.lumd_away()
    return host.lumd_back


WIDE_FAULTS = [fault_flap, fault_datastores, fault_mid_failover, fault_overlap, fault_lumd]
# Seconds of polls after the last fault before the end's checks.
EXERCISER_SETTLE = 20


def exerciser(cluster, seed=None, steps=3, minutes=None, wide=False):
    """A seeded sequence of faults (a host's death, its agent's crash (the
    link up), a link cut, a partition, a datastore lost, its agent stopped
    and then resumed), each on
    the master or a slave, over a protected cluster heartbeating on
    storage. Every protected VM once: never on two hosts at any poll, once
    each after every fault and after a settling period at the end; one
    master after every fault and at the end. With minutes, faults follow
    one another until that time has passed. The seed is printed; the same
    seed replays the same faults on the same roles. Wide adds a flapping
    link, a datastore lost on several hosts at once, the master's host
    dying during the failover of a slave's, two faults overlapping and the
    management service gone a while."""
    seed = int(time.time()) if seed is None else seed
    print("exerciser seed %d, %s%s" % (seed, "%d minutes" % minutes if minutes else
                                       "%d steps" % steps, ", wide" if wide else ""))
    sys.stdout.flush()
    rng = random.Random(seed)
    master, vms, invariant = protected(cluster, heartbeat=True)
    # A master that fails before its protection is on the datastores takes
    # it along: only the management server could push it again.
    holds_protection(cluster, master, vms)
    until = None if minutes is None else time.monotonic() + 60 * minutes
    step = -1
    while (step + 1 < steps) if until is None else time.monotonic() < until:
        step += 1
        fault = rng.choice(FAULTS + WIDE_FAULTS if wide else FAULTS)
        # A short fault can still take the master away after its step's
        # checks (a slave's master time-out runs out just after the cut
        # healed): the next one is aimed once a master stands again.
        master = invariant.wait(cluster.settled, 2 * failover_bound(cluster))
        expect(master, "step %d: no single master before the fault: %s"
               % (step + 1, cluster.describe()))
        # The master is a target as often as a slave.
        slaves = sorted((h for h in cluster.hosts if h is not master), key=lambda h: h.id)
        host = master if rng.random() < 0.5 else rng.choice(slaves)
        # Long enough, often, for the fault to be noticed and acted on.
        hold = rng.uniform(1, election_bound(cluster.timings))
        print("  step %d: %s on %s (%s) for %.1f s" % (
            step + 1, fault.__name__[6:], host.id, "master" if host is master else "slave",
            hold))
        sys.stdout.flush()
        undo = fault(cluster, host, rng)
        invariant.wait(lambda: False, hold)
        undo()
        expect(invariant.wait(lambda: cluster.settled() is not None,
                              2 * failover_bound(cluster)),
               "step %d: no single master after the fault: %s" % (step + 1, cluster.describe()))
        expect(invariant.wait(invariant.once_each, failover_bound(cluster)),
               "step %d: not every protected VM runs once: %s"
               % (step + 1, invariant.describe()))
    # A fault's consequences can outlast its undoing: the promises hold
    # over a settling period after the last one too.
    invariant.wait(lambda: False, EXERCISER_SETTLE)
    expect(cluster.settled() is not None, "no single master at the end: " + cluster.describe())
    expect(invariant.once_each(), "at the end not every protected VM runs once: "
           + invariant.describe())


# The isolation policy waits at least this long (seconds) before it acts.
ISOLATION_POLICY_DELAY = 30
# A lock lease and a retry after a locked VM file short enough for an
# isolation response within a test.
# A restart that meets the isolated host's file locks is retried every 10 s,
# then at most every 20 s, so that a slow isolation response on a loaded
# machine is not followed by a minute-long back-off.
ISOLATED = dict(STORAGE, lockLeaseTimeoutUS=5000000, executionRetryInitialExpBackoff=10,
                executionRetryDelayMax=20)
# The longest a placement request waits behind an earlier one (seconds).
PLACEMENT_ROUND = 60

SCENARIOS = {
    # name: (function, hosts, timings, isolation host)
    "cold_start": (cold_start, 3, harness.FAST, True),
    "cold_start_defaults": (cold_start_defaults, 3, {}, True),
    "master_killed": (master_killed, 3, harness.FAST, True),
    "slave_cut": (slave_cut, 3, harness.FAST, True),
    "split_brain": (split_brain, 3, harness.FAST, False),
    "one_way_loss": (one_way_loss, 5, STORAGE, True),
    "live_host_removed": (live_host_removed, 5, harness.FAST, True),
    "removed_host_held_registration": (removed_host_held_registration, 5,
                                       dict(harness.FAST, executionRetryDelay=1), True),
    "heartbeat_datastore_full": (heartbeat_datastore_full, 5, STORAGE, True),
    "partition": (partition, 3, STORAGE, True),
    "isolation": (isolation, 3, STORAGE, True),
    "replication": (replication, 3, harness.FAST, True),
    "better_host_joins": (better_host_joins, 3, harness.FAST, True),
    "multi_homed": (multi_homed, 3, harness.FAST, True),
    "protected_vms": (protected_vms, 3, harness.FAST, True),
    "host_killed": (host_killed, 3, harness.FAST, True),
    "agent_crashed": (agent_crashed, 3, harness.FAST, True),
    "user_power_off_after_agent_restart": (user_power_off_after_agent_restart, 3, harness.FAST,
                                           True),
    "vm_killed": (vm_killed, 3, harness.FAST, True),
    "master_vm_killed": (master_vm_killed, 3, harness.FAST, True),
    "master_cut": (master_cut, 3, STORAGE, True),
    "master_isolated": (master_isolated, 3, ISOLATED, True),
    "failover_after_master_change": (failover_after_master_change, 4, harness.FAST, True),
    "master_host_killed": (master_host_killed, 3, harness.FAST, True),
    "master_stalled": (master_stalled, 3, harness.FAST, True),
    "master_stalled_after_death": (master_stalled_after_death, 4, STALLED_DEATH, True),
    "master_stalled_readmitting": (master_stalled_readmitting, 3, harness.FAST, True),
    "host_isolated": (host_isolated, 3, ISOLATED, True),
    "master_cut_returns": (master_cut_returns, 3, ISOLATED, True),
    "datastore_inaccessible": (datastore_inaccessible, 3, VMCP, True),
    "terminate_held_over_restart": (terminate_held_over_restart, 3, VMCP, True),
    "master_terminate_held_over_restart": (master_terminate_held_over_restart, 3, VMCP, True),
    "terminate_held_storage_lost": (terminate_held_storage_lost, 3, VMCP, True),
    "guest_heartbeat": (guest_heartbeat, 3, harness.FAST, True),
    "restart_priorities": (restart_priorities, 3, harness.FAST, True),
    "host_returns": (host_returns, 3, harness.FAST, True),
    "tarvo_partition": (tarvo_partition, 3, STORAGE, True),
    "tarvo_host_killed": (tarvo_host_killed, 3, STORAGE, True),
    "connection_flood": (connection_flood, 3, harness.FAST, True),
    "soap_http2_flood": (soap_http2_flood, 3, harness.FAST, True),
    "login_flood": (login_flood, 3, harness.FAST, True),
    "soap_body_flood": (soap_body_flood, 3, harness.FAST, True),
    "oversized_push": (oversized_push, 3, harness.FAST, True),
    "bad_store_setting": (bad_store_setting, 3, harness.FAST, True),
    "held_power_on": (held_power_on, 3, HELD, True),
    "lumd_hung": (lumd_hung, 3, HELD, True),
    "lumd_hung_at_death": (lumd_hung_at_death, 5, HELD, True),
    "slave_rejoins_slow": (slave_rejoins_slow, 3, STORAGE, True),
    "proxy_partitioned": (proxy_partitioned, 4, STORAGE, True),
    "proxied_master_partitioned": (proxied_master_partitioned, 4, STORAGE, True),
    "master_datastore_hung": (master_datastore_hung, 3, STORAGE, True),
    "exerciser": (exerciser, 4, STORAGE, True),
}
# The scenarios that make VMs use two datastores and log in to the SOAP
# service with an account of their own.
WITH_VMS = {"protected_vms", "one_way_loss", "multi_homed", "bad_store_setting", "live_host_removed", "removed_host_held_registration", "heartbeat_datastore_full",
            "host_killed", "master_host_killed", "host_isolated",
            "master_cut_returns",
            "datastore_inaccessible", "guest_heartbeat", "restart_priorities", "host_returns",
            "terminate_held_over_restart", "master_terminate_held_over_restart",
            "terminate_held_storage_lost",
            "exerciser", "connection_flood", "soap_http2_flood", "login_flood",
            "soap_body_flood", "oversized_push", "agent_crashed", "user_power_off_after_agent_restart",
            "vm_killed", "master_vm_killed",
            "master_cut", "master_isolated", "failover_after_master_change", "held_power_on", "lumd_hung",
            "lumd_hung_at_death", "slave_rejoins_slow",
            "tarvo_partition",
            "master_stalled", "master_stalled_after_death", "master_stalled_readmitting",
            "proxy_partitioned",
            "proxied_master_partitioned",
            "tarvo_host_killed", "master_datastore_hung"}
# The scenarios whose datastores are volumes of the cluster file system.
ON_TARVO = {"tarvo_partition", "tarvo_host_killed"}
# The datastores whose agents' directory a scenario's hosts reach through
# qelhangfs, so that their I/O there can hang.
HANGABLE = {"master_datastore_hung": ("shared-1",)}
# The small datastores of a scenario, each a tmpfs of its own that can fill.
SMALL = {"heartbeat_datastore_full": ("hb-1",)}


def parser():
    result = harness.tool_parser(
        "scenarios.py", __doc__,
        "python3 tests/cluster/scenarios.py build exerciser --seed 815 --steps 3")
    result.add_argument("scenario", metavar="SCENARIO", choices=sorted(SCENARIOS),
                        help="one of: " + ", ".join(SCENARIOS))
    result.add_argument("--seed", type=harness.whole(0), metavar="N",
                        help="the exerciser's seed (default: from the clock)")
    length = result.add_mutually_exclusive_group()
    length.add_argument("--steps", type=harness.whole(1), metavar="N",
                        help="the exerciser's number of faults")
    length.add_argument("--minutes", type=harness.whole(1), metavar="N",
                        help="the exerciser's faults for N minutes instead")
    result.add_argument("--wide", action="store_true",
                        help="the exerciser draws from the wider faults too")
    return result


def main(argv):
    arguments = parser()
    args = arguments.parse_args(argv[1:])
    options = {name: value for name, value in (("seed", args.seed), ("steps", args.steps),
                                               ("minutes", args.minutes),
                                               ("wide", args.wide or None))
               if value is not None}
    if options and args.scenario != "exerciser":
        arguments.error("--seed, --steps, --minutes and --wide are the exerciser's")
    argv = [argv[0], args.build, args.scenario]
    lacking = harness.missing(args.build, [(harness.HANGFS, "qelhangfs")]
                              if args.scenario in HANGABLE else [])
    if lacking:
        print("The cluster scenarios cannot start: " + lacking)
        return 1
    why = harness.usable()
    if why:
        print("SKIP: the cluster scenarios " + why)
        return SKIP
    function, count, timings, isolation = SCENARIOS[argv[2]]
    # A time-out's SIGTERM still removes the cluster.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(1))
    extra = {}
    if argv[2] in WITH_VMS:
        extra = {"datastores": ("shared-1", "shared-2"),
                 "accounts": ["qeltest:" + os.urandom(12).hex()]}
    if argv[2] in ON_TARVO:
        extra["tarvo"] = extra["datastores"]
    if argv[2] in HANGABLE:
        extra["hangable"] = HANGABLE[argv[2]]
    if argv[2] in SMALL:
        extra["small"] = SMALL[argv[2]]
    cluster = harness.Cluster(argv[1], count, timings=timings, isolation=isolation, **extra)
    status = 0
    started = time.monotonic()
    try:
        function(cluster, **options)
        for host in cluster.hosts:
            host.note_lumd()
        expect(cluster.allow_locked or not cluster.locked_power_ons(),
               "a power-on met another host's file lock: %s" % harness.locked_summary(cluster))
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
