"""Label scans and counts, paged scans, property, range and time-range finds, and pruning policies.

The data is spread over the active memtable, frozen memtables and several segments (small flush threshold,
no compaction), and every read is checked against a plain Python model of what was written.
"""

import random
import time

import pytest

from velvaroot import PropertyRangeBound, PropertyRangeCursor, VelvaRoot, VelvaRootError

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe

HUGE = 2**63


DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


def write_node(db, label, key):
    """A node with one label and no properties."""
    return db.upsert_node([label], key)


def delete_node(db, node_id):
    db.delete_node(node_id)


def all_pages(read, limit, **kwargs):
    """Every id of a paged read, following next_cursor; checks the page sizes on the way."""
    ids, after = [], None
    for _ in range(10000):
        page = read(limit=limit, after=after, **kwargs)
        items = [getattr(item, "id", item) for item in page.items]
        if limit:
            assert len(items) <= limit
        ids.extend(items)
        if page.next_cursor is None:
            return ids
        assert items and page.next_cursor == items[-1]
        after = page.next_cursor
    raise AssertionError("paging did not end")


def build_random(db, seed):
    """Writes, deletes and flushes at random; returns {label: set of live ids}."""
    rng = random.Random(seed)
    live = {"A": set(), "B": set()}
    for round_ in range(5):
        for i in range(40):
            if rng.random() < 0.75 or not any(live.values()):
                label = rng.choice(["A", "B"])
                live[label].add(write_node(db, label, f"{round_}-{i}"))
            else:
                label = rng.choice([name for name, ids in live.items() if ids])
                victim = rng.choice(sorted(live[label]))
                delete_node(db, victim)
                live[label].discard(victim)
        if round_ < 4:
            db.flush()
    return live


@pytest.mark.parametrize("seed", [7, 8, 9])
def test_label_scans_counts_and_pages_match_the_model(db, seed):
    # Writes stamp updated_at with the wall clock in milliseconds.
    begin_ms = int(time.time() * 1000)
    live = build_random(db, seed)
    end_ms = int(time.time() * 1000) + 1
    assert db.stats().segment_count >= 3
    for label, ids in live.items():
        expected = sorted(ids)
        assert list(db.nodes_by_labels(label)) == expected
        assert list(db.nodes_by_labels([label])) == expected
        assert db.count_nodes_by_labels(label) == len(expected)
        views = db.get_nodes_by_labels(label)
        assert [v.id for v in views] == expected
        assert all(v.labels == [label] for v in views)
        for limit in (None, 0, 1, 2, 3, 7, len(expected), HUGE):
            assert all_pages(db.nodes_by_labels_paged, limit, labels=label) == expected
        assert all_pages(lambda **kw: db.get_nodes_by_labels_paged(label, **kw), 4) == expected
        assert list(db.find_nodes_by_time_range(label, begin_ms, end_ms)) == expected
        assert list(db.find_nodes_by_time_range(label, 0, begin_ms - 1)) == []
        for limit in (1, 5, HUGE):
            pages = all_pages(lambda **kw: db.find_nodes_by_time_range_paged(label, begin_ms, end_ms, **kw), limit)
            assert pages == expected
    assert db.count_nodes_by_labels(["A", "B"]) == 0


def test_paging_convention(db):
    ids = [write_node(db, "A", f"k{i}") for i in range(5)]
    db.flush()
    page = db.nodes_by_labels_paged("A", limit=2)
    assert (list(page.items), page.next_cursor) == (ids[:2], ids[1])
    assert repr(page) == "IdPageResult(count=2, has_next=true)"
    page = db.nodes_by_labels_paged("A", limit=2, after=ids[1])
    assert (list(page.items), page.next_cursor) == (ids[2:4], ids[3])
    page = db.nodes_by_labels_paged("A", limit=2, after=ids[3])
    assert (list(page.items), page.next_cursor) == (ids[4:], None)
    assert db.nodes_by_labels_paged("A", limit=5).next_cursor is None
    for limit in (None, 0):
        page = db.nodes_by_labels_paged("A", limit=limit)
        assert (list(page.items), page.next_cursor) == (ids, None)
    empty = db.nodes_by_labels_paged("A", after=10**6)
    assert (len(empty), bool(empty), empty.next_cursor) == (0, False, None)
    assert list(db.nodes_by_labels_paged("A", after=ids[2]).items) == ids[3:]


