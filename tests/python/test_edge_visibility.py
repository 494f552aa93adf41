"""Edges are there only with both endpoints: every read that hands out edges hides an edge whose endpoint is
deleted or hidden by a prune policy, the same edges before and after a compaction drops them for good."""

import random

import pytest

DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


def edge_reads(db, node_ids, edge_ids, labels):
    """Everything the edge reads show, in comparable form."""
    out = {}
    out["get_edge"] = {e: (db.get_edge(e) or None) and db.get_edge(e).id for e in edge_ids}
    out["get_edges"] = [e.id if e else None for e in db.get_edges(edge_ids)]
    for label in labels:
        out["edges_by_label", label] = sorted(db.edges_by_label(label))
        out["get_edges_by_label", label] = sorted(e.id for e in db.get_edges_by_label(label))
        out["count", label] = db.count_edges_by_label(label)
        for limit in (1, 3):
            ids, after = [], None
            while True:
                page = db.edges_by_label_paged(label, limit=limit, after=after)
                ids.extend(page.items)
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            out["paged", label, limit] = ids
        pages, after = [], None
        while True:
            page = db.get_edges_by_label_paged(label, limit=2, after=after)
            pages.extend(e.id for e in page.items)
            if page.next_cursor is None:
                break
            after = page.next_cursor
        out["get_paged", label] = pages
    for n in node_ids:
        for direction in ("outgoing", "incoming", "both"):
            out["neighbors", n, direction] = sorted(h.edge_id for h in db.neighbors(n, direction=direction))
            paged, after = [], None
            while True:
                page = db.neighbors_paged(n, direction=direction, limit=2, after=after)
                paged.extend(h.edge_id for h in page.items)
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            out["neighbors_paged", n, direction] = sorted(paged)
    for direction in ("outgoing", "incoming", "both"):
        out["degrees", direction] = db.degrees(node_ids, direction=direction)
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_edge_reads_hide_edges_of_pruned_and_deleted_endpoints_before_and_after_compaction(db, seed):
    rng = random.Random(seed)
    nodes = {}  # id -> weight
    edges = {}  # id -> (from, to, label)
    deleted = set()
    for round_ in range(4):
        for i in range(30):
            weight = rng.choice([0.25, 1.0])
            nodes[db.upsert_node(["P"], f"{round_}-{i}", weight=weight, props={"pad": "x" * 30})] = weight
        live = sorted(set(nodes) - deleted)
        for _ in range(40):
            a, b = rng.choice(live), rng.choice(live)
            label = rng.choice(["R", "S"])
            edges[db.upsert_edge(a, b, label, props={"pad": "y" * 30})] = (a, b, label)
        # An edge that the delete below does not cascade to (no longer valid), and one written after it.
        victim = rng.choice(live)
        expired = db.upsert_edge(victim, rng.choice(live), "R", valid_from=0, valid_to=1)
        edges[expired] = (victim, db.get_edge(expired).to_id, "R")
        db.delete_node(victim)
        deleted.add(victim)
        survivor = rng.choice(sorted(set(nodes) - deleted))
        late = db.upsert_edge(survivor, victim, "S")
        edges[late] = (survivor, victim, "S")
        if round_ < 3:
            db.flush()
    db.set_prune_policy("light", max_weight=0.5, label="P")

    def shown(e):
        a, b, _ = edges[e]
        return all(n not in deleted and nodes[n] > 0.5 for n in (a, b))

    node_ids = sorted(nodes)
    edge_ids = sorted(edges)
    before = edge_reads(db, node_ids, edge_ids, ["R", "S"])
    expected = [e for e in edge_ids if shown(e)]
    assert [e for e in before["get_edges"] if e is not None] == expected
    assert sorted(before["edges_by_label", "R"] + before["edges_by_label", "S"]) == expected
    assert before["count", "R"] + before["count", "S"] == len(expected)
    for n in node_ids:
        incident = sorted(e for e in expected if n in edges[e][:2])
        assert before["neighbors", n, "both"] == incident
        assert before["neighbors_paged", n, "both"] == incident
        assert before["degrees", "both"].get(n, 0) == len(set(incident)), n
    for e in edge_ids:
        a, b, label = edges[e]
        found = db.get_edge_by_triple(a, b, label)
        assert (found is not None) == shown(e) or any(
            shown(o) and edges[o] == edges[e] for o in edge_ids), e

    db.compact()
    after = edge_reads(db, node_ids, edge_ids, ["R", "S"])
    assert after == before


def test_an_edge_to_a_deleted_node_is_neither_listed_nor_counted(db):
    a, b = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "b")
    db.delete_node(b)
    e = db.upsert_edge(a, b, "R")
    for flush in (False, True):
        if flush:
            db.flush()
        assert db.get_edge(e) is None and db.get_edges([e]) == [None]
        assert db.get_edge_by_triple(a, b, "R") is None
        assert list(db.edges_by_label("R")) == [] and db.count_edges_by_label("R") == 0
        assert db.neighbors(a) == [] and list(db.neighbors_paged(a).items) == []
        assert db.degrees([a]) == {} and db.degrees([a], direction="both") == {}
