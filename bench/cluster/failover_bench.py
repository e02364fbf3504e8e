#!/usr/bin/env python3
"""How long a cluster takes to notice a host's death and to restart its VMs
(needs root).

For the fast timing profile and for the agent's defaults, measures
  - master death: from the master's host dying (its link cut, then its
    agent killed with SIGKILL) to another host becoming master;
  - slave death: from a slave's host dying the same way to the master
    declaring it dead;
  - with --vms: from a slave's host holding that many protected VMs dying
    (its link cut, then its lumdsim and agent killed with SIGKILL), once
    their protected lists are written and the master's locks of their
    datastores are older than qel.datastoreAcquireThreshold, to the last of
    its VMs' power-ons
    on a survivor as the targets' logs time it ("Power on vm ... done"),
    or, when the logs do not show every VM's, to the end of the invariant
    poll that saw the last of them powered on (with the poll's
    resolution: how long before that the previous poll ended), in clusters
    of --hosts hosts, each VM checked to run once for a while after, and
    the master agent's memory (RSS) idle, after the failover and once that
    check ended, split by kind from its smaps;
and prints each beside the configured time-outs (--timeline: with the
steps of each VM failover from the agents' logs). A benchmark, run by hand:

Usage: failover_bench.py BUILD_DIR [--rounds N] [--profile fast|defaults|both]
                         [--vms 10,100,1000 [--hosts 8,32] [--timeline]
                          [--heaptrack OUTPUT | --heaptrack-settled OUTPUT |
                           --perf OUTPUT | --perf-off-cpu OUTPUT] [--perf-survivor OUTPUT]
                          [--heap-info]]

--heaptrack attaches heaptrack to the master once it is idle (the
protection written) and kills the master with SIGKILL once its VMs run
elsewhere, so that what heaptrack shows as leaked is what the failover
allocated and the master still held then (OUTPUT: heaptrack's output file,
without its suffix; the run's figures are the profiled master's, not
comparable). --heaptrack-settled kills it at the reading 10 s after the
end instead, once the failover's work in flight is done: what it reports
as leaked is then what the failover left behind.

--perf records the master with `perf record -g` (call graphs) from the
host's death to the end of the poll that saw its last VM on (OUTPUT:
perf's data file; the run's figures are the profiled master's).

--perf-off-cpu records instead where the master's threads leave the CPU
and whom they wake: its scheduler switches and wake-ups with call graphs
read from the stack (the build keeps no frame pointers), in the same window.
`perf script` then gives each thread's time off the CPU from one switch to
its next event, and the stack it waited in.

--perf-survivor does the same as --perf for one survivor that is not the
master, with its call graphs read from the stack (`--call-graph dwarf`) at
400 samples a second.

Before the death the survivors' CPU is read over a few idle seconds, so
that their CPU per restarted VM is printed per host, in total, and in
total less what the idle cluster would have spent in the same window.

--heap-info reads the master's malloc_info through gdb beside each memory
reading (idle, after, 10 s later): what its arena took from the system,
holds in use and keeps free, the free part by the size of its pieces; at
the last one it then has the master trim its heap (malloc_trim) and reads
the RSS again, to show what a trim would give back.
"""

import subprocess

import datetime
import gzip
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "cluster"))
import harness  # noqa: E402

STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z", re.M)


def stamp_of(log, needle):
    """The log time (epoch seconds) of the first line holding needle."""
    at = log.find(needle)
    if at < 0:
        return None
    start = log.rfind("\n", 0, at) + 1
    found = STAMP.match(log, start)
    if not found:
        return None
    moment = datetime.datetime.fromisoformat(found.group(1)).replace(
        tzinfo=datetime.timezone.utc)
    return moment.timestamp()


def die(host):
    """The host fails as a powered-off one would: its link goes down, then
    its agent is killed (so no connection close reaches the others)."""
    died = time.time()
    host.cut()
    host.kill(signal.SIGKILL)
    return died


def master_death(cluster, bound):
    master = cluster.wait_settled(bound)
    if master is None:
        return None
    marks = {h.id: h.mark() for h in cluster.hosts}
    died = die(master)
    new = harness.wait_for(lambda: next((h for h in cluster.masters() if h is not master),
                                        None), bound)
    if new is None:
        return None
    return stamp_of(new.since(marks[new.id]), "=> Master :") - died


def slave_death(cluster, bound):
    master = cluster.wait_settled(bound)
    if master is None:
        return None
    slave = next(h for h in cluster.hosts if h is not master)
    mark = master.mark()
    died = die(slave)
    needles = ("No datastore heartbeat checking => Dead",
               "for host %s - declaring dead" % slave.id)
    wait = "seconds for icmp ping reply for host %s\n" % slave.id

    def dead():
        log = master.since(mark)
        at = log.find(wait)
        if at < 0:
            return None
        stamps = [stamp_of(log[at:], n) for n in needles]
        stamps = [s for s in stamps if s is not None]
        return min(stamps) if stamps else None

    when = harness.wait_for(dead, bound)
    return None if when is None else when - died