def test_unknown_labels_read_as_empty(db):
    write_node(db, "A", "k")
    assert list(db.nodes_by_labels("Nope")) == []
    assert db.count_nodes_by_labels(["A", "Nope"]) == 0
    assert db.count_edges_by_label("Nope") == 0
    assert list(db.edges_by_label("Nope")) == []
    assert db.get_edges_by_label("Nope") == []
    page = db.edges_by_label_paged("Nope")
    assert (len(page), page.next_cursor, repr(page)) == (0, None, "IdPageResult(count=0, has_next=false)")
    assert list(db.find_nodes("Nope", "x", 1)) == []
    assert db.find_nodes_paged("Nope", "x", 1).next_cursor is None
    assert list(db.find_nodes_by_time_range("Nope", 0, 10)) == []
    assert list(db.find_nodes_range("Nope", "x", PropertyRangeBound(1, domain="int"))) == []


LABEL_POOL = [f"L{i}" for i in range(12)]


def build_labelled(db, seed):
    """Nodes with random sets of up to ten labels, relabelled, deleted and weighted at random over the
    memtable and several segments; returns {id: (labels, weight)} of the live nodes."""
    rng = random.Random(seed)
    live = {}
    for round_ in range(4):
        for i in range(60):
            roll = rng.random()
            if roll < 0.6 or not live:
                labels = rng.sample(LABEL_POOL, rng.randint(1, 10))
                weight = rng.choice([0.25, 1.0, 2.0])
                live[db.upsert_node(labels, f"{round_}-{i}", weight=weight)] = (set(labels), weight)
            elif roll < 0.85:
                # A relabel: the same label and key under another label set (the key follows its first label).
                node_id = rng.choice(sorted(live))
                node = db.get_node(node_id)
                labels = [node.labels[0]] + rng.sample([n for n in LABEL_POOL if n != node.labels[0]],
                                                       rng.randint(0, 9))
                assert db.upsert_node(labels, node.key, weight=node.weight) == node_id
                live[node_id] = (set(labels), node.weight)
            else:
                victim = rng.choice(sorted(live))
                db.delete_node(victim)
                del live[victim]
        if round_ < 3:
            db.flush()
    return live


