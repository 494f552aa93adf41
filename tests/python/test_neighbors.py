"""Neighbour listings (neighbors, neighbors_paged) and degrees.

The graph is spread over the active memtable, frozen memtables and several segments (small flush threshold,
no compaction) with overwritten, invalidated and deleted edges and deleted nodes, and every answer is checked
against a plain Python model of what was written.
"""

import math
import random
import struct

import pytest

from velvaroot import VelvaRoot, VelvaRootError

OPEN = 2**63 - 1
FUTURE = 4_000_000_000_000


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


class Model:
    def __init__(self):
        self.nodes = {}  # id -> (label, weight)
        self.edges = {}  # id -> dict(from, to, label, weight, valid_from, valid_to)
        self.hidden_rule = None  # (label, max_weight)

    def hidden(self, node_id):
        if self.hidden_rule is None:
            return False
        label, max_weight = self.hidden_rule
        node_label, weight = self.nodes[node_id]
        return node_label == label and weight <= max_weight

    def hits(self, u, direction, labels=None, at=None):
        """(edge_id, node_id, label, weight, valid_from, valid_to) ascending by edge id, pruning applied."""
        # Every interval written here starts by 2500 and ends by 5000 or from FUTURE on, so any time in
        # between answers for the wall clock.
        at = at if at is not None else FUTURE - 1
        out = []
        if u in self.nodes and self.hidden(u):
            return out  # a hidden node's own edges are hidden too
        for eid in sorted(self.edges):
            e = self.edges[eid]
            if direction == "outgoing" and e["from"] != u:
                continue
            if direction == "incoming" and e["to"] != u:
                continue
            if direction == "both" and u not in (e["from"], e["to"]):
                continue
            if labels is not None and e["label"] not in labels:
                continue
            if not (e["valid_from"] <= at < e["valid_to"]):
                continue
            if direction == "outgoing":
                v = e["to"]
            elif direction == "incoming":
                v = e["from"]
            else:
                v = e["to"] if e["from"] == u else e["from"]
            if self.hidden(v):
                continue
            out.append((eid, v, e["label"], f32(e["weight"]), e["valid_from"], e["valid_to"]))
        return out


def entry_tuple(n):
    return (n.edge_id, n.node_id, n.label, n.weight, n.valid_from, n.valid_to)


def walk_pages(db, node_id, limit, **kwargs):
    items, after = [], None
    for _ in range(10000):
        page = db.neighbors_paged(node_id, limit=limit, after=after, **kwargs)
        assert len(page) == len(page.items)
        if limit:
            assert len(page.items) <= limit
        items.extend(entry_tuple(n) for n in page.items)
        if page.next_cursor is None:
            return items
        assert page.items and page.next_cursor == page.items[-1].edge_id
        after = page.next_cursor
    raise AssertionError("paging did not end")


def build_random(db, seed, model):
    rng = random.Random(seed)
    froms = [0, 1000, 2500]
    tos = [5000, FUTURE, OPEN]
    for round_ in range(4):
        for i in range(60):
            roll = rng.random()
            if len(model.nodes) < 4 or roll < 0.15:
                label = rng.choice(["A", "B"])
                weight = rng.choice([0.2, 1.0])
                nid = db.upsert_node([label], f"n{round_}-{i}", weight=weight, props={"pad": "x" * 40})
                model.nodes[nid] = (label, weight)
            elif roll < 0.5 or not model.edges:
                a = rng.choice(sorted(model.nodes))
                b = a if rng.random() < 0.1 else rng.choice(sorted(model.nodes))
                label = rng.choice(["E", "F"])
                vf, vt = rng.choice(froms), rng.choice(tos)
                w = rng.choice([0.5, 1.0, 2.0])
                eid = db.upsert_edge(a, b, label, weight=w, valid_from=vf, valid_to=vt, props={"pad": "y" * 40})
                model.edges[eid] = dict(
                    {"from": a, "to": b, "label": label, "weight": w, "valid_from": vf, "valid_to": vt}
                )
            elif roll < 0.65:
                eid = rng.choice(sorted(model.edges))
                db.invalidate_edge(eid, 3000)
                model.edges[eid]["valid_to"] = 3000
            elif roll < 0.8:
                eid = rng.choice(sorted(model.edges))
                db.delete_edge(eid)
                del model.edges[eid]
            elif roll < 0.9:
                nid = rng.choice(sorted(model.nodes))
                db.delete_node(nid)
                del model.nodes[nid]
                for eid in [e for e, rec in model.edges.items() if nid in (rec["from"], rec["to"])]:
                    del model.edges[eid]
            else:
                nid = rng.choice(sorted(model.nodes))
                label, weight = model.nodes[nid]
                weight = 1.0 if weight < 0.5 else 0.2
                db.upsert_node([label], db.get_node(nid).key, weight=weight)
                model.nodes[nid] = (label, weight)
        if round_ == 2:
            db.flush()