def rss_mb(pid, field="VmRSS"):
    """The process's resident memory in MB: all of it (VmRSS), its private
    anonymous part (RssAnon: heap, arenas, stacks) or its file-backed part
    (RssFile: the program and its libraries)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            found = re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M)
        return int(found.group(1)) / 1024.0 if found else None
    except OSError:
        return None


def rss_split(pid):
    """(RSS, anonymous, file-backed) in MB."""
    return tuple(rss_mb(pid, f) for f in ("VmRSS", "RssAnon", "RssFile"))


PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ (\d+)\s*(.*)$")


def memory_map(pid):
    """The process's resident memory by kind, from /proc/PID/smaps: {kind:
    [RSS kB, PSS kB, mappings]}. "program" and "libraries" are the file
    pages of the executable and of the other files mapped (shared with
    every process that maps the same file: PSS divides them); "relocated"
    the pages of those files written at load (relocations, the GOT, .data),
    private; "stacks" the threads' stacks (a writable mapping right after a
    one-page guard) and the main stack; "heap" the rest of the anonymous
    memory: the brk heap, the other malloc arenas and large blocks."""
    kinds = {k: [0, 0, 0] for k in ("program", "libraries", "relocated", "stacks", "heap")}
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/smaps" % pid) as smaps:
            text = smaps.read()
    except OSError:
        return None
    previous_end, previous_guard = None, False
    current = None

    def close(entry):
        if entry is None:
            return
        _, _, perms, inode, path, fields, guarded = entry
        rss, pss, anon = (fields.get(f, 0) for f in ("Rss", "Pss", "Anonymous"))
        if inode != "0" and path:
            kind = kinds["program" if path == exe else "libraries"]
            kind[0] += rss - anon
            kind[1] += pss - anon  # private pages: their PSS is their RSS
            kind[2] += 1
            if anon:
                kinds["relocated"][0] += anon
                kinds["relocated"][1] += anon
                kinds["relocated"][2] += 1
            return
        if path.startswith("[vsyscall]") or path.startswith("[v"):
            return
        stack = path == "[stack]" or (perms.startswith("rw") and guarded)
        kind = kinds["stacks" if stack else "heap"]
        kind[0] += rss
        kind[1] += pss
        kind[2] += 1 if rss else 0

    for line in text.splitlines():
        found = MAPPING.match(line)
        if found:
            close(current)
            start, end = int(found.group(1), 16), int(found.group(2), 16)
            current = (start, end, found.group(3), found.group(4), found.group(5), {},
                       previous_guard and previous_end == start)
            previous_guard = found.group(3) == "---p" and end - start == PAGE_KB * 1024
            previous_end = end
        elif current is not None and ":" in line:
            name, _, value = line.partition(":")
            value = value.split()
            if value and value[0].isdigit():
                current[5][name] = int(value[0])
    close(current)
    return kinds


def print_memory_map(label, pid):
    kinds = memory_map(pid)
    if kinds is None:
        return
    print("    master memory %s (RSS / PSS MB): %s" % (label, ", ".join(
        "%s %.1f / %.1f%s" % (k, v[0] / 1024.0, v[1] / 1024.0,
                              " (%d)" % v[2] if k == "stacks" else "")
        for k, v in kinds.items())))


# malloc_info's entries: the free pieces by size, the arena's totals.
FREE_SIZES = re.compile(r'<size from="(\d+)" to="(\d+)" total="(\d+)" count="(\d+)"/>')
HEAP_TOTAL = re.compile(r'<(total|system) type="(\w+)" (?:count="\d+" )?size="(\d+)"/>')


def call_in(pid, *commands):
    """Runs gdb commands in the stopped process (for well under a second: no
    debug information is read); False when gdb could not."""
    arguments = ["gdb", "-nx", "--readnever", "-batch", "-p", str(pid)]
    for command in commands:
        arguments += ["-ex", command]
    try:
        return subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def trim_heap(pid):
    """Has the process give its free pages back (malloc_trim)."""
    call_in(pid, "call (int) malloc_trim(0)")


def heap_state(pid):
    """The allocator's view of the process's heap, read with malloc_info
    through gdb: {"system": bytes taken from the system by the
    arenas, "free": of them free, "mmap": large blocks mapped apart, "bands":
    free bytes and pieces under 256 B, 256 B-1 kB, 1-4 kB and above}, or
    None."""
    out = "/tmp/qelbench-malloc-%d-%s.xml" % (pid, os.urandom(4).hex())
    try:
        call_in(pid, 'set $f = (void *) fopen("%s", "w")' % out,
                "call (int) malloc_info(0, $f)", "call (int) fclose($f)")
        with open(out) as data:
            text = data.read()
    except OSError:
        return None
    finally:
        if os.path.exists(out):
            os.unlink(out)
    # The process-wide totals follow the last heap.
    tail = text[text.rfind("</heap>"):]
    totals = {(kind, name): int(size) for kind, name, size in HEAP_TOTAL.findall(tail)}
    if ("system", "current") not in totals:
        return None
    bands = [[0, 0] for _ in range(4)]
    for low, _, total, count in FREE_SIZES.findall(text):
        band = bands[sum(int(low) >= b for b in (256, 1024, 4096))]
        band[0] += int(total)
        band[1] += int(count)
    return {"system": totals[("system", "current")],
            "free": totals.get(("total", "fast"), 0) + totals.get(("total", "rest"), 0),
            "mmap": totals.get(("total", "mmap"), 0), "bands": bands}


def print_heap_state(label, pid):
    if not HEAP_INFO:
        return
    state = heap_state(pid)
    if state is None:
        print("    master heap %s: malloc_info not read" % label)
        return
    mb = 1024.0 * 1024.0
    print("    master heap %s (malloc_info): arena %.1f MB, in use %.1f MB, free %.1f MB "
          "(pieces under 256 B %.1f MB / %d, 256 B-1 kB %.1f / %d, 1-4 kB %.1f / %d, "
          "above %.1f / %d), mapped blocks %.1f MB" % ((
              label, state["system"] / mb, (state["system"] - state["free"]) / mb,
              state["free"] / mb) + tuple(x for b in state["bands"] for x in (b[0] / mb, b[1]))
              + (state["mmap"] / mb,)))


# The placement manager's line for each pending-work pass of the policies
# that removed VMs from placement (a protection change cancels any
# placement of its VMs).
REMOVED = re.compile(r"Removed (\d+) of (\d+) vms")


def protection_passes(log):
    """(passes, VMs in them) of the policies' pending-work passes that the
    master's log shows removing VMs from placement."""
    sizes = [int(m.group(2)) for m in REMOVED.finditer(log)]
    return len(sizes), sum(sizes)


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU seconds the process (all its threads) spent."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return 0.0