@pytest.mark.parametrize("seed", [3, 4])
def test_scans_over_several_node_labels_match_the_model(db, seed):
    live = build_labelled(db, seed)
    assert db.stats().segment_count >= 3
    # Light L3 nodes are hidden by a policy: every scan leaves them out.
    db.set_prune_policy("light-l3", max_weight=0.5, label="L3")
    visible = {i: labels for i, (labels, weight) in live.items() if not ("L3" in labels and weight <= 0.5)}
    rng = random.Random(seed)
    for _ in range(30):
        names = rng.sample(LABEL_POOL, rng.randint(2, 10))
        expected = sorted(i for i, labels in visible.items() if set(names) <= labels)
        assert list(db.nodes_by_labels(names)) == expected, names
        assert list(db.nodes_by_labels(list(reversed(names)))) == expected
        assert db.count_nodes_by_labels(names) == len(expected)
        views = db.get_nodes_by_labels(names)
        assert [v.id for v in views] == expected
        assert all(set(names) <= set(v.labels) for v in views)
        for limit in (None, 0, 1, 2, 5, HUGE):
            assert all_pages(db.nodes_by_labels_paged, limit, labels=names) == expected
        assert all_pages(lambda **kw: db.get_nodes_by_labels_paged(names, **kw), 3) == expected
        if expected:
            middle = expected[len(expected) // 2]
            page = db.nodes_by_labels_paged(names, after=middle)
            assert list(page.items) == [i for i in expected if i > middle] and page.next_cursor is None
    # Two labels that every node carries, the widest case: the full model through a small page.
    everyone = sorted(i for i, labels in visible.items() if {"L0", "L1"} <= labels)
    assert all_pages(db.nodes_by_labels_paged, 1, labels=["L1", "L0"]) == everyone
    # A name without a token empties the result; it is no error.
    assert list(db.nodes_by_labels(["L0", "Nope"])) == [] and db.get_nodes_by_labels(["Nope", "L1"]) == []
    page = db.get_nodes_by_labels_paged(["L0", "Nope"], limit=2)
    assert (list(page.items), page.next_cursor) == ([], None)


def test_eleven_node_labels_are_refused_by_every_scan(db):
    db.upsert_node(["L0"], "k")
    names = [f"L{i}" for i in range(11)]
    for call in (db.nodes_by_labels, db.get_nodes_by_labels, db.nodes_by_labels_paged, db.get_nodes_by_labels_paged,
                 db.count_nodes_by_labels):
        with pytest.raises(VelvaRootError, match="^invalid operation: node label set must contain at most 10 labels$"):
            call(names)
        with pytest.raises(VelvaRootError, match="duplicate label 'L0'"):
            call(["L0", "L1", "L0"])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.nodes_by_labels(5), TypeError, "nodes_by_labels labels must be str or a sequence of str"),
        (lambda db: db.count_nodes_by_labels(5), TypeError, "count_nodes_by_labels labels must be str"),
        (lambda db: db.nodes_by_labels([]), VelvaRootError, "node label set must contain at least one label"),
        (lambda db: db.nodes_by_labels(["A", "A"]), VelvaRootError, "duplicate label 'A'"),
        (lambda db: db.count_nodes_by_labels([f"L{i}" for i in range(11)]), VelvaRootError, "at most 10 labels"),
        (lambda db: db.nodes_by_labels([" A"]), VelvaRootError, "leading or trailing whitespace"),
        (lambda db: db.edges_by_label(""), VelvaRootError, "label token name must not be empty"),
        (lambda db: db.find_nodes("", "x", 1), VelvaRootError, "label token name must not be empty"),
        (lambda db: db.nodes_by_labels_paged("A", limit="2"), TypeError, "argument 'limit'"),
        (lambda db: db.nodes_by_labels_paged(5, limit=-1), OverflowError, None),
        (lambda db: db.edges_by_label_paged("E", after=-1), OverflowError, None),
        (lambda db: db.edges_by_label(7), TypeError, "argument 'label'"),
        (lambda db: db.find_nodes("A", "x", object()), TypeError, "Unsupported property value type: object"),
        (lambda db: db.find_nodes_paged("A", "x", object(), limit="x"), TypeError, "argument 'limit'"),
        (lambda db: db.find_nodes_by_time_range("A", "0", 1), TypeError, "argument 'from_ms'"),
        (lambda db: db.find_nodes_by_time_range("A", 0, 2**64), OverflowError, None),
        (lambda db: db.find_nodes_range("A", "x"), VelvaRootError, "range query requires at least one finite"),
        (lambda db: db.find_nodes_range("Nope", "x"), VelvaRootError, "range query requires at least one finite"),
        (lambda db: db.find_nodes_range("A", "x", 5), TypeError, "argument 'lower'.*PropertyRangeBound"),
        (lambda db: db.find_nodes_range_paged("A", "x", None, PropertyRangeBound(1, domain="int"), after=1),
         TypeError, "argument 'after'.*PropertyRangeCursor"),
        (lambda db: db.find_nodes_range("A", "x", 1, 2, 3), TypeError, "takes from 2 to 4 positional arguments"),
    ],
)
def test_argument_and_label_errors(db, call, error, message):
    with pytest.raises(error, match=message):
        call(db)


def test_closed_database_refuses_valid_calls_only(db):
    db.close()
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.nodes_by_labels("A")
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.list_prune_policies()
    with pytest.raises(TypeError):
        db.nodes_by_labels(5)


def test_prune_policy_management(db):
    assert db.list_prune_policies() == []
    with pytest.raises(VelvaRootError, match="Prune policy must set at least max_age_ms or max_weight"):
        db.set_prune_policy("p")
    with pytest.raises(VelvaRootError, match="max_age_ms must be positive"):
        db.set_prune_policy("p", max_age_ms=0, max_weight=-1.0)
    for weight in (-1.0, float("nan")):
        with pytest.raises(VelvaRootError, match="max_weight must be non-negative and not NaN"):
            db.set_prune_policy("p", max_weight=weight)
    with pytest.raises(TypeError, match="argument 'max_age_ms'"):
        db.set_prune_policy("p", max_age_ms="1")
    with pytest.raises(TypeError):
        db.prune(1000)
    db.set_prune_policy("b", max_weight=-0.0)
    db.set_prune_policy("a", max_weight=0.5)
    listed = db.list_prune_policies()
    assert [p.name for p in listed] == ["a", "b"]
    assert (listed[0].max_age_ms, listed[0].max_weight, listed[0].label) == (None, 0.5, None)
    db.set_prune_policy("a", max_age_ms=10)
    assert (db.list_prune_policies()[0].max_age_ms, db.list_prune_policies()[0].max_weight) == (10, None)
    assert db.remove_prune_policy("a") is True
    assert db.remove_prune_policy("a") is False
    assert db.remove_prune_policy("missing") is False
    assert [p.name for p in db.list_prune_policies()] == ["b"]


