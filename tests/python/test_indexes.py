"""Secondary property indexes: declaring, dropping and listing them, and equality finds that give the same
answers whether an index is absent, building, ready, failed or dropped."""

import glob
import os
import random
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError


def prop(key, kind="equality"):
    return {"kind": kind, "fields": [{"source": "property", "key": key}]}


DB_OPTIONS = dict(memtable_flush_threshold=8192, compact_after_n_flushes=1000)


def wait_for_state(db, index_id, leave="building", timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        infos = [i for i in db.list_node_property_indexes() if i.index_id == index_id]
        if not infos or infos[0].state != leave or time.monotonic() > deadline:
            return infos[0] if infos else None
        time.sleep(0.005)


BAD_SPECS = [
    ([], TypeError, "invalid secondary index: spec must be a mapping"),
    ({"kind": "equality", "fields": [], "name": 1}, ValueError,
     "invalid secondary index: secondary index spec does not accept field 'name'"),
    ({1: "x"}, ValueError, "invalid secondary index: secondary index spec field names must be strings"),
    ({"fields": []}, ValueError, "invalid secondary index: kind is required"),
    ({"kind": None, "fields": []}, ValueError, "invalid secondary index: kind is required"),
    ({"kind": 1, "fields": []}, ValueError, "invalid secondary index: kind must be a string"),
    ({"kind": "Equality", "fields": []}, ValueError,
     "invalid secondary index: kind must be 'equality' or 'range', got 'Equality'"),
    ({"kind": "range"}, ValueError, "invalid secondary index: fields are required"),
    ({"kind": "range", "fields": ({"source": "property", "key": "a"},)}, TypeError,
     "invalid secondary index: fields must be a list"),
    ({"kind": "range", "fields": ["a"]}, TypeError, "invalid secondary index: field must be a mapping"),
    ({"kind": "range", "fields": [{"source": "property", "key": "a", "x": 1}]}, ValueError,
     "invalid secondary index: secondary index field does not accept field 'x'"),
    ({"kind": "range", "fields": [{"key": "a"}]}, ValueError, "invalid secondary index: field source is required"),
    ({"kind": "range", "fields": [{"source": "prop"}]}, ValueError,
     "invalid secondary index: field source must be 'property' or 'metadata', got 'prop'"),
    ({"kind": "range", "fields": [{"source": "property"}]}, ValueError,
     "invalid secondary index: property fields require key"),
    ({"kind": "range", "fields": [{"source": "property", "key": 3}]}, ValueError,
     "invalid secondary index: property key must be a string"),
    ({"kind": "range", "fields": [{"source": "metadata"}]}, ValueError,
     "invalid secondary index: metadata fields require field"),
    ({"kind": "range", "fields": [{"source": "metadata", "field": "from"}]}, ValueError,
     "invalid secondary index: unsupported node metadata field 'from'"),
    ({"kind": "range", "fields": [{"source": "metadata", "field": "Weight"}]}, ValueError,
     "invalid secondary index: unsupported node metadata field 'Weight'"),
]


@pytest.mark.parametrize("spec,error,message", BAD_SPECS)
def test_malformed_specs_are_refused_before_the_engine_even_when_closed(db, spec, error, message):
    with pytest.raises(error) as raised:
        db.ensure_node_property_index("A", spec)
    assert str(raised.value) == message
    db.close()
    with pytest.raises(error) as raised:
        db.drop_node_property_index("A", spec)
    assert str(raised.value) == message


def test_edge_specs_take_edge_metadata_names(db):
    info = db.ensure_edge_property_index("KNOWS", {"kind": "range", "fields": [
        {"source": "metadata", "field": "valid_from"}, {"source": "property", "key": "w"}]})
    assert info.fields == [{"source": "metadata", "field": "valid_from"}, {"source": "property", "key": "w"}]
    assert info.compound is True
    with pytest.raises(ValueError, match="unsupported edge metadata field 'key'"):
        db.ensure_edge_property_index("KNOWS", {"kind": "range", "fields": [{"source": "metadata", "field": "key"}]})


def test_engine_checks_of_the_field_list(db):
    nine = {"kind": "equality", "fields": [{"source": "property", "key": str(i)} for i in range(9)]}
    cases = [
        ({"kind": "equality", "fields": []}, "invalid operation: invalid secondary index: field list must contain 1 to 8 fields"),
        (nine, "invalid operation: invalid secondary index: compound secondary indexes support at most 8 fields"),
        ({"kind": "equality", "fields": [{"source": "property", "key": "a"}, {"source": "property", "key": "a"}]},
         "invalid operation: invalid secondary index: duplicate field property `a`"),
        (prop(""), "invalid operation: invalid secondary index: property key must not be empty"),
    ]
    for spec, message in cases:
        with pytest.raises(VelvaRootError) as raised:
            db.ensure_node_property_index("A", spec)
        assert str(raised.value) == message
    assert db.list_node_property_indexes() == []


def test_declarations_keep_their_identity_and_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    with VelvaRoot.open(path) as db:
        first = db.ensure_node_property_index("Person", prop("name"))
        assert (first.label, first.kind, first.compound, first.last_error) == ("Person", "equality", False, None)
        assert first.fields == [{"source": "property", "key": "name"}]
        assert first.state in ("building", "ready")
        assert db.ensure_node_property_index("Person", prop("name")).index_id == first.index_id
        ranged = db.ensure_node_property_index("Person", prop("name", "range"))
        weight = db.ensure_node_property_index("Person", {"kind": "equality", "fields": [
            {"source": "metadata", "field": "weight"}]})
        assert len({first.index_id, ranged.index_id, weight.index_id}) == 3
        db.ensure_edge_property_index("KNOWS", prop("since"))
        db.ensure_node_property_index("Animal", prop("name"))
        assert db.drop_node_property_index("Nobody", prop("name")) is False
        assert "Nobody" not in [label.label for label in db.list_node_labels()]
        listed = [(i.label, i.index_id, i.kind) for i in db.list_node_property_indexes()]
        # By label token (Person was declared first), then fields, then kind.
        assert listed[0][0] == "Person" and listed[-1][0] == "Animal"
        assert [i.label for i in db.list_edge_property_indexes()] == ["KNOWS"]
        assert db.drop_node_property_index("Person", prop("name", "range")) is True
        assert db.drop_node_property_index("Person", prop("name", "range")) is False
        before = [(i.label, i.index_id, i.fields, i.kind) for i in db.list_node_property_indexes()]
    with VelvaRoot.open(path) as db:
        assert [(i.label, i.index_id, i.fields, i.kind) for i in db.list_node_property_indexes()] == before
        again = db.ensure_node_property_index("Person", prop("name", "range"))
        assert again.index_id > max(b[1] for b in before)


def same_value(a, b):
    """The engine's equality: numbers of any kind by exact value, everything else by kind and value."""
    def numeric(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool)
    if numeric(a) and numeric(b):
        return a == b
    return type(a) is type(b) and a == b


VALUES = [0, 1, 2, 1.0, 2.0, 1.5, "1", "a", True, False, None, b"1", 2**63, 2**64 - 1]


def test_finds_agree_with_a_model_whatever_the_index_state(tmp_path):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, memtable_flush_threshold=8192, compact_after_n_flushes=1000)
    model = {}  # node id -> value, or a marker for a node without the property

    def write_round(count):
        for _ in range(count):
            key = f"k{rng.randrange(400)}"
            if rng.random() < 0.15:
                props = {}
            else:
                props = {"v": rng.choice(VALUES)}
            node_id = db.upsert_node(["P"], key, props=props)
            model[node_id] = props.get("v", ...)
        for node_id in rng.sample(sorted(model), min(5, len(model))):
            if rng.random() < 0.5:
                db.delete_node(node_id)
                del model[node_id]

    def check(state):
        for probe in VALUES + [7, 0.5, "zz"]:
            expected = sorted(n for n, v in model.items() if v is not ... and same_value(v, probe))
            got = list(db.find_nodes("P", "v", probe))
            assert got == expected, (seed, state, probe)
            limit = rng.randrange(1, 4)
            pages, after = [], None
            while True:
                page = db.find_nodes_paged("P", "v", probe, limit=limit, after=after)
                pages.extend(page.items)
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            assert pages == expected, (seed, state, probe, limit)

    write_round(150)
    db.flush()
    write_round(150)
    check("absent")
    info = db.ensure_node_property_index("P", prop("v"))
    check("building or ready")
    assert wait_for_state(db, info.index_id).state == "ready"
    check("ready")
    write_round(150)
    db.flush()
    write_round(50)
    check("ready with new segments")
    db.close()

    # A damaged sidecar: the index fails at the next open, the finds answer by scans and agree.
    files = glob.glob(os.path.join(path, "segments", "*", "secondary_indexes", f"node_prop_eq_{info.index_id}*"))
    assert files
    with open(files[0], "r+b") as handle:
        handle.seek(192)
        handle.write(b"\x00\x00\x00\x00\x00\x00\x00\x10")
    db = VelvaRoot.open(path, memtable_flush_threshold=8192, compact_after_n_flushes=1000)
    failed = [i for i in db.list_node_property_indexes() if i.index_id == info.index_id][0]
    assert failed.state == "failed" and failed.last_error.startswith("corrupt record: ")
    check("failed")
    revived = db.ensure_node_property_index("P", prop("v"))
    assert (revived.index_id, revived.state, revived.last_error) == (info.index_id, "building", None)
    assert wait_for_state(db, info.index_id).state == "ready"
    check("rebuilt")
    assert db.drop_node_property_index("P", prop("v")) is True
    check("dropped")
    db.close()


