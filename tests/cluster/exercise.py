#!/usr/bin/env python3
"""Long runs of the randomized failover exerciser (needs root).

Usage: exercise.py BUILD_DIR [--seeds N] [--first-seed S] [--steps M | --minutes T] [--wide]

Runs the exerciser of scenarios.py once per seed, S, S+1, ... (default: a
seed from the clock), each with M faults (default 20) or faults for T
minutes, each on a cluster of its own (--wide: with the wider faults), and
ends with the seeds that failed; scenarios.py BUILD_DIR exerciser --seed S
--steps M (or --minutes T, and --wide) replays one.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    build, seeds, first, steps, minutes = argv[1], 10, int(time.time()), 20, None
    wide = []
    rest = argv[2:]
    while rest:
        flag = rest.pop(0)
        if flag == "--wide":
            wide = [flag]
        elif flag in ("--seeds", "--first-seed", "--steps", "--minutes") and rest:
            value = int(rest.pop(0))
            if flag == "--seeds":
                seeds = value
            elif flag == "--first-seed":
                first = value
            elif flag == "--minutes":
                minutes = value
            else:
                steps = value
        else:
            sys.exit(__doc__)
    failed = []
    for seed in range(first, first + seeds):
        length = ["--minutes", str(minutes)] if minutes else ["--steps", str(steps)]
        status = subprocess.call([sys.executable, os.path.join(HERE, "scenarios.py"), build,
                                  "exerciser", "--seed", str(seed)] + length + wide)
        if status == 77:
            return status
        if status != 0:
            failed.append(seed)
    print("%d seeds from %d, %s each%s: %s" % (
        seeds, first, "%d minutes" % minutes if minutes else "%d steps" % steps,
        ", wide" if wide else "",
        "failed: " + " ".join(map(str, failed)) if failed else "all held"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