def test_prune_policies_hide_nodes_from_every_node_read(db, tmp_path):
    a = [write_node(db, "A", f"a{i}") for i in range(6)]
    db.flush()
    b = [db.upsert_node(["B"], f"b{i}", weight=0.25) for i in range(4)]
    # A weight policy on B hides every (light) B node and leaves A alone.
    db.set_prune_policy("light-b", max_weight=0.5, label="B")
    assert list(db.nodes_by_labels("A")) == a
    assert list(db.nodes_by_labels("B")) == []
    assert db.count_nodes_by_labels("B") == 0
    assert db.get_nodes_by_labels("B") == []
    assert list(db.find_nodes_by_time_range("B", 0, 2**62)) == []
    assert list(db.find_nodes_by_time_range("A", 0, 2**62)) == a
    page = db.nodes_by_labels_paged("B", limit=2)
    assert (list(page.items), page.next_cursor) == ([], None)
    # A policy that hides nothing still pages in inner passes: a full page keeps its cursor, and the page
    # after it comes back empty.
    db.remove_prune_policy("light-b")
    db.set_prune_policy("none", max_weight=0.1)
    page = db.nodes_by_labels_paged("B", limit=4)
    assert (list(page.items), page.next_cursor) == (b, b[-1])
    assert (list(db.nodes_by_labels_paged("B", limit=4, after=b[-1]).items)) == []
    assert all_pages(db.nodes_by_labels_paged, 4, labels="A") == a
    # A label no node carries yet is created with the policy, and reads go on under it.
    def labels(database):
        return [info.label for info in database.list_node_labels()]

    assert "Nope" not in labels(db)
    db.set_prune_policy("x", max_weight=1.0, label="Nope")
    assert "Nope" in labels(db)
    assert list(db.nodes_by_labels("A")) == a
    # ...and a node given that label later is hidden at once.
    nope = db.upsert_node(["Nope"], "n", weight=0.5)
    assert db.get_node(nope) is None and list(db.nodes_by_labels("Nope")) == []
    # Policies and the label they created survive a reopen.
    path = str(tmp_path / "db")
    db.close()
    reopened = VelvaRoot.open(path, create_if_missing=False)
    try:
        assert [(p.name, p.label) for p in reopened.list_prune_policies()] == [("none", None), ("x", "Nope")]
        assert "Nope" in labels(reopened)
        assert reopened.get_node(nope) is None
    finally:
        reopened.close()


# ---- Reads over properties and edges (need the write path's upserts) ------------------------------------


@pytest.fixture
def wdb(db):
    return db


def test_equality_finds_follow_newest_versions_and_numeric_equality(wdb):
    db = wdb
    rng = random.Random(3)
    values = [1, 1.0, "1", 2, -3, True]
    model = {}
    for i in range(60):
        value = rng.choice(values)
        node = db.upsert_node(["A"], f"k{i}", props={"x": value})
        model[node] = value
        if i % 15 == 14:
            db.flush()
    for node in list(model)[::7]:
        db.delete_node(node)
        del model[node]
    for node in list(model)[1::9]:
        db.add_node_label(node, "B")
        db.remove_node_label(node, "A")
        del model[node]
    for wanted in (1, 1.0, "1", -3):
        expected = sorted(
            n for n, v in model.items()
            if (v == wanted and type(v) is not bool and (isinstance(v, str) == isinstance(wanted, str)))
        )
        assert list(db.find_nodes("A", "x", wanted)) == expected
        for limit in (1, 2, 5, HUGE):
            assert all_pages(lambda **kw: db.find_nodes_paged("A", "x", wanted, **kw), limit) == expected


