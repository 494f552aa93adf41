#!/usr/bin/env python3
"""A longer seeded run of the SIGKILL check of tests/python/test_crash_durability.py: kill a writer again
and again, reopen, and check that every acknowledged operation is there.

    PYTHONPATH=build/py python3 scripts/sigkill_cycles.py --seed 1 --seconds 60

Each cycle starts a child on one database directory (kept across cycles, so recovery runs over logs,
frozen memtables and segments left by earlier kills) with a log mode and flush threshold drawn from the
seed. The child writes single upserts, write transactions, batches and GQL CREATEs, printing an
acknowledgement after each returns, and is killed with SIGKILL after a random number of them. The parent
reopens the directory, checks every acknowledged operation of every cycle so far, and scrubs it. Exits 1
at the first lost operation or scrub error, printing the seed and cycle.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = textwrap.dedent(
    """
    import random, sys, velvaroot
    path, cycle, seed, mode, threshold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    rng = random.Random(seed)
    options = {"wal_sync_mode": mode, "memtable_flush_threshold": threshold}
    if mode == "group_commit":
        options["group_commit_interval_ms"] = rng.choice([1, 50, 600000])
    db = velvaroot.VelvaRoot.open(path, **options)
    i = 0
    while i < 100000:  # bounded, so that a child whose parent died stops by itself
        kind = rng.choice(["single", "txn", "batch", "gql"])
        tag = f"c{cycle}-{i}"
        if kind == "single":
            a = db.upsert_node("Person", f"{tag}a", props={"i": i})
            b = db.upsert_node(["Person", "Single"], f"{tag}b")
            e = db.upsert_edge(a, b, "KNOWS", props={"i": i})
            print("single", tag, i, a, b, e, flush=True)
        elif kind == "txn":
            txn = db.begin_write_txn()
            txn.upsert_node_as("a", "Person", f"{tag}a", props={"i": i})
            txn.upsert_node_as("b", "Person", f"{tag}b")
            txn.upsert_edge_as("e", {"local": "a"}, {"local": "b"}, "KNOWS", props={"i": i})
            r = txn.commit()
            print("txn", tag, i, r.node_aliases["a"], r.node_aliases["b"], r.edge_aliases["e"], flush=True)
        elif kind == "batch":
            ids = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"{tag}-{j}"} for j in range(5)])
            print("batch", tag, i, *ids, flush=True)
        else:
            db.execute_gql(f"CREATE (:Person {{elementKey: '{tag}g', i: {i}}})")
            print("gql", tag, i, flush=True)
        i += 1
    """
)


def run_cycle(path, cycle, rng):
    mode = rng.choice(["immediate", "group_commit"])
    threshold = rng.choice([1 << 14, 1 << 16, 1 << 27])
    acks_before_kill = rng.randint(1, 200)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, str(cycle), str(rng.getrandbits(32)), mode, str(threshold)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    try:
        while len(lines) < acks_before_kill:
            line = child.stdout.readline()
            if not line:
                break
            lines.append(line)
        time.sleep(rng.random() * 0.02)  # land the signal anywhere in the next write
    finally:
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait(timeout=60)
    lines.extend(line + "\n" for line in rest.split("\n")[:-1])
    if child.returncode != -signal.SIGKILL:
        raise AssertionError(f"the writer ended with {child.returncode} before it was killed")
    return [line.split() for line in lines if line.endswith("\n")]


def check(velvaroot, path, acks):
    """The number of operations checked; raises AssertionError naming the first one missing."""
    db = velvaroot.VelvaRoot.open(path)
    try:
        reader = db.begin_write_txn()
        for kind, tag, i, *ids in acks:
            ids = [int(x) for x in ids]
            if kind == "batch":
                for j, node_id in enumerate(ids):
                    node = reader.get_node_by_key("Person", f"{tag}-{j}")
                    assert node is not None and node["id"] == node_id, (kind, tag, j)
            elif kind == "gql":
                node = reader.get_node_by_key("Person", f"{tag}g")
                assert node is not None and node["props"]["i"] == int(i), (kind, tag)
            else:
                a, b, e = ids
                node = reader.get_node_by_key("Person", f"{tag}a")
                assert node is not None and (node["id"], node["props"]) == (a, {"i": int(i)}), (kind, tag)
                assert reader.get_node_by_key("Person", f"{tag}b")["id"] == b, (kind, tag)
                edge = reader.get_edge({"id": e})
                assert edge is not None and (edge["from"], edge["to"]) == ({"id": a}, {"id": b}), (kind, tag)
        reader.rollback()
    finally:
        db.close()
    errors = [f for f in velvaroot.scrub_path(path).findings if f.severity == "error"]
    assert not errors, [(f.component_kind, f.finding_type, f.detail) for f in errors]
    return len(acks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=60.0, help="stop starting new cycles after this long")
    parser.add_argument("--cycles", type=int, default=1000000, help="at most this many cycles")
    args = parser.parse_args()
    import velvaroot

    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.seconds
    all_acks = []
    cycles = 0
    with tempfile.TemporaryDirectory(prefix="velvaroot_sigkill_") as scratch:
        path = os.path.join(scratch, "db")
        while cycles < args.cycles and time.monotonic() < deadline:
            try:
                all_acks.extend(run_cycle(path, cycles, rng))
                checked = check(velvaroot, path, all_acks)
            except (AssertionError, velvaroot.VelvaRootError) as failure:
                print(f"seed {args.seed} cycle {cycles}: {failure!r:.500}")
                return 1
            cycles += 1
    kinds = {}
    for ack in all_acks:
        kinds[ack[0]] = kinds.get(ack[0], 0) + 1
    print(f"seed {args.seed}: {cycles} SIGKILL cycles, {checked if cycles else 0} acknowledged operations all "
          f"found after every reopen ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))}), scrub clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