def survivors_cpu(cluster, victim):
    """(CPU seconds of the survivors' agents, of their lumdsims)."""
    alive = [h for h in cluster.hosts if h is not victim]
    return (sum(cpu_seconds(h.agent.pid) for h in alive if h.agent is not None),
            sum(cpu_seconds(h.lumd.pid) for h in alive if h.lumd is not None))


def cpu_by_host(cluster, victim):
    """{host id: (agent CPU seconds, lumdsim CPU seconds)} of the survivors."""
    return {h.id: (cpu_seconds(h.agent.pid) if h.agent is not None else 0.0,
                   cpu_seconds(h.lumd.pid) if h.lumd is not None else 0.0)
            for h in cluster.hosts if h is not victim}


# Seconds of the idle cluster whose CPU is measured before the death, to
# tell the restarts' cost from the agents' own idle work in the window.
IDLE_WINDOW = 5.0


def idle_rate(cluster, victim):
    """CPU seconds per second of the survivors' agents and of their
    lumdsims over IDLE_WINDOW of the idle cluster."""
    before, start = survivors_cpu(cluster, victim), time.monotonic()
    time.sleep(IDLE_WINDOW)
    after, took = survivors_cpu(cluster, victim), time.monotonic() - start
    return tuple((a - b) / took for a, b in zip(after, before))


def print_cpu_by_host(cluster, victim, invariant, made, before, after, window, idle):
    """The CPU each survivor spent from the death to the end per VM it
    restarted, and the totals less the idle cluster's rate over the
    window."""
    restarted = {}
    for name in made:
        for host in invariant.hosts_of(name):
            restarted[host] = restarted.get(host, 0) + 1
    rows = []
    for host, (agent, lumd) in sorted(after.items()):
        agent -= before[host][0]
        lumd -= before[host][1]
        count = restarted.get(host, 0)
        rows.append("%s %d VMs %.2f / %.2f ms" % (
            host, count, 1000.0 * agent / count if count else 0.0,
            1000.0 * lumd / count if count else 0.0) if count else
            "%s 0 VMs %.0f / %.0f ms in all" % (host, 1000.0 * agent, 1000.0 * lumd))
    print("    CPU per restarted VM by survivor (agent / lumdsim): " + ", ".join(rows))
    if idle is not None and made:
        agents = sum(a for a, _ in after.values()) - sum(a for a, _ in before.values())
        lumds = sum(b for _, b in after.values()) - sum(b for _, b in before.values())
        print("    idle cluster: agents %.1f ms/s, lumdsims %.1f ms/s; over the %.2f s "
              "window less that: agents %.2f ms, lumdsim %.2f ms per restarted VM" % (
                  1000.0 * idle[0], 1000.0 * idle[1], window,
                  1000.0 * (agents - idle[0] * window) / len(made),
                  1000.0 * (lumds - idle[1] * window) / len(made)))