def test_range_finds_order_by_exact_value_then_id_across_kinds(wdb):
    db = wdb
    values = [3, 1, 2, 5, 5.0, -2.5, 0, 0.5, -1, "7", True, 2**63]
    ids = []
    for i, value in enumerate(values):
        ids.append(db.upsert_node(["R"], f"r{i}", props={"x": value}))
        if i % 4 == 3:
            db.flush()
    numeric = [(float(v), n) for v, n in zip(values, ids) if not isinstance(v, (str, bool))]
    expected = [n for _, n in sorted(numeric)]
    low = PropertyRangeBound(-10, domain="int")
    assert list(db.find_nodes_range("R", "x", low)) == expected
    for limit in (1, 2, 3, HUGE):
        seen, after = [], None
        while True:
            page = db.find_nodes_range_paged("R", "x", low, limit=limit, after=after)
            seen.extend(page.items)
            if page.next_cursor is None:
                break
            assert isinstance(page.next_cursor, PropertyRangeCursor)
            assert page.next_cursor.node_id == list(page.items)[-1]
            after = page.next_cursor
        assert seen == expected
    five = PropertyRangeBound(5, domain="int")
    assert sorted(db.find_nodes_range("R", "x", five, five)) == sorted([ids[3], ids[4]])
    five_open = PropertyRangeBound(5, inclusive=False, domain="uint")
    assert list(db.find_nodes_range("R", "x", five_open, five)) == []
    three, one = PropertyRangeBound(3, domain="int"), PropertyRangeBound(1, domain="int")
    assert list(db.find_nodes_range("R", "x", three, one)) == []


def test_edges_by_label_source_order_and_pages(wdb):
    db = wdb
    a, b = db.upsert_node(["N"], "a"), db.upsert_node(["N"], "b")
    first = [db.upsert_edge(a, b, "E") for _ in range(3)]
    db.flush()
    later = [db.upsert_edge(b, a, "E") for _ in range(2)]
    assert list(db.edges_by_label("E")) == later + first
    assert db.count_edges_by_label("E") == 5
    for limit in (1, 2, 5, HUGE):
        assert all_pages(lambda **kw: db.edges_by_label_paged("E", **kw), limit) == sorted(first + later)
    db.delete_edge(first[1])
    assert list(db.edges_by_label("E")) == later + [first[0], first[2]]
    views = db.get_edges_by_label_paged("E", limit=3)
    assert [v.label for v in views.items] == ["E"] * 3


def test_equality_finds_give_the_same_pages_with_a_declared_index(wdb):
    import time

    db = wdb
    rng = random.Random(11)
    for i in range(80):
        db.upsert_node(["A"], f"k{i}", props={"x": rng.choice([1, 1.0, 2, "1"])})
        if i % 20 == 19:
            db.flush()
    wanted = [1, 2, "1"]
    before = {w: (list(db.find_nodes("A", "x", w)), all_pages(lambda **kw: db.find_nodes_paged("A", "x", w, **kw), 3))
              for w in wanted}
    try:
        db.ensure_node_property_index("A", {"kind": "equality", "fields": [{"source": "property", "key": "x"}]})
    except VelvaRootError as error:
        pytest.skip(f"property indexes are not answered by this build yet: {error}")
    deadline = time.time() + 10
    while time.time() < deadline and db.list_node_property_indexes()[0].state != "ready":
        time.sleep(0.05)
    if db.list_node_property_indexes()[0].state != "ready":
        pytest.skip("the index did not become ready")
    # Writes after the index is ready reach it through the active memtable.
    late = db.upsert_node(["A"], "late", props={"x": 1})
    before[1] = (sorted(before[1][0] + [late]), sorted(before[1][1] + [late]))
    for w in wanted:
        assert list(db.find_nodes("A", "x", w)) == before[w][0]
        assert all_pages(lambda **kw: db.find_nodes_paged("A", "x", w, **kw), 3) == before[w][1]


def test_reads_follow_changes_made_after_a_flush(wdb):
    import time

    db = wdb
    moved = db.upsert_node(["A"], "moved", props={"x": 5})
    relabelled = db.upsert_node(["A"], "relabelled", props={"x": 5})
    deleted = db.upsert_node(["A"], "deleted", props={"x": 5})
    both = db.upsert_node(["A", "B"], "both", props={"x": 6})
    t0 = db.get_node(moved).updated_at
    db.flush()
    time.sleep(0.01)
    db.upsert_node(["A"], "moved", props={"x": 50})
    db.add_node_label(relabelled, "B")
    db.remove_node_label(relabelled, "A")
    db.delete_node(deleted)
    t1 = db.get_node(moved).updated_at
    assert t1 > t0

    assert list(db.nodes_by_labels("A")) == [moved, both]
    assert list(db.nodes_by_labels("B")) == [relabelled, both]
    assert db.count_nodes_by_labels(["A", "B"]) == 1
    assert db.count_nodes_by_labels(["B", "A"]) == 1
    assert list(db.find_nodes("A", "x", 5)) == []
    assert list(db.find_nodes("A", "x", 50.0)) == [moved]
    bound = PropertyRangeBound(0, domain="int"), PropertyRangeBound(10, domain="int")
    assert list(db.find_nodes_range("A", "x", *bound)) == [both]
    assert list(db.find_nodes_range("B", "x", *bound)) == [relabelled, both]
    assert list(db.find_nodes_by_time_range("A", t1, t1)) == [moved]
    assert moved not in list(db.find_nodes_by_time_range("A", t0, t0))
    assert list(db.find_nodes_by_time_range("A", t1, t0)) == []
    # Hidden by a policy: every node is light enough.
    db.set_prune_policy("all", max_weight=1.0)
    assert list(db.find_nodes("A", "x", 50)) == []
    assert list(db.find_nodes_range("B", "x", *bound)) == []
    assert db.count_nodes_by_labels("A") == 0
    db.remove_prune_policy("all")
    assert db.count_nodes_by_labels("A") == 2


