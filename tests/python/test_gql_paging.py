"""Paging a GQL read by cursor: the pages of a run, put together, are the unpaged answer.

Each seed builds a small graph with hubs, self-loops and parallel edges (a KNOWS and a LIKES edge between the
same two people, so that an unlabelled hop meets both), part of it written to a segment and part left in
memory, and pages random reads anchored at one person: chains of one to three hops in either direction,
unlabelled or labelled, with named or anonymous edges, with and without WHERE, SKIP and LIMIT, and with and
without ORDER BY on properties that many rows share. Every page size must give the unpaged rows: as a bag
without ORDER BY, as the same list with it; every page but the last is full, and the last has no cursor.

A write between pages is seen by the pages after it: a page holds the rows after the cursor's position in
the graph as it is when the page runs. The test of that runs each paging twice side by side with one cursor
chain each, once as pages stream and once with include_plan (the recorded plan makes the run read every
step whole), writing between pages, and the two must give the same pages and end on the same one.
"""

import random

import pytest

PEOPLE = 40
HUBS = 3
SEEDS = [3, 17, 29]
PAGE_SIZES = [1, 2, 3, 7, 50]
QUERIES_PER_SEED = 40


def build_graph(db, rng):
    ids = [db.upsert_node(["P"], f"n{i}", props={"g": i % 3, "w": rng.randrange(4)}) for i in range(PEOPLE)]
    edges = []

    def link(a, b):
        label = rng.choice(["KNOWS", "LIKES"])
        edges.append(db.upsert_edge(ids[a], ids[b], label))
        if rng.random() < 0.2:  # the other label too: a parallel edge for an unlabelled hop
            edges.append(db.upsert_edge(ids[a], ids[b], "LIKES" if label == "KNOWS" else "KNOWS"))

    for i in range(PEOPLE):
        fanout = 12 if i < HUBS else rng.randrange(1, 5)
        for b in rng.sample(range(PEOPLE), fanout):
            link(i, b)
        if i == PEOPLE // 2:
            db.flush()
    for i in rng.sample(range(PEOPLE), 4):
        link(i, i)
    return ids, edges


def random_query(rng):
    """A read anchored at $k, and whether its ORDER BY fixes the order of its rows."""
    hops = rng.randint(1, 3)
    text = "MATCH (n0:P {elementKey: $k})"
    for i in range(1, hops + 1):
        label = rng.choice([":KNOWS", ":LIKES", ""])
        edge = f"e{i}" if rng.random() < 0.3 else ""
        inner = f"[{edge}{label}]" if edge or label else "[]"
        text += f"-{inner}->(n{i})" if rng.random() < 0.75 else f"<-{inner}-(n{i})"
    if rng.random() < 0.3:
        text += f" WHERE n{rng.randint(1, hops)}.w <> 2"
    # Fewer columns than bindings make equal rows; w and g repeat across people.
    columns = [f"elementKey(n{i}) AS k{i}" for i in range(hops + 1) if rng.random() < 0.6]
    columns += [f"n{i}.w AS w{i}" for i in range(hops + 1) if rng.random() < 0.3]
    if not columns:
        columns = [f"elementKey(n{hops}) AS k{hops}"]
    text += " RETURN " + ", ".join(columns)
    ordered = rng.random() < 0.5
    if ordered:
        keys = [f"n{rng.randint(0, hops)}.w{rng.choice(['', ' DESC'])}"]
        if rng.random() < 0.5:
            keys.append(f"n{rng.randint(0, hops)}.g{rng.choice(['', ' DESC'])}")
        text += " ORDER BY " + ", ".join(keys)
    if rng.random() < 0.2:
        text += f" SKIP {rng.randint(1, 5)}"
    if rng.random() < 0.2:
        text += f" LIMIT {rng.randint(1, 30)}"
    return text, ordered