def vm_failover(build, timings, hosts, vms, bound, timeline=False):
    """(seconds from the host's death to its last VM running elsewhere (with
    the poll's resolution) or None, master (RSS, anonymous, file-backed) idle
    and after,
    (CPU seconds the survivors' agents and lumdsims spent from the death to
    the end, the master's share of the agents')) for vms VMs on one slave;
    with timeline, prints the steps of the failover from the agents'
    logs."""
    account = "qelbench:" + os.urandom(12).hex()
    with harness.Cluster(build, hosts, timings=timings, accounts=[account]) as cluster:
        cluster.start()
        master = cluster.wait_settled(bound)
        if master is None:
            return None, None, None, None
        settled_at = time.time()
        victim = next(h for h in cluster.hosts if h is not master)
        made = cluster.create_vms(vms, on=[victim])
        invariant = cluster.watch(made)
        unprotected = protection_passes(full_log(master))
        cluster.protect(master, made)
        if not wait_for_invariant(invariant, invariant.once_each, bound):
            print("  the VMs never ran once each before the death: " + invariant.describe())
            return None, None, None, None
        if not protection_written(cluster, master, made, bound):
            print("  %s never wrote the protected lists of %d VMs" % (master.id, len(made)))
            return None, None, None, None
        locks_aged(cluster, master, made)
        idle = rss_split(master.agent.pid)
        print_memory_map("idle", master.agent.pid)
        print_heap_state("idle", master.agent.pid)
        passes = protection_passes(full_log(master))
        print("    policy passes removing VMs from placement: %d (%d VMs) before the "
              "protection, %d (%d VMs) from it to idle" % (
                  unprotected + tuple(a - b for a, b in zip(passes, unprotected))))
        tracker = attach_heaptrack(master.agent.pid) if HEAPTRACK else None
        idle_cpu = idle_rate(cluster, victim)
        survivor = next(h for h in cluster.hosts if h is not victim and h is not master)
        by_host_before = cpu_by_host(cluster, victim)
        cpu_before = survivors_cpu(cluster, victim) + (cpu_seconds(master.agent.pid),)
        profiler = start_perf(master.agent.pid) if PERF or PERF_OFF_CPU else None
        survivor_profiler = (start_perf(survivor.agent.pid, PERF_SURVIVOR)
                             if PERF_SURVIVOR else None)
        # As a host that lost its power: no connection close reaches the
        # others, who notice the death only by their time-outs. It is dead
        # once its link is down.
        died, died_at = time.monotonic(), time.time()
        victim.die()

        def elsewhere():
            return all(invariant.hosts_of(n) and victim.id not in invariant.hosts_of(n)
                       for n in made)
        done = wait_for_invariant(invariant, elsewhere, bound)
        window = time.monotonic() - died
        for running in (profiler, survivor_profiler):
            if running:
                running.send_signal(signal.SIGINT)
                running.wait()
        after = rss_split(master.agent.pid)
        print_memory_map("after", master.agent.pid)
        print_heap_state("after", master.agent.pid)
        cpu_after = survivors_cpu(cluster, victim) + (cpu_seconds(master.agent.pid),)
        if done:
            print_cpu_by_host(cluster, victim, invariant, made, by_host_before,
                              cpu_by_host(cluster, victim), window, idle_cpu)
        failed_over = protection_passes(full_log(master))
        print_drops(cluster, master, victim, settled_at)
        print("    policy passes removing VMs from placement from idle to the end: %d (%d VMs)"
              % tuple(a - b for a, b in zip(failed_over, passes)))
        if tracker and not HEAPTRACK_SETTLED:
            stop_heaptrack(master, tracker)
            tracker = None
        cpu = tuple(a - b for a, b in zip(cpu_after, cpu_before))
        took = None
        if done:
            # The last VM came up after the poll before the one that saw it
            # ended and before that one ended.
            last = max(p for (n, h), p in invariant.first_on.items() if h != victim.id)
            took = (invariant.poll_ends[last] - died,
                    invariant.poll_ends[last] - (invariant.poll_ends[last - 1]
                                                 if last else died))
            # The poll sees the last VM up to its interval late; the
            # targets' logs say when each power-on ended.
            exact, seen = last_power_on(cluster, victim, died_at)
            if seen >= len(made):
                print("    death -> last VM on, from the targets' logs: %.3f s (poll: %.2f s)"
                      % (exact - died_at, took[0]))
                took = (exact - died_at, 0.0)
            else:
                print("    the targets' logs show %d of %d power-ons: the figure is the poll's"
                      % (seen, len(made)))
            # Exactly once holds after the end too.
            wait_for_invariant(invariant, lambda: False, SETTLE)
            # What the master still holds once the failover's work in flight
            # at the "after" reading has ended.
            settled = rss_split(master.agent.pid)
            if None not in settled:
                print("    master RSS %d s after the end %.1f MB (anonymous %.1f MB, "
                      "file-backed %.1f MB)" % ((SETTLE,) + settled))
                print_memory_map("%d s after the end" % SETTLE, master.agent.pid)
                print_heap_state("%d s after the end" % SETTLE, master.agent.pid)
                if HEAP_INFO:
                    # What a trim would give back of what is left.
                    trim_heap(master.agent.pid)
                    trimmed = rss_split(master.agent.pid)
                    if None not in trimmed:
                        print("    master RSS after a trim %.1f MB (anonymous %.1f MB)"
                              % trimmed[:2])
                    print_heap_state("after a trim", master.agent.pid)
            if tracker:
                stop_heaptrack(master, tracker)
                tracker = None
            if invariant.violation or invariant.error or not invariant.once_each():
                print("  after the end: " + invariant.describe())
                took = None
        if tracker:
            stop_heaptrack(master, tracker)
        if timeline:
            print_timeline(cluster, master, victim, died_at, took and took[0])
        return took, idle, after, cpu