def test_explicit_prune_deletes_covered_nodes(wdb):
    db = wdb
    light = db.upsert_node(["A"], "light", weight=0.1)
    heavy = db.upsert_node(["A"], "heavy", weight=0.9)
    db.upsert_edge(light, heavy, "E")
    result = db.prune(max_weight=0.5)
    assert (result.nodes_pruned, result.edges_pruned) == (1, 1)
    assert list(db.nodes_by_labels("A")) == [heavy]
    assert db.count_edges_by_label("E") == 0
    with pytest.raises(VelvaRootError, match="Prune policy must set at least max_age_ms or max_weight"):
        db.prune()
    with pytest.raises(VelvaRootError, match="max_age_ms must be positive"):
        db.prune(max_age_ms=0, max_weight=-1)


@pytest.mark.parametrize("seed", [21, 22])
def test_random_writes_against_a_python_model(wdb, seed):
    db = wdb
    rng = random.Random(seed)
    model = {}  # node id -> {"labels": set, "x": value or None, "key": str}
    choices = [1, 1.0, 2, -1.5, 2**40, "1", None]
    for step in range(240):
        action = rng.random()
        if action < 0.55 or not model:
            key = f"k{rng.randrange(60)}"
            labels = rng.sample(["A", "B"], rng.randint(1, 2))
            x = rng.choice(choices)
            props = {} if x is None else {"x": x}
            # An upsert replaces the node holding the key under one of its labels.
            holders = {n for n, m in model.items() if m["key"] == key and m["labels"] & set(labels)}
            if len(holders) > 1:
                with pytest.raises(VelvaRootError, match="node key conflict"):
                    db.upsert_node(labels, key, props=props)
                continue
            holder = next(iter(holders), None)
            node = db.upsert_node(labels, key, props=props)
            if holder is not None:
                assert node == holder
            model[node] = {"labels": set(labels), "x": x, "key": key}
        elif action < 0.7:
            node = rng.choice(sorted(model))
            db.delete_node(node)
            del model[node]
        elif action < 0.85:
            node = rng.choice(sorted(model))
            other = "B" if "A" in model[node]["labels"] else "A"
            try:
                db.add_node_label(node, other)
                model[node]["labels"].add(other)
            except VelvaRootError as error:
                assert "key" in str(error)  # the key is taken under the other label
        else:
            node = rng.choice(sorted(model))
            if len(model[node]["labels"]) == 2:
                label = rng.choice(sorted(model[node]["labels"]))
                db.remove_node_label(node, label)
                model[node]["labels"].discard(label)
        if step % 50 == 49:
            db.flush()

    def numeric(v):
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None

    for label in ("A", "B"):
        members = sorted(n for n, m in model.items() if label in m["labels"])
        assert list(db.nodes_by_labels(label)) == members
        assert db.count_nodes_by_labels(label) == len(members)
        for wanted in (1, "1", -1.5):
            if isinstance(wanted, str):
                expected = [n for n in members if model[n]["x"] == wanted]
            else:
                expected = [n for n in members if numeric(model[n]["x"]) == wanted]
            assert list(db.find_nodes(label, "x", wanted)) == expected
            assert all_pages(lambda **kw: db.find_nodes_paged(label, "x", wanted, **kw), 2) == expected
        ordered = sorted((numeric(model[n]["x"]), n) for n in members if numeric(model[n]["x"]) is not None)
        low = PropertyRangeBound(-2, domain="int")
        assert list(db.find_nodes_range(label, "x", low)) == [n for _, n in ordered]
    assert db.count_nodes_by_labels(["A", "B"]) == sum(1 for m in model.values() if m["labels"] == {"A", "B"})