@pytest.mark.parametrize("seed", [3, 8, 21])
def test_random_graph_matches_model(db, seed):
    model = Model()
    build_random(db, seed, model)
    if seed % 2 == 1:
        db.set_prune_policy("light", max_weight=0.3, label="B")
        model.hidden_rule = ("B", 0.3)
    probe_ids = sorted(model.nodes) + [10**9]
    for direction in ("outgoing", "incoming", "both"):
        for labels in (None, ["E"], ["F", "E", "nope"]):
            for at in (None, 999, 1000, 2999, 3000, 4999, 5000):
                kwargs = dict(direction=direction, edge_label_filter=labels, at_epoch=at)
                want_degrees = {}
                for u in probe_ids:
                    want = model.hits(u, direction, labels, at)
                    if want:
                        want_degrees[u] = len(want)
                    got = sorted(entry_tuple(n) for n in db.neighbors(u, **kwargs))
                    assert got == want, (u, kwargs)
                    for limit in (None, 0, 1, 2, 5):
                        assert walk_pages(db, u, limit, **kwargs) == want, (u, limit, kwargs)
                    if len(want) > 1:
                        assert len(db.neighbors(u, limit=1, **kwargs)) == 1
                assert db.degrees(probe_ids + probe_ids[:3], **kwargs) == want_degrees, kwargs


def test_direction_self_loop_and_validity_bounds(db):
    a = db.upsert_node(["A"], "a")
    b = db.upsert_node(["A"], "b")
    loop = db.upsert_edge(a, a, "E", weight=1.5, valid_from=0)
    starts = db.upsert_edge(a, b, "E", valid_from=10_000)
    ends = db.upsert_edge(a, b, "F", valid_from=0, valid_to=10_000)
    both = db.neighbors(a, direction="both", at_epoch=10_000)
    assert sorted(n.edge_id for n in both) == [loop, starts]
    (self_entry,) = [n for n in both if n.edge_id == loop]
    assert (self_entry.node_id, self_entry.label, self_entry.weight) == (a, "E", 1.5)
    assert sorted(n.edge_id for n in db.neighbors(a, at_epoch=9_999)) == [loop, ends]
    # A self-loop and one other edge: 2 outgoing, 1 incoming, 2 in both directions.
    assert db.degrees([a], at_epoch=10_000) == {a: 2}
    assert db.degrees([a], direction="incoming", at_epoch=10_000) == {a: 1}
    assert db.degrees([a], direction="both", at_epoch=10_000) == {a: 2}
    assert db.degrees([a, a, b, 12345], direction="both") == {a: 2, b: 1}
    assert db.degrees([]) == {}


