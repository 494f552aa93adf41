"""vector_search: argument conversion and refusals, sparse search end to end over memtables and flushed
segments against a brute-force model, label filters, traversal scopes and the hybrid modes.

The search itself is checked against a model in the C++ tests as well; here the Python surface and the
behaviours a caller relies on.
"""

import random
import struct

import pytest

from velvaroot import VectorHit, VelvaRoot, VelvaRootError


DB_OPTIONS = dict(memtable_flush_threshold=1 << 20, compact_after_n_flushes=1000)


@pytest.fixture
def dense_db(tmp_path):
    database = VelvaRoot.open(str(tmp_path / "dense"), dense_vector_dimension=2, dense_vector_metric="dot_product")
    yield database
    database.close()


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def hits(result):
    return [(h.node_id, h.score) for h in result]


def model_search(model, query, k, labels=None):
    merged = {}
    for dim, w in query:
        merged[dim] = f32(merged.get(dim, 0.0) + f32(w))
    q = sorted((d, w) for d, w in merged.items() if w != 0.0)
    found = []
    for node_id, (label, vector) in model.items():
        if vector is None or (labels is not None and label not in labels):
            continue
        nv = dict(vector)
        score = 0.0
        for dim, w in q:
            if dim in nv:
                score = f32(score + f32(w * nv[dim]))
        if score > 0.0:
            found.append((node_id, score))
    found.sort(key=lambda h: (-h[1], h[0]))
    return found[:k]


def test_sparse_search_matches_model_across_flushes_deletes_and_overwrites(db):
    rng = random.Random(7)
    model = {}

    def random_vector():
        if rng.random() < 0.2:
            return None
        dims = rng.sample(range(16), rng.randint(1, 4))
        return sorted((d, f32(rng.uniform(0.1, 2.0))) for d in dims)

    keys = {}
    for i in range(60):
        label, vector = rng.choice("AB"), random_vector()
        node_id = db.upsert_node(label, f"k{i}", sparse_vector=vector)
        keys[node_id] = (label, f"k{i}")
        model[node_id] = (label, vector)
    for round_ in range(3):
        db.flush()
        for node_id in rng.sample(sorted(model), 15):
            label, key = keys[node_id]
            if rng.random() < 0.3:
                db.delete_node(node_id)
                del model[node_id]
            else:
                vector = random_vector()
                assert db.upsert_node(label, key, sparse_vector=vector) == node_id
                model[node_id] = (label, vector)
        for _ in range(5):
            query = [(rng.randrange(16), rng.uniform(0.0, 1.5)) for _ in range(rng.randint(1, 5))]
            k = rng.randint(1, 10)
            assert hits(db.vector_search("sparse", k, sparse_query=query)) == model_search(model, query, k)
            got = db.vector_search("sparse", k, sparse_query=query, label_filter={"labels": ["B"]})
            assert hits(got) == model_search(model, query, k, labels={"B"})
            # Hybrid with only a sparse query is the sparse search itself, whatever the fusion says.
            hybrid = db.vector_search("hybrid", k, sparse_query=query, fusion_mode="weighted_score", sparse_weight=9.0)
            assert hits(hybrid) == hits(db.vector_search("sparse", k, sparse_query=query))


