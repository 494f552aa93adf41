"""Damaging a closed database file by file and checking that it never answers wrongly.

A small seeded database (nodes with labels, keys, properties, dense and sparse vectors; weighted edges with
time bounds; equality, range and compound indexes; several segments) is built once. A fixed battery of reads
records its answers. Each damage variant copies the database, damages one file of one segment (a bit flip,
a zeroed block, or a truncation), opens the copy and runs the battery again: every read must either give
the undamaged answer or raise VelvaRootError. Used by the test suite (a handful of variants per file) and
by scripts/corruption_sweep.py (a longer seeded run).
"""

import os
import random
import shutil

from velvaroot import PropertyRangeBound, VelvaRoot, VelvaRootError

DIMENSION = 4
OPEN_OPTIONS = dict(wal_sync_mode="immediate", compact_after_n_flushes=1000, dense_vector_dimension=DIMENSION,
                    dense_vector_metric="cosine")


def _wait_ready(db, timeout=30.0):
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = [i.state for i in db.list_node_property_indexes()] + [i.state for i in db.list_edge_property_indexes()]
        if all(s != "building" for s in states):
            assert all(s == "ready" for s in states), states
            return
        time.sleep(0.005)
    raise AssertionError("indexes did not finish building")


def build_database(path, seed, nodes_per_segment=48, segments=3):
    """Builds the database and returns the plan of the reads (ids, keys and triples that exist)."""
    rng = random.Random(seed)
    db = VelvaRoot.open(path, **OPEN_OPTIONS)
    node_ids, keys, triples, edge_ids = [], [], [], []
    live = []  # edges are drawn between live nodes only: an edge to a deleted node is not what this tests
    for s in range(segments):
        for i in range(nodes_per_segment):
            n = s * nodes_per_segment + i
            labels = ["A"] if n % 3 else ["A", "B"]
            props = {"v": n % 7, "r": round(rng.uniform(0, 100), 3), "name": f"name{n % 11}"}
            dense = [rng.uniform(-1, 1) for _ in range(DIMENSION)] if n % 4 else None
            sparse = sorted({(rng.randrange(32), round(rng.uniform(0.1, 2), 3)) for _ in range(3)}) if n % 5 else None
            if sparse:
                sparse = list({d: (d, w) for d, w in sparse}.values())
            key = f"k{n}"
            node_ids.append(db.upsert_node(labels, key, props=props, weight=1.0 + n % 3, dense_vector=dense,
                                           sparse_vector=sparse))
            keys.append((labels[0], key))
            live.append(node_ids[-1])
        for _ in range(nodes_per_segment * 2):
            a, b = rng.choice(live), rng.choice(live)
            label = rng.choice(["KNOWS", "LIKES"])
            valid = {"valid_from": rng.randrange(1, 1000)} if rng.random() < 0.3 else {}
            edge_ids.append(db.upsert_edge(a, b, label, props={"w": rng.randrange(5)}, weight=rng.uniform(0.5, 3),
                                           **valid))
            triples.append((a, b, label))
        if s > 0:
            # Updates and deletes that shadow older segments.
            older = [n for n in live if n in set(node_ids[:-nodes_per_segment])]
            for victim in rng.sample(older, 3):
                db.delete_node(victim)
                live.remove(victim)
            for moved in rng.sample([n for n in older if n in live], 4):
                node = db.get_node(moved)
                if node is not None:
                    db.upsert_node(node.labels, node.key, props={"v": 99, "r": 1.5, "name": "moved"})
        if s == 0:
            db.flush()
            for spec in ({"kind": "equality", "fields": [{"source": "property", "key": "v"}]},
                         {"kind": "range", "fields": [{"source": "property", "key": "r"}]},
                         {"kind": "equality", "fields": [{"source": "property", "key": "name"},
                                                         {"source": "property", "key": "v"}]}):
                db.ensure_node_property_index("A", spec)
            db.ensure_edge_property_index("KNOWS", {"kind": "equality", "fields": [{"source": "property", "key": "w"}]})
            _wait_ready(db)
        else:
            db.flush()
    db.close()
    queries = [[rng.uniform(-1, 1) for _ in range(DIMENSION)] for _ in range(3)]
    sparse_queries = [[(rng.randrange(32), 1.0), (rng.randrange(32), 0.5)] for _ in range(3)]
    return {"nodes": node_ids, "keys": keys, "triples": triples, "edges": edge_ids, "dense": queries,
            "sparse": sparse_queries}