def test_list_reports_what_a_closed_database_is(db):
    db.close()
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.list_node_property_indexes()
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.ensure_node_property_index("A", prop("x"))


def test_range_finds_agree_with_a_model_with_and_without_a_range_index(tmp_path):
    from velvaroot import PropertyRangeBound

    seed = random.randrange(2**32)
    rng = random.Random(seed)
    db = VelvaRoot.open(str(tmp_path / "db"), memtable_flush_threshold=8192, compact_after_n_flushes=1000)
    model = {}
    numbers = [-3, -1, 0, 1, 2, 2.0, 2.5, 4, 7.25, 10, "5", True, None]

    def write_round(count):
        for _ in range(count):
            value = rng.choice(numbers)
            props = {} if value is None else {"v": value}
            node_id = db.upsert_node(["P"], f"k{rng.randrange(300)}", props=props)
            model[node_id] = value

    def check(state):
        for _ in range(15):
            lo, hi = sorted(rng.sample(range(-4, 12), 2))
            lower = PropertyRangeBound(lo, inclusive=rng.random() < 0.5, domain="int")
            upper = PropertyRangeBound(hi, inclusive=rng.random() < 0.5, domain="int")
            expected = sorted(
                (float(v), n) for n, v in model.items()
                if isinstance(v, (int, float)) and not isinstance(v, bool)
                and (lo <= v if lower.inclusive else lo < v) and (v <= hi if upper.inclusive else v < hi))
            assert list(db.find_nodes_range("P", "v", lower, upper)) == [n for _, n in expected], (seed, state)

    write_round(120)
    db.flush()
    write_round(120)
    check("absent")
    info = db.ensure_node_property_index("P", prop("v", "range"))
    assert wait_for_state(db, info.index_id).state == "ready"
    check("ready")
    write_round(100)
    db.flush()
    check("ready with new segments")
    db.drop_node_property_index("P", prop("v", "range"))
    check("dropped")
    db.close()
