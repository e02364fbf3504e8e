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
sys.path.insert(0, HERE)
import harness  # noqa: E402


def parser():
    result = harness.tool_parser("exercise.py", __doc__,
                                 "python3 tests/cluster/exercise.py build --seeds 3 --steps 10")
    result.add_argument("--seeds", type=harness.whole(1), default=10, metavar="N",
                        help="how many seeds (default 10)")
    result.add_argument("--first-seed", type=harness.whole(0), metavar="S",
                        help="the first seed (default: from the clock)")
    length = result.add_mutually_exclusive_group()
    length.add_argument("--steps", type=harness.whole(1), default=20, metavar="M",
                        help="faults per seed (default 20)")
    length.add_argument("--minutes", type=harness.whole(1), metavar="T",
                        help="faults for T minutes per seed instead")
    result.add_argument("--wide", action="store_true", help="draw from the wider faults too")
    return result


def main(argv):
    args = parser().parse_args(argv[1:])
    why = harness.cannot_run(args.build, "The exerciser")
    if why:
        print(why)
        return 1
    seeds, minutes, steps = args.seeds, args.minutes, args.steps
    first = args.first_seed if args.first_seed is not None else int(time.time())
    wide = ["--wide"] if args.wide else []
    failed = []
    for seed in range(first, first + seeds):
        length = ["--minutes", str(minutes)] if minutes else ["--steps", str(steps)]
        status = subprocess.call([sys.executable, os.path.join(HERE, "scenarios.py"),
                                  args.build, "exerciser", "--seed", str(seed)] + length + wide)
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
