"""Whole-label reads that filter, order and group by properties read those properties from the record bytes
instead of loading each node. These random graphs put the records where that reading can go wrong: some in
segments, some upserted again into the memtable over a segment's version, some deleted in either place,
properties missing, null, and of every kind (int, float, string, bool, list, and one key whose kind varies
from node to node). Each statement runs twice, once as written and once with a condition that needs the
bound node (labels(p)), which makes it load every node as before, and both give the same rows or the same
error; a few answers are also worked out in Python from the nodes the label returns whole.

A failure prints the seed and the statement. VELVAROOT_COLUMN_READ_SEEDS sets how many graphs run.
"""

import math
import os
import random
import re

import pytest

from velvaroot import VelvaRoot, VelvaRootError

OPTIONS = {"allow_full_scan": True}
WORDS = ["ash", "birch", "cedar", "Dogwood", "elm", "", "fir tree", "ginkgo-long-enough-to-leave-sso"]


def seeds():
    return list(range(int(os.environ.get("VELVAROOT_COLUMN_READ_SEEDS", "6"))))


def random_props(rng):
    props = {}
    kinds = {
        "i": lambda: rng.randint(-5, 40),
        "f": lambda: rng.choice([rng.uniform(-3, 3), 0.5, -0.0, 2.0]),
        "s": lambda: rng.choice(WORDS),
        "b": lambda: rng.random() < 0.5,
        "l": lambda: [rng.randint(0, 3) for _ in range(rng.randint(0, 3))],
        "m": lambda: rng.choice([rng.randint(0, 3), rng.choice(WORDS[:3]), rng.random() < 0.5, 1.5, [1, 2]]),
    }
    for key, make in kinds.items():
        roll = rng.random()
        if roll < 0.15:
            continue  # missing
        props[key] = None if roll < 0.22 else make()
    return props