def test_hit_objects_carry_the_exact_32_bit_score(db):
    a = db.upsert_node("A", "a", sparse_vector=[(3, 2.0), (9, 1.0), (1, 4.0)])
    (hit,) = db.vector_search("sparse", 5, sparse_query=[(9, 0.1), (3, 0.5)])
    assert isinstance(hit, VectorHit)
    assert hit.node_id == a
    assert hit.score == f32(f32(0.5 * 2.0) + f32(f32(0.1) * 1.0))


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"mode": "Sparse", "k": 1}, ValueError, "Invalid mode 'Sparse'. Must be 'dense', 'sparse', or 'hybrid'."),
        (
            {"mode": "sparse", "k": 1, "fusion_mode": "rank"},
            ValueError,
            "Invalid fusion_mode 'rank'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'.",
        ),
        (
            {"mode": "sparse", "k": 1, "scope_start_node_id": 1},
            ValueError,
            "scope_max_depth is required when scope_start_node_id is provided",
        ),
        (
            {"mode": "sparse", "k": 1, "scope_start_node_id": 1, "scope_max_depth": 1, "scope_direction": "up"},
            ValueError,
            "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'.",
        ),
        (
            {"mode": "sparse", "k": 1, "label_filter": {"labels": ["A"], "mode": "ANY"}},
            ValueError,
            "vector_search label_filter mode must be 'any' or 'all', got 'ANY'",
        ),
        ({"mode": "sparse", "k": 1, "label_filter": {"mode": "any"}}, ValueError, "vector_search label_filter requires labels"),
        ({"mode": "sparse", "k": 1, "label_filter": ["A"]}, TypeError, "vector_search label_filter must be a dict"),
        # The mode word is judged before the label filter, the label filter before the fusion word.
        ({"mode": "x", "k": 1, "label_filter": ["A"]}, ValueError, "Invalid mode 'x'. Must be 'dense', 'sparse', or 'hybrid'."),
        (
            {"mode": "sparse", "k": 1, "label_filter": ["A"], "fusion_mode": "x"},
            TypeError,
            "vector_search label_filter must be a dict",
        ),
    ],
)
def test_argument_refusals(db, kwargs, exc, message):
    with pytest.raises(exc) as info:
        db.vector_search(**kwargs)
    assert str(info.value) == message


def test_conversion_failures_come_first(db):
    with pytest.raises(TypeError):
        db.vector_search(1, 1)
    with pytest.raises(OverflowError):
        db.vector_search("sparse", -1, sparse_query=[(1, 1.0)])
    # A wrongly typed scope argument fails even without a scope; a wrong direction word does not.
    with pytest.raises(TypeError):
        db.vector_search("bad", 1, scope_max_depth="deep")
    assert db.vector_search("sparse", 1, sparse_query=[(1, 1.0)], scope_max_depth=3, scope_direction="up") == []


def test_engine_checks_by_mode(db):
    def err(**kwargs):
        with pytest.raises(VelvaRootError) as info:
            db.vector_search(**kwargs)
        return str(info.value)

    assert err(mode="sparse", k=0) == 'invalid operation: vector_search(mode="sparse") requires sparse_query'
    assert err(mode="hybrid", k=0) == (
        'invalid operation: vector_search(mode="hybrid") requires at least one of dense_query or sparse_query'
    )
    assert err(mode="dense", k=3, dense_query=[1.0]) == (
        "invalid operation: dense vector search is not configured; open the database with a dense vector "
        "dimension before using dense queries"
    )
    assert err(mode="sparse", k=2, sparse_query=[(1, -1.0)]) == (
        "invalid operation: sparse vector weights must be non-negative"
    )
    assert err(mode="sparse", k=2, sparse_query=[(1, float("nan"))]) == (
        "invalid operation: sparse vector contains NaN or infinite value"
    )
    # k = 0 answers before the query is looked at; so does a hybrid query with both halves.
    assert db.vector_search("sparse", 0, sparse_query=[(1, -1.0)]) == []
    assert db.vector_search("hybrid", 0, dense_query=[float("nan")], sparse_query=[(1, -1.0)]) == []
    assert db.vector_search("sparse", 3, sparse_query=[(1, 0.0)]) == []


