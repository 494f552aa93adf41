"""neighbors_batch and top_k_neighbors: argument checks, scoring modes, validity, pruning and tie rules,
checked against what neighbors() lists for the same nodes."""

import math
import random

import pytest

from velvaroot import VelvaRootError

HOUR = 3_600_000


DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


def entries(listed):
    return [(e.node_id, e.edge_id, e.label, e.weight, e.valid_from, e.valid_to) for e in listed]


def test_neighbors_batch_matches_single_lookups(db):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    nodes = [db.upsert_node(["N"], f"n{i}") for i in range(30)]
    for i in range(150):
        a, b = rng.choice(nodes), rng.choice(nodes)
        db.upsert_edge(a, b, rng.choice(["R", "S"]), weight=rng.random(), valid_from=rng.choice([0, 10, 20]),
                       valid_to=rng.choice([15, 30, 2**62]))
        if i % 40 == 39:
            db.flush()
    db.delete_node(nodes[3])
    asked = nodes[:12] + [nodes[0], 10**9]
    for direction in ("outgoing", "incoming", "both"):
        for labels in (None, ["R"], ["R", "Nope"]):
            for at in (12, 25):
                batch = db.neighbors_batch(asked, direction=direction, edge_label_filter=labels, at_epoch=at)
                expected = {}
                for n in set(asked):
                    listed = db.neighbors(n, direction=direction, edge_label_filter=labels, at_epoch=at)
                    if listed:
                        expected[n] = sorted(entries(listed))
                got = {k: sorted(entries(v)) for k, v in batch.items()}
                assert got == expected, (seed, direction, labels, at)
    assert db.neighbors_batch([]) == {}
    assert db.neighbors_batch(nodes, edge_label_filter=["Nope"]) == {}
    with pytest.raises(TypeError):
        db.neighbors_batch("12")
    with pytest.raises(ValueError, match="Invalid direction 'Both'"):
        db.neighbors_batch(nodes, direction="Both")
    with pytest.raises(VelvaRootError, match="decay_lambda must be non-negative"):
        db.neighbors_batch(nodes, decay_lambda=-0.5)
    with pytest.raises(VelvaRootError, match="label token name must not be empty"):
        db.neighbors_batch(nodes, edge_label_filter=[""])
    assert db.neighbors_batch.__doc__.startswith("Batch neighbor query: fetch neighbors for multiple nodes")


def test_top_k_neighbors_scoring(db):
    hub = db.upsert_node(["N"], "hub")
    others = [db.upsert_node(["N"], f"o{i}") for i in range(6)]
    now = 100 * HOUR
    weights = [1.0, 5.0, 3.0, 4.0, 2.0]
    edges = [db.upsert_edge(hub, o, "R", weight=w, valid_from=now - (i + 1) * HOUR)
             for i, (o, w) in enumerate(zip(others, weights))]
    # Not valid at `now`: never listed, whatever its weight.
    db.upsert_edge(hub, others[5], "R", weight=99.0, valid_from=0, valid_to=now)
    top = db.top_k_neighbors(hub, 2, at_epoch=now)
    assert [(e.edge_id, e.weight) for e in top] == [(edges[1], 5.0), (edges[3], 4.0)]
    everything = db.top_k_neighbors(hub, 2**64 - 1, at_epoch=now)
    assert [e.weight for e in everything] == [5.0, 4.0, 3.0, 2.0, 1.0]
    assert db.top_k_neighbors(hub, 0, at_epoch=now) == []
    recent = db.top_k_neighbors(hub, 3, scoring="recency", at_epoch=now)
    assert [e.edge_id for e in recent] == edges[:3]
    assert [e.weight for e in recent] == weights[:3]
    decayed = db.top_k_neighbors(hub, 5, scoring="decay", decay_lambda=0.5, at_epoch=now)
    scored = sorted(((w * math.exp(-0.5 * (i + 1)), e) for i, (w, e) in enumerate(zip(weights, edges))), reverse=True)
    assert [e.edge_id for e in decayed] == [e for _, e in scored]
    for entry, (score, _) in zip(decayed, scored):
        assert entry.weight == pytest.approx(score, rel=1e-6)
    flat = db.top_k_neighbors(hub, 5, scoring="decay", decay_lambda=0.0, at_epoch=now)
    assert [e.weight for e in flat] == [5.0, 4.0, 3.0, 2.0, 1.0]
    # A closed database still reports a bad scoring mode first.
    for kwargs, error, text in [
        (dict(scoring="Weight"), ValueError, "Invalid scoring mode 'Weight'"),
        (dict(scoring="decay"), ValueError, "scoring='decay' requires decay_lambda parameter"),
        (dict(scoring="decay", decay_lambda=-1.0), ValueError, "decay_lambda must be a finite non-negative number"),
        (dict(scoring="decay", decay_lambda=float("inf")), ValueError, "finite non-negative"),
        (dict(direction="up", scoring="bad"), ValueError, "Invalid direction 'up'"),
    ]:
        with pytest.raises(error, match=text):
            db.top_k_neighbors(hub, 2, **kwargs)
    assert len(db.top_k_neighbors(hub, 2, decay_lambda=-1.0, at_epoch=now)) == 2
    assert db.top_k_neighbors(hub, 2, edge_label_filter=["Nope"]) == []
    db.close()
    with pytest.raises(ValueError, match="Invalid scoring mode"):
        db.top_k_neighbors(hub, 2, scoring="x")
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.top_k_neighbors(hub, 2)


def test_top_k_ties_and_pruning(db):
    hub = db.upsert_node(["N"], "hub")
    light = db.upsert_node(["L"], "light", weight=0.25)
    others = [db.upsert_node(["N"], f"o{i}") for i in range(4)]
    ties = [db.upsert_edge(hub, o, "R", weight=2.0, valid_from=0) for o in others]
    hidden = db.upsert_edge(hub, light, "R", weight=50.0, valid_from=0)
    top = db.top_k_neighbors(hub, 1, at_epoch=10)
    assert [e.edge_id for e in top] == [hidden]
    db.set_prune_policy("light", max_weight=0.5, label="L")
    # Equal scores: the earliest candidates keep the places, and the hidden neighbour never shows.
    top = db.top_k_neighbors(hub, 2, at_epoch=10)
    order = [e.edge_id for e in db.neighbors(hub, at_epoch=10)]  # collection order, hidden one left out
    assert hidden not in order and sorted(order) == sorted(ties)
    assert [e.edge_id for e in top] == order[:2]
    assert hidden not in [e.edge_id for e in db.neighbors_batch([hub], at_epoch=10)[hub]]