def build(db, rng):
    """Three generations: flushed to a segment, upserted over it and flushed again, then upserted and deleted
    in the memtable. Answers the keys that must be visible."""
    keys = [f"p{i:03d}" for i in range(rng.randint(150, 260))]
    ids = dict(zip(keys, db.batch_upsert_nodes([{"labels": ["P"], "key": k, "props": random_props(rng)}
                                                 for k in keys])))
    # Another label whose nodes must never show up in a P read.
    db.batch_upsert_nodes([{"labels": ["Q"], "key": f"q{i}", "props": random_props(rng)} for i in range(20)])
    db.flush()
    live = set(keys)
    for generation in range(2):
        again = rng.sample(sorted(live), len(live) // 3)
        db.batch_upsert_nodes([{"labels": ["P"], "key": k, "props": random_props(rng)} for k in again])
        for k in rng.sample(sorted(live), len(live) // 12):
            db.delete_node(ids[k])
            live.discard(k)
        if generation == 0:
            db.flush()
    # New nodes only the memtable holds.
    fresh = [f"r{i:02d}" for i in range(rng.randint(5, 25))]
    db.batch_upsert_nodes([{"labels": ["P"], "key": k, "props": random_props(rng)} for k in fresh])
    return live | set(fresh)


def statements(rng):
    t = rng.randint(0, 30)
    x = round(rng.uniform(-2, 2), 3)
    word = rng.choice(WORDS)
    return [
        f"MATCH (p:P) WHERE p.i >= {t} RETURN elementKey(p) AS k, p.i AS i, p.s AS s, p.f AS f, p.b AS b, p.l AS l "
        "ORDER BY i DESC, k LIMIT 9",
        f"MATCH (p:P) WHERE p.f < {x} OR p.b RETURN elementKey(p) AS k, p.f AS f ORDER BY p.s, p.f DESC, k LIMIT 6",
        f"MATCH (p:P) WHERE p.s >= '{word}' AND p.i IS NOT NULL RETURN p.s AS s, p.i + 1 AS j ORDER BY s, j LIMIT 12",
        "MATCH (p:P) WHERE p.l IS NOT NULL RETURN elementKey(p) AS k, p.l AS l ORDER BY size(p.l) DESC, k LIMIT 5",
        "MATCH (p:P) WHERE p.i > 3 RETURN elementKey(p) AS k ORDER BY p.m, k LIMIT 4",
        "MATCH (p:P) WHERE p.i > 3 RETURN elementKey(p) AS k ORDER BY p.s + 1, k LIMIT 4",
        f"MATCH (p:P) WHERE p.i < {t} RETURN elementKey(p) AS k, p LIMIT 3",
        "MATCH (p:P) RETURN p.s AS s, count(*) AS n, sum(p.i) AS si, avg(p.f) AS af, min(p.i) AS lo, "
        "max(p.f) AS hi, count(p.b) AS nb, collect(p.i) AS ci ORDER BY s",
        f"MATCH (p:P) WHERE p.i <= {t} RETURN p.b AS b, count(DISTINCT p.s) AS ds, collect(p.l) AS ls ORDER BY b",
        "MATCH (p:P) RETURN p.m AS m, count(*) AS n",
        "MATCH (p:P) RETURN count(*) AS n, sum(p.f) AS sf, max(p.s) AS ms, min(p.b) AS mb",
        f"MATCH (p:P) WHERE p.i > {t} RETURN max(p.m) AS mm",
        "MATCH (p:P) RETURN p.i > 10 AS big, count(*) AS n, sum(p.i) AS s ORDER BY big",
    ]


def loaded_form(text):
    """The same statement with a condition that needs each node loaded whole: true for every P node."""
    cond = "size(labels(p)) > 0"
    if " WHERE " in text:
        head, rest = text.split(" WHERE ", 1)
        where, tail = rest.split(" RETURN ", 1)
        return f"{head} WHERE ({where}) AND {cond} RETURN {tail}"
    head, tail = text.split(" RETURN ", 1)
    return f"{head} WHERE {cond} RETURN {tail}"


def answer(db, text):
    try:
        result = db.execute_gql(text, None, compact_rows=True, **OPTIONS)
    except VelvaRootError as error:
        # The loaded form's extra condition moves what follows it along the line.
        return ("error", re.sub(r"column \d+", "column _", str(error)))
    rows = result["rows"]
    if " ORDER BY " not in text.rsplit(" RETURN ", 1)[1]:
        rows = sorted(rows, key=repr)
    return ("rows", rows)


def same(a, b):
    """Equal, with floats equal when they round alike (a sum's last bits depend on its order)."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("seed", seeds())
def test_column_reads_answer_as_loaded_nodes_do(tmp_path, seed):
    rng = random.Random(seed)
    with VelvaRoot.open(str(tmp_path / "db")) as db:
        build(db, rng)
        for text in statements(rng):
            fast, loaded = answer(db, text), answer(db, loaded_form(text))
            assert same(fast, loaded), f"seed {seed}: {text}\n  columns: {fast}\n  loaded:  {loaded}"


def int_or_none(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


@pytest.mark.parametrize("seed", seeds())
def test_column_reads_match_the_nodes_returned_whole(tmp_path, seed):
    rng = random.Random(1000 + seed)
    with VelvaRoot.open(str(tmp_path / "db")) as db:
        live = build(db, rng)
        whole = db.execute_gql("MATCH (p:P) RETURN elementKey(p) AS k, p AS p", None, **OPTIONS)["rows"]
        props = {row["k"]: row["p"]["props"] for row in whole}
        assert set(props) == live, f"seed {seed}"

        t = rng.randint(0, 30)
        text = (f"MATCH (p:P) WHERE p.i >= {t} RETURN elementKey(p) AS k, p.i AS i ORDER BY i DESC, k LIMIT 10")
        kept = [(k, int_or_none(p.get("i"))) for k, p in props.items()]
        kept = [(k, i) for k, i in kept if i is not None and i >= t]
        want = [[k, i] for k, i in sorted(kept, key=lambda r: (-r[1], r[0]))[:10]]
        assert db.execute_gql(text, None, compact_rows=True, **OPTIONS)["rows"] == want, f"seed {seed}: {text}"

        text = "MATCH (p:P) RETURN p.s AS s, count(*) AS n, sum(p.i) AS si ORDER BY s"
        groups = {}
        for p in props.values():
            s = p.get("s")
            n, si = groups.get(s, (0, None))
            i = int_or_none(p.get("i"))
            groups[s] = (n + 1, si if i is None else (si or 0) + i)
        want = [[s, n, si] for s, (n, si) in sorted(groups.items(), key=lambda g: (g[0] is None, g[0] or ""))]
        assert db.execute_gql(text, None, compact_rows=True, **OPTIONS)["rows"] == want, f"seed {seed}: {text}"
