#!/usr/bin/env python3
"""A longer seeded run of the damaged-segment sweep of tests/python/test_damaged_segments.py.

    PYTHONPATH=build/py python3 scripts/corruption_sweep.py --seed 1 --count 5 [--per-file 8]

Builds `count` databases (seeds seed, seed + 1, ...), damages every file of every segment of each with
`per-file` bit flips plus a zeroed block and two truncations, and reports every read that answered
differently from the undamaged database without raising. Exits 1 when there is any.
"""

import argparse
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from damage_harness import answers, battery, build_database, sweep  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=3, help="how many databases to build and damage")
    parser.add_argument("--per-file", type=int, default=8, help="bit flips per file")
    parser.add_argument("--nodes-per-segment", type=int, default=48)
    args = parser.parse_args()

    total_wrong = 0
    for seed in range(args.seed, args.seed + args.count):
        with tempfile.TemporaryDirectory(prefix="velvaroot_sweep_") as scratch:
            base = os.path.join(scratch, "db")
            plan = build_database(base, seed, nodes_per_segment=args.nodes_per_segment)
            reads = battery(plan)
            expected = answers(base, reads)
            failing = [name for (name, _), (kind, _) in zip(reads, expected) if kind != "ok"]
            if failing:
                print(f"seed {seed}: the undamaged database fails {failing[:3]}")
                return 2
            wrong, counts = sweep(base, os.path.join(scratch, "copy"), reads, expected, random.Random(seed),
                                  args.per_file)
            print(f"seed {seed}: {counts['clean']} variants answered exactly, {counts['raised']} raised, "
                  f"{len(wrong)} wrong answers")
            for relative, description, name, want, have in wrong[:20]:
                print(f"  {relative} ({description}): {name}: expected {want!r:.200} got {have!r:.200}")
            total_wrong += len(wrong)
    return 1 if total_wrong else 0


if __name__ == "__main__":
    sys.exit(main())
