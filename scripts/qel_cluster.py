#!/usr/bin/env python3
"""Runs a three-host cluster of agents on this machine (needs root).

Each host is a network namespace of its own on a private bridge, with its
own lumdsim and a qel in a private mount namespace (tests/cluster/harness.py
makes them). Prints who is master and each host's state whenever that
changes, and stops everything cleanly on Ctrl-C (or after --seconds).

Usage: qel_cluster.py BUILD_DIR [--hosts N] [--seconds S]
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


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    build, hosts, seconds = argv[1], 3, None
    rest = argv[2:]
    while rest:
        flag = rest.pop(0)
        if flag == "--hosts" and rest:
            hosts = int(rest.pop(0))
        elif flag == "--seconds" and rest:
            seconds = float(rest.pop(0))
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
        cluster = harness.Cluster(build, hosts)
        for host in cluster.hosts:
            print("%s: namespace %s, address %s, log %s" % (
                host.id, host.netns, host.address, host.dir("/var/log/tolvex")))
        cluster.start()
        print("Started %d agents (fast timings); Ctrl-C stops them." % hosts)
        started = time.monotonic()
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