def test_paging_cursor_and_limits(db):
    hub = db.upsert_node(["A"], "hub")
    others = [db.upsert_node(["A"], f"o{i}") for i in range(5)]
    edges = [db.upsert_edge(hub, o, "E") for o in others]
    page = db.neighbors_paged(hub, limit=2)
    assert [n.edge_id for n in page.items] == edges[:2] and page.next_cursor == edges[1]
    assert bool(page) and len(page) == 2
    page = db.neighbors_paged(hub, limit=2, after=edges[3])
    assert [n.edge_id for n in page.items] == edges[4:] and page.next_cursor is None
    assert len(db.neighbors_paged(hub, limit=0).items) == 5
    assert len(db.neighbors(hub, limit=0)) == 5
    assert len(db.neighbors(hub, limit=2)) == 2
    empty = db.neighbors_paged(hub, after=edges[-1])
    assert not empty and empty.next_cursor is None
    assert db.neighbors(10**6) == [] and not db.neighbors_paged(10**6)


def test_decay_weights_and_order(db):
    hour = 3_600_000
    at = 10 * hour
    u = db.upsert_node(["A"], "u")
    vs = [db.upsert_node(["A"], f"v{i}") for i in range(3)]
    old = db.upsert_edge(u, vs[0], "E", weight=2.0, valid_from=at - 2 * hour)
    new = db.upsert_edge(u, vs[1], "E", weight=1.0, valid_from=at)
    mid = db.upsert_edge(u, vs[2], "E", weight=1.0, valid_from=at - hour)
    got = db.neighbors(u, at_epoch=at, decay_lambda=1.0)
    # 1.0, e^-1 = 0.37 and 2 e^-2 = 0.27.
    assert [n.edge_id for n in got] == [new, mid, old]
    assert got[0].weight == 1.0
    assert got[1].weight == f32(math.exp(-1.0))
    assert got[2].weight == pytest.approx(2.0 * math.exp(-2.0), rel=1e-6)
    page = db.neighbors_paged(u, at_epoch=at, decay_lambda=1.0, after=new, limit=2)
    assert [n.edge_id for n in page.items] == [new, mid] and page.next_cursor is None
    plain = db.neighbors(u, at_epoch=at)
    for rate in (0, float("nan")):
        assert [entry_tuple(n) for n in db.neighbors(u, at_epoch=at, decay_lambda=rate)] == [
            entry_tuple(n) for n in plain
        ]
    for call in (db.neighbors, db.neighbors_paged):
        with pytest.raises(VelvaRootError, match="^invalid operation: decay_lambda must be non-negative$"):
            call(u, decay_lambda=-0.5)
        # The filter is resolved first: no known label answers empty even with a negative rate.
        assert not call(u, decay_lambda=-0.5, edge_label_filter=["nope"])


def test_label_filters(db):
    u = db.upsert_node(["A"], "u")
    v = db.upsert_node(["A"], "v")
    e = db.upsert_edge(u, v, "E")
    f = db.upsert_edge(u, v, "F")
    assert sorted(n.edge_id for n in db.neighbors(u, edge_label_filter=[])) == [e, f]
    assert [n.edge_id for n in db.neighbors(u, edge_label_filter=("F", "nope", "F"))] == [f]
    assert db.neighbors(u, edge_label_filter=["nope"]) == []
    page = db.neighbors_paged(u, edge_label_filter=["nope", "other"])
    assert page.items == [] and page.next_cursor is None
    assert db.degrees([u], edge_label_filter=["nope"]) == {}
    assert db.degrees([u], edge_label_filter=["E"]) == {u: 1}
    for call, first in ((db.neighbors, u), (db.neighbors_paged, u), (db.degrees, [u])):
        with pytest.raises(VelvaRootError, match="^invalid operation: label token name must not be empty$"):
            call(first, edge_label_filter=["nope", ""])
        with pytest.raises(TypeError, match="^argument 'edge_label_filter': a str is not accepted"):
            call(first, edge_label_filter="E")
        with pytest.raises(ValueError, match=r"^Invalid direction 'Both'\. Must be 'outgoing', 'incoming', or 'both'\.$"):
            call(first, direction="Both")