def _canon(value):
    """A plain, comparable form of a result: result objects become (type name, their attributes)."""
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, dict):
        return sorted((repr(k), _canon(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [_canon(v) for v in value]
    fields = {}
    for name in dir(value):
        if name.startswith("_"):
            continue
        attribute = getattr(value, name)
        if not callable(attribute):
            fields[name] = _canon(attribute)
    if fields:
        return (type(value).__name__, sorted(fields.items()))
    return [_canon(v) for v in value]


def battery(plan):
    """The reads, each a (name, function of the database) pair."""
    reads = []
    reads.append(("get_nodes", lambda db: db.get_nodes(plan["nodes"])))
    for node_id in plan["nodes"][::7]:
        reads.append((f"get_node {node_id}", lambda db, n=node_id: db.get_node(n)))
    for node_id in plan["nodes"][::5]:
        for direction in ("outgoing", "incoming", "both"):
            reads.append((f"neighbors {node_id} {direction}",
                          lambda db, n=node_id, d=direction: db.neighbors(n, direction=d)))
            reads.append((f"degree {node_id} {direction}", lambda db, n=node_id, d=direction: db.degree(n, direction=d)))
        reads.append((f"sum_edge_weights {node_id}", lambda db, n=node_id: db.sum_edge_weights(n, direction="both")))
    reads.append(("degrees", lambda db: db.degrees(plan["nodes"], direction="both")))
    for node_id in plan["nodes"][::11]:
        for direction in ("outgoing", "both"):
            reads.append((f"traverse {node_id} {direction}", lambda db, n=node_id, d=direction: [
                (h.node_id, h.depth, h.via_edge_id) for h in db.traverse(n, 3, direction=d).items]))
    reads.append(("connected_components", lambda db: sorted(db.connected_components().items())))
    reads.append(("personalized_pagerank", lambda db: (lambda r: (r.node_ids, r.scores))(
        db.personalized_pagerank(plan["nodes"][:3]))))
    reads.append(("export_adjacency", lambda db: (lambda x: (x.node_ids, [(e.from_id, e.to_id) for e in x.edges]))(
        db.export_adjacency())))
    reads.append(("get_nodes_by_keys", lambda db: db.get_nodes_by_keys(
        [{"labels": [label], "key": key} for label, key in plan["keys"]])))
    for label, key in plan["keys"][::5]:
        reads.append((f"get_node_by_key {key}", lambda db, l=label, k=key: db.get_node_by_key(l, k)))
    reads.append(("get_edges", lambda db: db.get_edges(plan["edges"])))
    for a, b, label in plan["triples"][::4]:
        reads.append((f"triple {a} {b} {label}", lambda db, a=a, b=b, l=label: db.get_edge_by_triple(a, b, l)))
    for labels in (["A"], ["B"]):
        reads.append((f"nodes_by_labels {labels}", lambda db, l=labels: list(db.nodes_by_labels(l))))
        reads.append((f"count_nodes_by_labels {labels}", lambda db, l=labels: db.count_nodes_by_labels(l)))
    for label in ("KNOWS", "LIKES"):
        reads.append((f"edges_by_label {label}", lambda db, l=label: list(db.edges_by_label(l))))
        reads.append((f"count_edges_by_label {label}", lambda db, l=label: db.count_edges_by_label(l)))
    for v in list(range(7)) + [99]:
        reads.append((f"find v={v}", lambda db, v=v: list(db.find_nodes("A", "v", v))))
    for name in ("name0", "name3", "moved"):
        reads.append((f"find name={name}", lambda db, n=name: list(db.find_nodes("A", "name", n))))
    def bound(value, inclusive=True):
        return None if value is None else PropertyRangeBound(value, inclusive=inclusive, domain="float")

    for lower, upper in ((None, 10.0), (20.0, 60.0), (50.0, None), (1.5, 1.5)):
        reads.append((f"range r {lower} {upper}", lambda db, lo=bound(lower), hi=bound(upper, False):
                      list(db.find_nodes_range("A", "r", lo, hi))))
    for i, query in enumerate(plan["dense"]):
        for k in (1, 5, 40):
            reads.append((f"dense {i} k={k}", lambda db, q=query, k=k: db.vector_search("dense", k, dense_query=q)))
    for i, query in enumerate(plan["sparse"]):
        reads.append((f"sparse {i}", lambda db, q=query: db.vector_search("sparse", 10, sparse_query=q)))
    reads.append(("hybrid", lambda db: db.vector_search("hybrid", 10, dense_query=plan["dense"][0],
                                                         sparse_query=plan["sparse"][0])))
    return reads


def answers(path, reads):
    """Opens the database and runs every read; a read that raises VelvaRootError gives None in its place.
    Raises VelvaRootError when the database does not open."""
    db = VelvaRoot.open(path, **OPEN_OPTIONS)
    try:
        out = []
        for _, read in reads:
            try:
                out.append(("ok", _canon(read(db))))
            except VelvaRootError as error:
                out.append(("error", str(error)))
        return out
    finally:
        try:
            db.close()
        except VelvaRootError:
            pass


def segment_files(path):
    """Every file below the database's segment directories, relative to `path`, in a fixed order."""
    root = os.path.join(path, "segments")
    found = []
    for directory, _, files in os.walk(root):
        for name in files:
            found.append(os.path.relpath(os.path.join(directory, name), path))
    return sorted(found)


def damage_variants(size, rng, per_file):
    """(description, function of the file's bytes) pairs: `per_file` bit flips at seeded positions (the
    first in the leading 192 bytes, where identity headers and envelopes lie, the second anywhere, the third
    in the last 64 bytes), a zeroed 64-byte block and a truncation; from three flips on, also the loss of
    the last byte."""
    if size == 0:
        return []
    spots = [rng.randrange(min(size, 192)), rng.randrange(size), size - 1 - rng.randrange(min(size, 64))]
    while len(spots) < per_file:
        spots.append(rng.randrange(size))
    variants = []
    for spot in spots[:per_file]:
        bit = rng.randrange(8)

        def flip(data, spot=spot, bit=bit):
            data[spot] ^= 1 << bit
            return data

        variants.append((f"flip bit {bit} at {spot}", flip))
    block = rng.randrange(size)

    def zero(data, block=block):
        end = min(len(data), block + 64)
        data[block:end] = bytes(end - block)
        return data

    variants.append((f"zero 64 bytes at {block}", zero))
    cut = rng.randrange(size)
    variants.append((f"truncate to {cut}", lambda data, cut=cut: data[:cut]))
    if per_file >= 3:
        variants.append(("drop the last byte", lambda data: data[:-1]))
    return variants


def sweep(base, scratch, reads, expected, rng, per_file, files=None):
    """Damages every segment file (or those in `files`) of the database at `base` with each variant and
    returns the wrong answers found: (file, variant, read name, expected, got) tuples. Also returns how many
    variants opened and answered everything, and how many raised somewhere."""
    wrong = []
    counts = {"clean": 0, "raised": 0}
    for relative in files or segment_files(base):
        original = open(os.path.join(base, relative), "rb").read()
        for description, damage in damage_variants(len(original), rng, per_file):
            damaged = damage(bytearray(original))
            if bytes(damaged) == original:
                continue
            shutil.rmtree(scratch, ignore_errors=True)
            shutil.copytree(base, scratch)
            with open(os.path.join(scratch, relative), "wb") as handle:
                handle.write(damaged)
            try:
                got = answers(scratch, reads)
            except VelvaRootError:
                counts["raised"] += 1
                continue
            raised = False
            for (name, _), want, have in zip(reads, expected, got):
                if have[0] == "error":
                    raised = True
                elif have != want:
                    wrong.append((relative, description, name, want, have))
            counts["raised" if raised else "clean"] += 1
    return wrong, counts