# Seconds the exactly-once check goes on after the last VM came up.
SETTLE = 10

# heaptrack's output file for the master (--heaptrack), or None; with
# --heaptrack-settled the master is killed at the reading 10 s after the end
# instead of at the "after" one.
HEAPTRACK = None
HEAPTRACK_SETTLED = False

# perf's data file for the master (--perf), or None.
PERF = None

# perf's data file for a survivor other than the master (--perf-survivor),
# or None.
PERF_SURVIVOR = None

# --heap-info: the master's malloc_info beside each memory reading.
HEAP_INFO = False


# perf's data file of the master's switches and wake-ups (--perf-off-cpu),
# or None.
PERF_OFF_CPU = None


def start_perf(pid, output=None):
    """perf record -g on pid into output (PERF by default), recording once
    this returns; with --perf-off-cpu the master's scheduler switches and
    wake-ups instead."""
    if output is None and PERF_OFF_CPU:
        what = ["-e", "sched:sched_switch", "-e", "sched:sched_wakeup",
                "--call-graph", "dwarf,4096", "-m", "1024", "-o", PERF_OFF_CPU]
    elif output:
        # A survivor's agent: its call graphs from the stack (the build
        # keeps no frame pointers), at a rate its samples' stacks can take.
        what = ["--call-graph", "dwarf", "-F", "400", "-o", output]
    else:
        what = ["-g", "-o", PERF]
    profiler = subprocess.Popen(["perf", "record"] + what + ["-p", str(pid)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # its start: before the death, not in the figures
    return profiler


def stop_heaptrack(master, tracker):
    """Kills the profiled master, so that heaptrack reports what it still
    held as leaked, and prints heaptrack's last words."""
    master.kill(signal.SIGKILL)
    print("    " + "    ".join(tracker.stdout.readlines()[-2:]).strip())
    tracker.wait()


def attach_heaptrack(pid):
    """Starts heaptrack on pid and waits until it records; the process that
    runs it, or None."""
    tracker = subprocess.Popen(["heaptrack", "-o", HEAPTRACK, "-p", str(pid)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    # heaptrack says it is "now tracing" once its library is in the process.
    for line in tracker.stdout:
        if "injection finished" in line or "tracing" in line:
            return tracker
    tracker.wait()
    print("  heaptrack did not attach to %d" % pid)
    return None


PROTECTED_FILE = re.compile(r"Creating protected list file (\S+)")


def protection_written(cluster, master, vms, seconds):
    """Waits until master has locked every datastore of vms and their
    protected-list files hold every VM's path: only then does a failover
    find the protection without the management server."""
    datastores = {path.rsplit("/", 2)[0] for path in vms.values()}

    def written():
        # The whole log: with thousands of VMs the lock's line may already
        # be in a rotated, compressed file.
        log = full_log(master)
        if not all("Lock state change to 1 for datastore " + d in log for d in datastores):
            return False
        held = b""
        for path in set(PROTECTED_FILE.findall(log)):
            try:  # the agent's path, under the harness's copy of the volumes
                with open(cluster.volumes + path[len(harness.VOLUMES):], "rb") as data:
                    held += data.read()
            except OSError:
                pass
        return all(path.encode() in held for path in vms.values())
    return harness.wait_for(written, seconds, step=0.5)


def locks_aged(cluster, master, vms):
    """Waits until master's locks of the datastores of vms are no longer
    recent: the failover of a VM on a datastore locked more recently first
    waits qel.policy.datastoreAcquiredMonitorPeriod, which no figure here
    counts."""
    datastores = {path.rsplit("/", 2)[0] for path in vms.values()}
    wait = cluster.locks_aged_at(full_log(master), datastores) - time.time()
    if wait > 0:
        print("    waiting %.1f s until %s's datastore locks are %d s old "
              "(qel.datastoreAcquireThreshold)" % (wait, master.id, harness.ACQUIRE_THRESHOLD))
        sys.stdout.flush()
        time.sleep(wait)


# The steps of one failover in the master's log, each with the setting
# whose time-out it waits for (None: no time-out explains the gap).
MASTER_STEPS = (
    ("master: slave's heartbeats missed", ("Timeout for slave @ {victim}",
                                            "Dead connection for slave @ {victim}"),
     "hostTimeout"),
    ("master: host declared dead", "No datastore heartbeat checking => Dead",
     "icmpPingTimeout"),
    ("global policy: VMs to placement", "Sending a list of", "policy.unknownStateMonitorPeriod"),
    ("placement: remote engine given up", "over to SPE", "RpePlacementTimeout"),
    ("placement: first command sent", "(cmd ID ", None),
)
# On the hosts that restart the VMs: the last of each step.
TARGET_STEPS = (
    ("targets: last registration seen", "Registering vm done", None),
    ("targets: last power-on asked", "Powering on vm\n", None),
    ("targets: last power-on done", "Power on vm ", None),
)


def lines_since(log, since):
    """(log time in epoch seconds, line) of each line of log stamped from
    since on."""
    for line in log.splitlines():
        stamp = STAMP.match(line)
        if stamp:
            at = datetime.datetime.fromisoformat(stamp.group(1)).replace(
                tzinfo=datetime.timezone.utc).timestamp()
            if at >= since:
                yield at, line


def stamps_of(log, needle, since):
    """The log times (epoch seconds, from since on) of every line holding
    needle."""
    return [at for at, line in lines_since(log, since) if needle in line + "\n"]


def last_power_on(cluster, victim, since):
    """(the log time of the last power-on done on a survivor from since on,
    how many VMs had one)."""
    ends = {}
    for host in cluster.hosts:
        if host is victim:
            continue
        for at, line in lines_since(full_log(host), since):
            done = POWER_ON_DONE.search(line)
            if done:
                ends[done.group(1)] = max(at, ends.get(done.group(1), at))
    return max(ends.values(), default=None), len(ends)


POWER_ON_DONE = re.compile(r"Power on vm (\S+) done$")


# The lines by which a live slave drops out of the cluster, or loses what it
# reports: what it means, whether the master's log has it (else the slave's
# own), and the line (naming the slave when the master's log has it).
DROPS = (("the master timed the slave out", True, re.compile(r"Timeout for slave @ (\S+)")),
         ("the master saw the slave's connection die", True,
          re.compile(r"Dead connection for slave @ (\S+)")),
         ("the slave timed the master out", False, re.compile(r"Slave timed out")),
         ("the slave failed to send a VM state update", False,
          re.compile(r"Failed to send vm state update to master")))


def print_drops(cluster, master, victim, since):
    """Prints, per kind of drop in DROPS, the live hosts that had one from
    since on (the victim's own death left out) and how many lines said so."""
    lines = {}
    for host in cluster.hosts:
        if host is victim:
            continue
        for _, line in lines_since(full_log(host), since):
            for what, on_master, pattern in DROPS:
                if on_master != (host is master):
                    continue
                found = pattern.search(line)
                if found:
                    named = found.group(1) if found.groups() else host.id
                    if named != victim.id:
                        lines.setdefault(what, []).append(named)
    dropped = set()
    for what, _, _ in DROPS:
        named = lines.get(what, [])
        dropped.update(named)
        print("    %s: %d hosts, %d lines%s" % (
            what, len(set(named)), len(named),
            (" (" + ", ".join(sorted(set(named))) + ")") if named else ""))
    print("    live slaves dropped, either way: %d" % len(dropped))
    # A heartbeat still pending at the master's next pass: nothing at all,
    # reply or other message, was read from the slave over that pass. How
    # often the master's reads of a live slave stood still, even when no
    # slave dropped.
    late = [line for _, line in lines_since(full_log(master), since)
            if "Heartbeat still pending for slave @ " in line and
            not line.endswith("@ " + victim.id)]
    print("    passes at which the master had read nothing from a live slave since its "
          "heartbeat: %d" % len(late))


def full_log(host):
    """The agent's whole log, the rotated (and compressed) files too, oldest
    first."""
    directory = host.dir("/var/log/tolvex")
    # A file rotated (compressed under another name, or still being
    # compressed) between the listing and its reading: a later listing has it.
    for _ in range(10):
        files = []
        for name in os.listdir(directory):
            found = re.match(r"^qel-(\d+)\.log(\.gz)?$", name)
            if found:
                files.append((int(found.group(1)), os.path.join(directory, name)))
        text = ""
        try:
            for _, path in sorted(files):
                opener = gzip.open if path.endswith(".gz") else open
                with opener(path, "rt", errors="replace") as log:
                    text += log.read()
        except (OSError, EOFError):
            time.sleep(0.1)
            continue
        return text
    return text


def print_timeline(cluster, master, victim, died_at, took):
    rows = []
    logs = {h.id: full_log(h) for h in cluster.hosts if h is not victim}
    log = logs[master.id]
    for label, needle, setting in MASTER_STEPS:
        needles = needle if isinstance(needle, tuple) else (needle,)
        stamps = [at for n in needles for at in stamps_of(log, n.format(victim=victim.id),
                                                           died_at)]
        rows.append((label, min(stamps) if stamps else None, setting))
    for label, needle, setting in TARGET_STEPS:
        stamps = []
        for text in logs.values():
            stamps += stamps_of(text, needle, died_at)
        rows.append((label, max(stamps) if stamps else None, setting))
    rows.append(("last VM on", died_at + took if took is not None else None, None))
    print("    timeline from the host's death (UTC %s):" % datetime.datetime.fromtimestamp(
        died_at, datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3])
    previous = died_at
    for label, at, setting in rows:
        if at is None:
            print("      %-36s  (not in the logs)" % label)
            continue
        configured = cluster.timings.get(setting, harness.DEFAULTS.get(setting)) \
            if setting else None
        print("      %-36s %7.3f s  +%6.3f s%s" % (
            label, at - died_at, at - previous,
            "   (%s %s s)" % (setting, configured) if setting else ""))
        previous = max(previous, at)
    sys.stdout.flush()


def wait_for_invariant(invariant, condition, seconds):
    try:
        return invariant.wait(condition, seconds)
    except AssertionError as broken:
        print("  INVARIANT BROKEN: %s" % broken)
        return None


def configured_sum(timings):
    """The time-outs a failover waits for, their names and their sum."""
    t = dict(harness.DEFAULTS)
    t.update(timings)
    names = ("hostTimeout", "icmpPingTimeout", "policy.unknownStateMonitorPeriod",
             "RpePlacementTimeout")
    return " + ".join(names), sum(t[n] for n in names)


def goals(hosts, vms):
    """The failover's goals for this size, as text beside its figures: the
    time beyond the time-outs, and the master's RSS."""
    beyond = {(1000, 8): 0.5, (1000, 32): 0.5, (5000, 32): 2.0}.get((vms, hosts))
    return (" (goal %.1f s)" % beyond if beyond is not None else "",
            " (goal under 60 MB, idle and after)" if vms >= 5000 else "")


def run_vms(build, name, timings, host_counts, vm_counts, timeline):
    t = dict(harness.DEFAULTS)
    t.update(timings)
    names, configured = configured_sum(timings)
    bound = 3 * (t["startupDelay"] + t["startupTimeout"] + t["electionTimeout"] +
                 t["hostTimeout"]) + 120
    for hosts in host_counts:
        for vms in vm_counts:
            took, idle, after, cpu = vm_failover(build, timings, hosts, vms, bound, timeline)
            beyond_goal, rss_goal = goals(hosts, vms)
            print("  %s profile, %d hosts, %4d VMs: host death -> last VM on: %s "
                  "(time-outs: %s = %d s, beyond: %s%s); master RSS idle %s, after %s%s" % (
                      name, hosts, vms,
                      ("%.2f s (poll resolution %.2f s)" % took if took[1] else
                       "%.2f s (from the targets' logs)" % took[0]) if took is not None
                      else "none",
                      names, configured,
                      "%.2f s" % (took[0] - configured) if took is not None else "?",
                      beyond_goal,
                      "%.1f MB" % idle[0] if idle and idle[0] else "?",
                      "%.1f MB" % after[0] if after and after[0] else "?", rss_goal))
            if idle and after and None not in idle + after:
                print("    master RSS anonymous idle %.1f MB, after %.1f MB; file-backed "
                      "idle %.1f MB, after %.1f MB" % (idle[1], after[1], idle[2], after[2]))
            if cpu is not None:
                # Death to the end, idle work included: per VM it is what
                # the restarts cost the agents apart from the stand-in.
                print("    CPU per restarted VM: agents %.2f ms (master %.2f ms), "
                      "lumdsim %.2f ms" % tuple(1000.0 * c / vms for c in
                                                (cpu[0], cpu[2], cpu[1])))
            sys.stdout.flush()


def run(build, name, timings, rounds):
    configured = dict(harness.DEFAULTS)
    configured.update(timings)
    bound = 3 * (configured["startupDelay"] + configured["startupTimeout"] +
                 configured["electionTimeout"] + configured["hostTimeout"]) + 30
    print("%s profile: hostTimeout %d s, icmpPingTimeout %d s, startupTimeout %d s, "
          "electionTimeout %d s" % (name, configured["hostTimeout"],
                                    configured["icmpPingTimeout"],
                                    configured["startupTimeout"],
                                    configured["electionTimeout"]))
    t = configured
    for label, measure, expected in (
            ("master death -> new master", master_death,
             "hostTimeout %d s + startupTimeout %d s + electionTimeout %d s"
             % (t["hostTimeout"], t["startupTimeout"], t["electionTimeout"])),
            ("slave death -> declared dead", slave_death,
             "hostTimeout %d s + icmpPingTimeout %d s"
             % (t["hostTimeout"], t["icmpPingTimeout"]))):
        times = []
        for _ in range(rounds):
            with harness.Cluster(build, 3, timings=timings) as cluster:
                cluster.start()
                times.append(measure(cluster, bound))
                cluster.close()
                left = cluster.leftovers()
                if left:
                    print("  left behind: " + ", ".join(left))
        shown = ", ".join("%.1f s" % t if t is not None else "none" for t in times)
        print("  %-30s %s   (configured: %s)" % (label, shown, expected))


def parser():
    result = harness.tool_parser("failover_bench.py", __doc__,
                                 "python3 bench/cluster/failover_bench.py build --vms 100")
    result.add_argument("--rounds", type=harness.whole(1), default=1, metavar="N",
                        help="rounds of the master's and a slave's death (default 1)")
    result.add_argument("--profile", choices=("fast", "defaults", "both"), default="both",
                        help="the timing profiles to run (default both)")
    result.add_argument("--vms", type=harness.wholes(1), metavar="N,N,...",
                        help="time the failover of a host holding that many protected VMs")
    result.add_argument("--hosts", type=harness.wholes(3), default=[8, 32], metavar="N,N,...",
                        help="with --vms: the cluster sizes (default 8,32)")
    result.add_argument("--timeline", action="store_true",
                        help="with --vms: the steps of each VM's failover")
    profiler = result.add_mutually_exclusive_group()
    for flag in ("--heaptrack", "--heaptrack-settled", "--perf", "--perf-off-cpu"):
        profiler.add_argument(flag, metavar="OUTPUT", help="see above")
    result.add_argument("--perf-survivor", metavar="OUTPUT", help="see above")
    result.add_argument("--heap-info", action="store_true", help="see above")
    return result


def main(argv):
    global HEAPTRACK, HEAPTRACK_SETTLED, PERF, PERF_OFF_CPU, PERF_SURVIVOR, HEAP_INFO
    arguments = parser()
    args = arguments.parse_args(argv[1:])
    if any(count > 32 for count in args.hosts):
        arguments.error("argument --hosts: a cluster has 3 to 32 hosts")
    build, rounds, profile, vm_counts, host_counts = (args.build, args.rounds, args.profile,
                                                       args.vms, args.hosts)
    timeline = args.timeline
    output = lambda path: os.path.abspath(path) if path else None
    if args.heaptrack or args.heaptrack_settled:
        HEAPTRACK_SETTLED = bool(args.heaptrack_settled)
        HEAPTRACK = output(args.heaptrack or args.heaptrack_settled)
    PERF, PERF_OFF_CPU = output(args.perf), output(args.perf_off_cpu)
    PERF_SURVIVOR, HEAP_INFO = output(args.perf_survivor), args.heap_info
    lacking = harness.missing(build)
    if lacking:
        print("The failover benchmark cannot start: " + lacking)
        return 1
    why = harness.usable()
    if why:
        print("The failover benchmark " + why)
        return 1
    for label, timings in (("fast", harness.FAST), ("defaults", {})):
        if profile not in (label, "both"):
            continue
        if vm_counts:
            run_vms(build, label, timings, host_counts, vm_counts, timeline)
        else:
            run(build, label, timings, rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