def test_pruned_neighbours_limit_and_degrees(db):
    u = db.upsert_node(["A"], "u")
    hidden = [db.upsert_node(["B"], f"h{i}", weight=0.1) for i in range(3)]
    shown = [db.upsert_node(["A"], f"s{i}") for i in range(2)]
    for x in hidden + shown:
        db.upsert_edge(u, x, "E")
    db.flush()
    db.set_prune_policy("light", max_weight=0.3, label="B")
    assert [n.node_id for n in db.neighbors(u, limit=2)] == shown
    assert [n.node_id for n in db.neighbors(u, limit=1)] == shown[:1]
    # A hidden node's edges are not there for either end.
    assert db.degrees([u, hidden[0]], direction="both") == {u: 2}
    assert db.neighbors(hidden[0], direction="both") == []
    page = db.neighbors_paged(u, limit=2)
    assert [n.node_id for n in page.items] == shown and page.next_cursor == page.items[-1].edge_id
    last = db.neighbors_paged(u, limit=2, after=page.next_cursor)
    assert not last and last.next_cursor is None


def test_arguments_and_closed_database(db):
    with pytest.raises(TypeError, match=r"takes 1 positional arguments but 2 were given"):
        db.neighbors(1, "both")
    with pytest.raises(TypeError, match="^argument 'node_ids': a str is not accepted"):
        db.degrees("12")
    with pytest.raises(TypeError, match="^argument 'node_ids': 'int' object cannot be converted to 'Sequence'"):
        db.degrees(5)
    with pytest.raises(OverflowError):
        db.neighbors(-1)
    assert VelvaRoot.neighbors.__text_signature__ == (
        '($self, node_id, *, direction="outgoing", edge_label_filter=None, limit=None, at_epoch=None, '
        "decay_lambda=None)"
    )
    db.close()
    for call, first in ((db.neighbors, 1), (db.neighbors_paged, 1), (db.degrees, [1])):
        with pytest.raises(VelvaRootError, match="^Database is closed$"):
            call(first)
        with pytest.raises(ValueError):
            call(first, direction="sideways")


# neighbors and neighbors_paged convert their arguments in signature order and parse the direction's text
# last, so with two bad arguments the earlier one is reported; the paged form's `after` sits between limit
# and at_epoch.
@pytest.mark.parametrize(
    "kwargs, reported",
    [
        ({"node_id": "x", "edge_label_filter": "E"}, TypeError("node_id")),
        ({"edge_label_filter": "E", "limit": "x"}, TypeError("edge_label_filter")),
        ({"limit": "x", "at_epoch": "x"}, TypeError("limit")),
        ({"limit": -1, "decay_lambda": "x"}, OverflowError(None)),
        ({"at_epoch": "x", "decay_lambda": "x"}, TypeError("at_epoch")),
        ({"direction": "sideways", "decay_lambda": "x"}, TypeError("decay_lambda")),
        ({"direction": 5, "limit": "x"}, TypeError("direction")),
    ],
)
@pytest.mark.parametrize("method", ["neighbors", "neighbors_paged"])
def test_argument_errors_in_signature_order(db, method, kwargs, reported):
    call = getattr(db, method)
    kwargs = dict(kwargs)
    node_id = kwargs.pop("node_id", 1)
    match = f"^argument '{reported.args[0]}'" if reported.args[0] else None
    with pytest.raises(type(reported), match=match):
        call(node_id, **kwargs)


@pytest.mark.parametrize(
    "kwargs, reported",
    [
        ({"limit": "x", "after": "x"}, "limit"),
        ({"after": "x", "at_epoch": "x"}, "after"),
        ({"after": "x", "decay_lambda": "x"}, "after"),
    ],
)
def test_paged_after_is_converted_between_limit_and_at_epoch(db, kwargs, reported):
    with pytest.raises(TypeError, match=f"^argument '{reported}'"):
        db.neighbors_paged(1, **kwargs)
