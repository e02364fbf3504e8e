#!/usr/bin/env python3
"""Runs a three-host cluster of agents on this machine (needs root).

Each host is a network namespace of its own on a private bridge, with its
own lumdsim and a qel in a private mount namespace (tests/cluster/harness.py
makes them). Prints who is master and each host's state whenever that
changes, and stops everything cleanly on Ctrl-C (or after --seconds).

With --failover it also makes a few protected VMs spread over the hosts
(files on a shared datastore, powered on in each host's lumdsim, protected
through the master's SOAP service), shows where each runs, kills one host
(its lumdsim and agent with SIGKILL) once the cluster has settled and shows
the VMs coming up on the survivors.

Usage: qel_cluster.py BUILD_DIR [--hosts N] [--seconds S] [--failover [--vms N]]
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "cluster"))
import harness  # noqa: E402


class Stop(Exception):
    pass


def interrupted(signum, frame):
    raise Stop()


class Failover:
    """The failover part of the demo, one step per turn of the main loop:
    once a master has settled, the protected VMs; then one host's death;
    throughout, where each VM runs whenever that changes."""

    def __init__(self, cluster, count, started):
        self.cluster = cluster
        self.count = count
        self.started = started
        self.vms = None
        self.victim = None
        self.shown = None

    def say(self, text):
        print("%6.1f s  %s" % (time.monotonic() - self.started, text))
        sys.stdout.flush()

    def step(self):
        master = self.cluster.settled()
        if self.vms is None:
            if master is None:
                return
            self.vms = self.cluster.create_vms(self.count)
            self.cluster.watch(self.vms)
            self.cluster.protect(master, self.vms)
            self.say("protected %d VMs through the SOAP service of %s" % (self.count, master.id))
            self.protected_at = time.monotonic()
            return
        invariant = self.cluster.invariant
        placement = [(n, "+".join(invariant.hosts_of(n)) or "-") for n in sorted(self.vms)]
        if placement != self.shown:
            self.shown = placement
            self.say("VMs: " + "  ".join("%s@%s" % pair for pair in placement))
        if invariant.violation:
            self.say("INVARIANT BROKEN: " + invariant.violation)
        if self.victim is None and master is not None and invariant.once_each() and \
                time.monotonic() - self.protected_at > 5:
            self.victim = next(h for h in self.cluster.hosts if h is not master)
            self.say("killing %s (its lumdsim and agent, SIGKILL) with %s on it" % (
                self.victim.id, ", ".join(n for n, h in placement if h == self.victim.id)))
            self.victim.die()


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    build, hosts, seconds, failover, vm_count = argv[1], 3, None, False, 4
    rest = argv[2:]
    while rest:
        flag = rest.pop(0)
        if flag == "--hosts" and rest:
            hosts = int(rest.pop(0))
        elif flag == "--seconds" and rest:
            seconds = float(rest.pop(0))
        elif flag == "--failover":
            failover = True
        elif flag == "--vms" and rest:
            vm_count = int(rest.pop(0))
        else:
            sys.exit(__doc__)
    why = harness.usable()
    if why:
        print("The cluster demo " + why)
        return 1
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    cluster = None
    try:
        extra = {}
        if failover:
            extra = {"accounts": ["qeldemo:" + os.urandom(12).hex()]}
        cluster = harness.Cluster(build, hosts, **extra)
        for host in cluster.hosts:
            print("%s: namespace %s, address %s, log %s" % (
                host.id, host.netns, host.address, host.dir("/var/log/tolvex")))
        cluster.start()
        print("Started %d agents (fast timings); Ctrl-C stops them." % hosts)
        started = time.monotonic()
        demo = Failover(cluster, vm_count, started) if failover else None
        shown = None
        while seconds is None or time.monotonic() - started < seconds:
            states = [(h.id, h.state() if h.running() else "stopped") for h in cluster.hosts]
            if states != shown:
                shown = states
                masters = [i for i, s in states if s == "Master"]
                print("%6.1f s  master: %-8s  %s" % (
                    time.monotonic() - started, ",".join(masters) or "none",
                    "  ".join("%s=%s" % pair for pair in states)))
                sys.stdout.flush()
            if demo is not None:
                demo.step()
            time.sleep(0.5)
    except Stop:
        print()
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if cluster is not None:
            print("Stopping the agents and removing the cluster.")
            cluster.close()
            left = cluster.leftovers()
            print("Left behind: " + (", ".join(left) if left else "nothing"))
            return 1 if left else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
