"""Acknowledged writes survive a killed process: a child writes and prints an acknowledgement after each write
returns; it is killed with SIGKILL while still writing, and every write it acknowledged must be found after
reopening. This holds in both log modes: in group commit a process crash loses nothing acknowledged (only a
power loss may lose the last sync interval), so the child runs with an interval far longer than the test."""

import signal
import subprocess
import sys
import textwrap

import pytest

from velvaroot import VelvaRoot

# Each kind of write and the database methods it needs.
KINDS = {
    "single": ("upsert_node", "upsert_edge"),
    "txn": ("begin_write_txn",),
    "batch": ("batch_upsert_nodes",),
}

CHILD = textwrap.dedent(
    """
    import sys, velvaroot
    path, kinds, mode = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
    if mode == "immediate":
        db = velvaroot.VelvaRoot.open(path, wal_sync_mode="immediate")
    else:
        db = velvaroot.VelvaRoot.open(path, wal_sync_mode="group_commit", group_commit_interval_ms=600000)
    i = 0
    # Bounded, so that a child whose parent died stops by itself.
    while i < 200000:
        kind = kinds[i % len(kinds)]
        if kind == "single":
            a = db.upsert_node("Person", f"s{i}a", props={"i": i})
            b = db.upsert_node(["Person", "Single"], f"s{i}b")
            e = db.upsert_edge(a, b, "KNOWS", props={"i": i})
            print("single", i, a, b, e, flush=True)
        elif kind == "txn":
            txn = db.begin_write_txn()
            txn.upsert_node_as("a", "Person", f"t{i}a", props={"i": i})
            txn.upsert_node_as("b", "Person", f"t{i}b")
            txn.upsert_edge_as("e", {"local": "a"}, {"local": "b"}, "KNOWS", props={"i": i})
            r = txn.commit()
            print("txn", i, r.node_aliases["a"], r.node_aliases["b"], r.edge_aliases["e"], flush=True)
        else:
            ids = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"b{i}-{j}"} for j in range(5)])
            print("batch", i, *ids, flush=True)
        i += 1
    """
)

# Acknowledgements read before the kill; the child keeps writing until the signal lands.
ACKS_BEFORE_KILL = 30


def run_and_kill(path, kinds, mode):
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, ",".join(kinds), mode], stdout=subprocess.PIPE,
                             text=True)
    lines = []
    try:
        while len(lines) < ACKS_BEFORE_KILL:
            line = child.stdout.readline()
            assert line, "the writer stopped before it was killed"
            lines.append(line)
    finally:
        child.send_signal(signal.SIGKILL)
        # Acknowledgements printed before the signal landed count as well; a torn last line does not.
        rest = child.stdout.read()
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL
    lines.extend(line + "\n" for line in rest.split("\n")[:-1])
    return [line.split() for line in lines if line.endswith("\n")]


def check_acknowledged(path, acks):
    db = VelvaRoot.open(path)
    try:
        reader = db.begin_write_txn()
        for kind, i, *ids in acks:
            ids = [int(x) for x in ids]
            if kind == "batch":
                for j, node_id in enumerate(ids):
                    assert reader.get_node_by_key("Person", f"b{i}-{j}")["id"] == node_id
                continue
            prefix = "s" if kind == "single" else "t"
            a, b, e = ids
            node = reader.get_node_by_key("Person", f"{prefix}{i}a")
            assert (node["id"], node["props"]) == (a, {"i": int(i)})
            assert reader.get_node_by_key("Person", f"{prefix}{i}b")["id"] == b
            edge = reader.get_edge({"id": e})
            assert (edge["from"], edge["to"], edge["label"], edge["props"]) == ({"id": a}, {"id": b}, "KNOWS",
                                                                                 {"i": int(i)})
        reader.rollback()
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
@pytest.mark.parametrize("kinds", [["single"], ["txn"], ["batch"], ["single", "txn", "batch"]], ids="-".join)
def test_acknowledged_writes_survive_sigkill(tmp_path, kinds, mode):
    missing = sorted({m for kind in kinds for m in KINDS[kind] if not hasattr(VelvaRoot, m)})
    if missing:
        pytest.skip(f"VelvaRoot has no {', '.join(missing)} in this build")
    path = str(tmp_path / "db")
    acks = run_and_kill(path, kinds, mode)
    assert len(acks) >= ACKS_BEFORE_KILL
    check_acknowledged(path, acks)
    # The recovered database takes new writes and reopens again.
    db = VelvaRoot.open(path, wal_sync_mode="immediate")
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "after")
    txn.commit()
    db.close()
    check_acknowledged(path, acks)