def unpaged(db, text, params):
    page = db.execute_gql(text, params, compact_rows=True)
    assert page["next_cursor"] is None, text
    return [tuple(row) for row in page["rows"]]


def paged(db, text, params, size, bound):
    rows, cursor, pages = [], None, 0
    while True:
        page = db.execute_gql(text, params, compact_rows=True, max_rows=size, cursor=cursor)
        pages += 1
        assert pages <= bound, f"more than {bound} pages at page size {size}"
        rows.extend(tuple(row) for row in page["rows"])
        cursor = page["next_cursor"]
        if cursor is None:
            return rows
        assert len(page["rows"]) == size, f"a page before the last holds {len(page['rows'])} rows, not {size}"


@pytest.mark.parametrize("seed", SEEDS)
def test_pages_put_together_are_the_unpaged_answer(db, seed):
    rng = random.Random(seed)
    build_graph(db, rng)
    nonempty = 0
    for n in range(QUERIES_PER_SEED):
        text, ordered = random_query(rng)
        params = {"k": f"n{rng.randrange(PEOPLE) if rng.random() < 0.6 else rng.randrange(HUBS)}"}
        want = unpaged(db, text, params)
        nonempty += bool(want)
        for size in PAGE_SIZES:
            got = paged(db, text, params, size, len(want) // size + 2)
            where = f"seed={seed} query {n} page size {size}: {text} {params}"
            if ordered:
                assert got == want, where
            else:
                assert sorted(got) == sorted(want), where
    assert nonempty >= QUERIES_PER_SEED // 2, nonempty


def random_write(db, rng, ids, edges):
    # New edges are valid from the start of time: the two runs of a paging read at time points that may be
    # a millisecond apart, and an edge valid from between them would be seen by one run only.
    roll = rng.random()
    if roll < 0.4:
        a, b = rng.randrange(len(ids)), rng.randrange(len(ids))
        edges.append(db.upsert_edge(ids[a], ids[b], rng.choice(["KNOWS", "LIKES"]), valid_from=0))
    elif roll < 0.6 and edges:
        db.delete_edge(edges.pop(rng.randrange(len(edges))))
    elif roll < 0.8:
        # A new person reached from a hub: its id follows every other, so its rows come after the cursor.
        ids.append(db.upsert_node(["P"], f"n{len(ids)}", props={"g": 0, "w": rng.randrange(4)}))
        edges.append(db.upsert_edge(ids[rng.randrange(HUBS)], ids[-1], "KNOWS", valid_from=0))
        edges.append(db.upsert_edge(ids[-1], ids[rng.randrange(len(ids))], "KNOWS", valid_from=0))
    else:
        db.upsert_node(["P"], f"n{rng.randrange(len(ids))}", props={"g": 1, "w": rng.randrange(4)})


@pytest.mark.parametrize("seed", SEEDS)
def test_writes_between_pages_show_as_the_unstreamed_run_shows_them(db, seed):
    rng = random.Random(seed)
    ids, edges = build_graph(db, rng)
    for n in range(8):
        text, _ = random_query(rng)
        params = {"k": f"n{rng.randrange(HUBS)}"}
        size = rng.choice(PAGE_SIZES[:4])
        streamed = whole = None
        for page_number in range(200):
            a = db.execute_gql(text, params, compact_rows=True, max_rows=size, cursor=streamed)
            b = db.execute_gql(text, params, compact_rows=True, max_rows=size, cursor=whole, include_plan=True)
            where = f"seed={seed} query {n} page {page_number} size {size}: {text} {params}"
            assert a["rows"] == b["rows"], where
            # The cursors differ in the time point each run took on its first page, not in whether they come.
            assert (a["next_cursor"] is None) == (b["next_cursor"] is None), where
            streamed, whole = a["next_cursor"], b["next_cursor"]
            if streamed is None:
                break
            random_write(db, rng, ids, edges)
        else:
            pytest.fail(f"no last page after 200 pages: seed={seed} query {n}")