def test_label_filter_matching_no_node_still_checks_the_query(db, dense_db):
    db.upsert_node("A", "a", sparse_vector=[(1, 1.0)])
    unknown = {"labels": ["Nope"]}
    assert db.vector_search("sparse", 3, sparse_query=[(1, 1.0)], label_filter=unknown) == []
    # All-of with one unknown name matches nothing either.
    assert db.vector_search("sparse", 3, sparse_query=[(1, 1.0)], label_filter={"labels": ["A", "Nope"]}) == []
    assert db.vector_search("sparse", 3, sparse_query=[(1, 1.0)], label_filter={"labels": ["A", "Nope"], "mode": "any"})
    with pytest.raises(VelvaRootError, match="requires dense_query"):
        db.vector_search("dense", 3, label_filter=unknown)
    # Without a dense configuration the query cannot be judged, so no error.
    assert db.vector_search("dense", 3, dense_query=[1.0], label_filter=unknown) == []
    with pytest.raises(VelvaRootError, match="dense vector length 1 does not match configured dimension 2"):
        dense_db.vector_search("dense", 3, dense_query=[1.0], label_filter=unknown)
    with pytest.raises(VelvaRootError, match="vector_search ef_search must be > 0"):
        dense_db.vector_search("hybrid", 3, dense_query=[1.0, 0.0], ef_search=0, label_filter=unknown)


def test_scope_restricts_to_what_the_traversal_reaches(db):
    ids = [db.upsert_node("N", f"n{i}", sparse_vector=[(1, float(i + 1))]) for i in range(4)]
    db.upsert_edge(ids[0], ids[1], "R")
    db.upsert_edge(ids[1], ids[2], "R")
    db.upsert_edge(ids[2], ids[3], "S")
    db.flush()
    q = [(1, 1.0)]

    def scoped(**kwargs):
        return [h.node_id for h in db.vector_search("sparse", 10, sparse_query=q, scope_start_node_id=ids[0], **kwargs)]

    assert scoped(scope_max_depth=0) == [ids[0]]
    assert scoped(scope_max_depth=2) == [ids[2], ids[1], ids[0]]
    assert scoped(scope_max_depth=5, scope_edge_label_filter=["R"]) == [ids[2], ids[1], ids[0]]
    assert scoped(scope_max_depth=5, scope_edge_label_filter=["Unknown"]) == [ids[0]]
    assert scoped(scope_max_depth=5, scope_direction="incoming") == [ids[0]]
    missing = db.vector_search("sparse", 10, sparse_query=q, scope_start_node_id=999, scope_max_depth=3)
    assert missing == []
    db.delete_node(ids[0])
    assert scoped(scope_max_depth=3) == []


def test_hybrid_fusion(dense_db):
    a = dense_db.upsert_node("A", "a", dense_vector=[1.0, 0.0], sparse_vector=[(1, 1.0)])
    b = dense_db.upsert_node("A", "b", dense_vector=[0.5, 0.0], sparse_vector=[(2, 1.0)])
    c = dense_db.upsert_node("A", "c", dense_vector=[0.1, 0.0])
    dq, sq = [1.0, 0.0], [(1, 2.0), (2, 1.0)]
    # a is first in both lists, b second in both, c third in the dense list only.
    rank = hits(dense_db.vector_search("hybrid", 10, dense_query=dq, sparse_query=sq))
    assert rank == [(a, f32(f32(1 / 61) + f32(1 / 61))), (b, f32(f32(1 / 62) + f32(1 / 62))), (c, f32(1 / 63))]
    reciprocal = dense_db.vector_search(
        "hybrid", 10, dense_query=dq, sparse_query=sq, fusion_mode="reciprocal_rank", dense_weight=5.0
    )
    assert hits(reciprocal) == rank
    weighted = dense_db.vector_search(
        "hybrid", 2, dense_query=dq, sparse_query=sq, fusion_mode="weighted_score", dense_weight=0.5, sparse_weight=2.0
    )
    # Dense scores 1.0, 0.5, 0.1 rescale to 1, 4/9, 0; sparse 2, 1 to 1, 0.
    assert hits(weighted) == [(a, f32(0.5 + 2.0)), (b, f32(0.5 * f32(f32(0.4) / f32(0.9))))]
    only_dense = dense_db.vector_search("hybrid", 2, dense_query=dq, fusion_mode="reciprocal_rank")
    assert hits(only_dense) == hits(dense_db.vector_search("dense", 2, dense_query=dq))
