"""Packed binary batches: batch_upsert_nodes_binary (VRNB version 2) and batch_upsert_edges_binary."""

import json
import random
import struct

import pytest

from velvaroot import VelvaRoot, VelvaRootError

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


def node_record(labels, key, props=None, weight=1.0):
    out = struct.pack("<B", len(labels))
    for label in labels:
        raw = label if isinstance(label, bytes) else label.encode()
        out += struct.pack("<H", len(raw)) + raw
    raw_key = key if isinstance(key, bytes) else key.encode()
    out += struct.pack("<fH", weight, len(raw_key)) + raw_key
    raw_props = b"" if props is None else props if isinstance(props, bytes) else json.dumps(props).encode()
    return out + struct.pack("<I", len(raw_props)) + raw_props


def node_buffer(records, count=None, version=2, magic=b"VRNB"):
    return magic + struct.pack("<HI", version, len(records) if count is None else count) + b"".join(records)


def edge_record(source, target, label, props=None, weight=1.0, valid_from=0, valid_to=0):
    raw = label if isinstance(label, bytes) else label.encode()
    raw_props = b"" if props is None else props if isinstance(props, bytes) else json.dumps(props).encode()
    return (
        struct.pack("<QQH", source, target, len(raw))
        + raw
        + struct.pack("<fqqI", weight, valid_from, valid_to, len(raw_props))
        + raw_props
    )


def edge_buffer(records, count=None):
    return struct.pack("<I", len(records) if count is None else count) + b"".join(records)


ONE = node_record(["A"], "k")

NODE_REFUSALS = [
    (b"", "Binary buffer truncated at offset 0 (need 4 bytes, have 0)"),
    (b"VRNB\x02", "Binary buffer truncated at offset 4 (need 2 bytes, have 1)"),
    (node_buffer([ONE], version=1), "Unsupported node binary batch version 1; expected version 2"),
    (
        node_buffer([ONE], magic=b"VRNA"),
        "Unsupported node binary batch format: expected VRNB version 2 header; old version 1 buffers are not supported",
    ),
    (node_buffer([ONE], count=2), f"Binary buffer truncated at offset {10 + len(ONE)} (need 1 bytes, have 0)"),
    (node_buffer([], count=4294967295), "Binary buffer truncated at offset 10 (need 1 bytes, have 0)"),
    (node_buffer([ONE]) + b"\x00", "Binary buffer has 1 trailing bytes after decoding 1 nodes"),
    (node_buffer([node_record([], "k")]), "node binary label_count must be between 1 and 10"),
    (node_buffer([node_record([f"L{i}" for i in range(11)], "k")]), "node binary label_count must be between 1 and 10"),
    (node_buffer([node_record([b""], "k")]), "label length must be between 1 and 255 bytes"),
    (node_buffer([node_record([b"x" * 256], "k")]), "label length must be between 1 and 255 bytes"),
    (node_buffer([node_record(["A", "A"], "k")]), "node binary labels contain duplicate label 'A'"),
    # A label repeated from the record before is still one of two equal labels of its own record.
    (node_buffer([ONE, node_record(["A", "A"], "k2")]), "node binary labels contain duplicate label 'A'"),
    # After a run of one valid label, a label differing from it by a trailing byte is checked in full.
    (node_buffer([ONE, ONE, node_record(["A\u00a0"], "k")]), "node label must not contain leading or trailing whitespace"),
    (node_buffer([node_record([" A"], "k")]), "node label must not contain leading or trailing whitespace"),
    (node_buffer([node_record(["A\u00a0"], "k")]), "node label must not contain leading or trailing whitespace"),
    (node_buffer([node_record(["A\tB"], "k")]), "node label must not contain ASCII control characters or NUL"),
    (node_buffer([node_record([b"\xff"], "k")]), "Invalid UTF-8 in node label: invalid utf-8 sequence of 1 bytes from index 0"),
    (node_buffer([node_record([b"ab\xe2\x82"], "k")]), "Invalid UTF-8 in node label: incomplete utf-8 byte sequence from index 2"),
    (node_buffer([node_record(["A"], b"ok\xe2\x82(")]), "Invalid UTF-8 in node key: invalid utf-8 sequence of 2 bytes from index 2"),
    (node_buffer([node_record(["A"], "k", b"null")]), "Node props must be a JSON object"),
    (node_buffer([node_record(["A"], "k", b"[1]")]), "Node props must be a JSON object"),
]


@pytest.mark.parametrize("buffer, message", NODE_REFUSALS)
def test_malformed_node_buffers_are_refused_with_their_fault(db, buffer, message):
    with pytest.raises(ValueError) as info:
        db.batch_upsert_nodes_binary(buffer)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "props, fragment",
    [
        (b'{"a": 1} x', "line 1, column 10"),
        (b'{"a": \n tru}', "line 2"),
        (b"[" * 129 + b"]" * 129, "nesting deeper than 128"),
        (b'{"s": "\xff"}', "\\xFF"),
    ],
)
def test_invalid_json_props_name_the_problem_and_where(db, props, fragment):
    with pytest.raises(ValueError) as info:
        db.batch_upsert_nodes_binary(node_buffer([node_record(["A"], "k", props)]))
    assert str(info.value).startswith("Invalid JSON in node props: ")
    assert fragment in str(info.value)


EDGE = edge_record(1, 2, "E")

EDGE_REFUSALS = [
    (b"", "Binary buffer truncated at offset 0 (need 4 bytes, have 0)"),
    (edge_buffer([EDGE], count=2), f"Binary buffer truncated at offset {4 + len(EDGE)} (need 8 bytes, have 0)"),
    (edge_buffer([EDGE]) + b"\x00\x00", "Binary buffer has 2 trailing bytes after decoding 1 edges"),
    (edge_buffer([edge_record(1, 2, b"")]), "label length must be between 1 and 255 bytes"),
    (edge_buffer([edge_record(1, 2, b"\xc3")]), "Invalid UTF-8 in edge label: incomplete utf-8 byte sequence from index 0"),
    (edge_buffer([edge_record(1, 2, "E ")]), "edge label must not contain leading or trailing whitespace"),
    (edge_buffer([EDGE, EDGE, edge_record(1, 2, "E ")]), "edge label must not contain leading or trailing whitespace"),
    (edge_buffer([EDGE, edge_record(1, 2, b"E\xc3")]), "Invalid UTF-8 in edge label: incomplete utf-8 byte sequence from index 1"),
    (edge_buffer([edge_record(1, 2, "E\x7f")]), "edge label must not contain ASCII control characters or NUL"),
    (edge_buffer([edge_record(1, 2, "E", b'"text"')]), "Edge props must be a JSON object"),
]


@pytest.mark.parametrize("buffer, message", EDGE_REFUSALS)
def test_malformed_edge_buffers_are_refused_with_their_fault(db, buffer, message):
    with pytest.raises(ValueError) as info:
        db.batch_upsert_edges_binary(buffer)
    assert str(info.value) == message


def test_edge_props_json_errors_name_the_edge_form(db):
    with pytest.raises(ValueError) as info:
        db.batch_upsert_edges_binary(edge_buffer([edge_record(1, 2, "E", b"{")]))
    assert str(info.value).startswith("Invalid JSON in edge props: ")


@pytest.mark.parametrize("method", ["batch_upsert_nodes_binary", "batch_upsert_edges_binary"])
@pytest.mark.parametrize("buffer", [bytearray(b"abcd"), memoryview(b"abcd"), "abcd", None])
def test_only_bytes_are_accepted(db, method, buffer):
    with pytest.raises(TypeError) as info:
        getattr(db, method)(buffer)
    assert str(info.value) == f"argument 'buffer': '{type(buffer).__name__}' object cannot be converted to 'bytes'"


def test_docstrings_describe_the_layout():
    assert VelvaRoot.batch_upsert_nodes_binary.__doc__.startswith("Batch upsert nodes from a packed binary buffer.")
    assert "[magic: \"VRNB\"][version: u16 = 2][count: u32]" in VelvaRoot.batch_upsert_nodes_binary.__doc__
    assert VelvaRoot.batch_upsert_edges_binary.__doc__.startswith("Batch upsert edges from a packed binary buffer.")
    assert VelvaRoot.batch_upsert_edges_binary.__text_signature__ == "($self, buffer)"


def test_closed_database_checks_the_buffer_first(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"))
    db.close()
    with pytest.raises(ValueError):
        db.batch_upsert_nodes_binary(b"VRNB")
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.batch_upsert_nodes_binary(node_buffer([ONE]))
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.batch_upsert_edges_binary(edge_buffer([]))


# ---- Round trips through the engine ----


def test_node_buffer_round_trip(db):
    # json.dumps cannot write a repeated key, so the first record's props are written by hand: the last
    # value of "d" wins.
    ann_props = b'{"n": 18446744073709551615, "m": -5, "f": 5.0, "d": 1, "d": 2}'
    records = [
        node_record(["Person", "Admin"], "ann", ann_props, 2.5),
        node_record(["Person"], "bob", {"nested": {"list": [1, "x", None, True]}, "s": "\u00e9"}),
        node_record(["Person"], "", None),
    ]
    ids = db.batch_upsert_nodes_binary(node_buffer(records))
    assert isinstance(ids, list) and len(ids) == 3 and len(set(ids)) == 3

    ann, bob, empty = db.get_nodes(ids)
    assert sorted(ann.labels) == ["Admin", "Person"] and ann.key == "ann" and ann.weight == 2.5
    props = ann.props
    assert props["n"] == 18446744073709551615.0 and isinstance(props["n"], float)
    assert props["m"] == -5 and isinstance(props["m"], int)
    assert props["f"] == 5.0 and isinstance(props["f"], float)
    assert props["d"] == 2
    assert bob.props == {"nested": {"list": [1, "x", None, True]}, "s": "\u00e9"}
    assert bob.weight == 1.0 and bob.dense_vector is None and bob.sparse_vector is None
    assert empty.key == "" and empty.props == {}

    # Ten labels is the most a record takes; labels differing only in case are distinct.
    many = ["A", "a"] + [f"L{i}" for i in range(8)]
    (wide,) = db.batch_upsert_nodes_binary(node_buffer([node_record(many, "wide")]))
    assert sorted(db.get_node(wide).labels) == sorted(many)

    # The same (label, key) again is the same node.
    assert db.batch_upsert_nodes_binary(node_buffer([node_record(["Person"], "bob", {})])) == [ids[1]]
    assert db.batch_upsert_nodes_binary(node_buffer([])) == []


def test_edge_buffer_round_trip_and_zero_validity_means_absent(db):
    a, b = db.batch_upsert_nodes([{"labels": ["N"], "key": "a"}, {"labels": ["N"], "key": "b"}])
    (plain,) = db.batch_upsert_edges([{"from_id": a, "to_id": b, "label": "PLAIN"}])
    ids = db.batch_upsert_edges_binary(
        edge_buffer(
            [
                edge_record(a, b, "KNOWS", {"since": 2020}, 0.5, valid_from=1, valid_to=0),
                edge_record(b, a, "KNOWS", None, 1.0, valid_from=0, valid_to=5_000_000_000_000),
            ]
        )
    )
    first, second = db.get_edges(ids)
    reference = db.get_edge(plain)
    assert (first.from_id, first.to_id, first.label, first.weight) == (a, b, "KNOWS", 0.5)
    assert first.props == {"since": 2020}
    assert first.valid_from == 1 and first.valid_to == reference.valid_to
    assert second.valid_to == 5_000_000_000_000
    assert db.get_edge_by_triple(b, a, "KNOWS").id == ids[1]


def test_one_malformed_record_writes_nothing(db):
    good = node_record(["Person"], "ann")
    with pytest.raises(ValueError):
        db.batch_upsert_nodes_binary(node_buffer([good, node_record([" bad"], "k")]))
    with pytest.raises(ValueError):
        db.batch_upsert_nodes_binary(node_buffer([good, good]) + b"!")
    assert db.list_node_labels() == []
    assert db.get_node_by_key("Person", "ann") is None


def big_node_records(count):
    return [node_record(["P"], f"k{i}", {"n": i}) for i in range(count)]


def big_edge_records(count):
    return [edge_record(1, 2, "E", {"w": i}) for i in range(count)]


# Large buffers have their properties parsed side by side; the fault reported must still be the first one in
# buffer order, whichever record or kind of fault comes later.
@pytest.mark.parametrize(
    "bad, expected",
    [
        # A JSON fault before a malformed record wins over it.
        ({3000: ("json", b"{"), 4000: ("label", " x")}, "Invalid JSON in node props: "),
        # A malformed record before a JSON fault wins over it.
        (
            {3000: ("label", " x"), 4000: ("json", b"{")},
            "node label must not contain leading or trailing whitespace",
        ),
        # Of two JSON faults, the earlier record's: its error is a non-object, the later one's bad syntax.
        ({2500: ("json", b"[1]"), 4990: ("json", b"{")}, "Node props must be a JSON object"),
        ({2500: ("json", b"{"), 4990: ("json", b"[1]")}, "Invalid JSON in node props: "),
        # The first record and the last.
        ({0: ("json", b"7"), 4999: ("json", b"{")}, "Node props must be a JSON object"),
        ({4999: ("json", b"7")}, "Node props must be a JSON object"),
    ],
)
def test_large_node_buffers_report_the_first_fault_in_buffer_order(db, bad, expected):
    records = big_node_records(5000)
    for index, (kind, value) in bad.items():
        records[index] = node_record([value], "bad") if kind == "label" else node_record(["P"], "bad", value)
    with pytest.raises(ValueError) as info:
        db.batch_upsert_nodes_binary(node_buffer(records))
    assert str(info.value).startswith(expected)
    assert db.list_node_labels() == []


def test_large_edge_buffers_report_the_first_fault_in_buffer_order(db):
    records = big_edge_records(6000)
    records[5000] = edge_record(1, 2, "E", b"{")
    with pytest.raises(ValueError) as info:
        db.batch_upsert_edges_binary(edge_buffer(records) + b"\x00")
    assert str(info.value).startswith("Invalid JSON in edge props: ")
    # Without the bad record the trailing byte is the fault; with a truncated count, the missing record.
    records[5000] = edge_record(1, 2, "E", {"w": 5000})
    with pytest.raises(ValueError) as info:
        db.batch_upsert_edges_binary(edge_buffer(records) + b"\x00")
    assert str(info.value) == "Binary buffer has 1 trailing bytes after decoding 6000 edges"
    with pytest.raises(ValueError) as info:
        db.batch_upsert_edges_binary(edge_buffer(records, count=6001))
    assert str(info.value).startswith("Binary buffer truncated at offset ")


def test_large_buffers_keep_every_records_properties(db):
    ids = db.batch_upsert_nodes_binary(node_buffer(big_node_records(5000)))
    assert len(ids) == 5000
    for i in (0, 1, 2047, 2048, 4999):
        assert db.get_node_by_key("P", f"k{i}").props == {"n": i}
    edge_ids = db.batch_upsert_edges_binary(
        edge_buffer([edge_record(ids[i], ids[i + 1], "E", {"w": i}) for i in range(4999)])
    )
    for i in (0, 2048, 4998):
        assert db.get_edge(edge_ids[i]).props == {"w": i}


# Large edge batches fill the memtable, the triple index, the adjacency and the degree counts in parallel
# tasks; what a caller reads back must still be what the edges say, before and after the log is replayed.
def test_large_edge_batches_keep_degrees_neighbours_and_triples(db_path):
    rng = random.Random(20261213)
    with VelvaRoot.open(db_path) as db:
        nodes = db.batch_upsert_nodes_binary(node_buffer(big_node_records(30)))
        edges = {}  # edge id -> (source, target, label, weight)
        for count in (5000, 300, 2500):
            wanted = []
            for _ in range(count):
                source = rng.choice(nodes)
                # Self loops and, among 30 nodes, many parallel edges on one (source, target, label).
                target = source if rng.random() < 0.1 else rng.choice(nodes)
                wanted.append((source, target, rng.choice(["A", "B"]), rng.choice([0.5, 1.0, 2.0])))
            ids = db.batch_upsert_edges_binary(edge_buffer([edge_record(s, t, l, weight=w) for s, t, l, w in wanted]))
            assert len(set(ids)) == count and not set(ids) & set(edges)
            edges.update(zip(ids, wanted))

        def check(db):
            for node in nodes:
                outgoing = [e for e, (s, _, _, _) in edges.items() if s == node]
                incoming = [e for e, (_, t, _, _) in edges.items() if t == node]
                assert db.degree(node) == len(outgoing)
                assert db.degree(node, direction="incoming") == len(incoming)
                assert db.degree(node, direction="both") == len(set(outgoing) | set(incoming))
                assert db.degree(node, edge_label_filter=["A"]) == sum(edges[e][2] == "A" for e in outgoing)
                assert db.sum_edge_weights(node) == pytest.approx(sum(edges[e][3] for e in outgoing))
                assert sorted(h.edge_id for h in db.neighbors(node, limit=len(edges))) == sorted(outgoing)
            # The triple of parallel edges answers with the newest of them.
            newest = {}
            for e, (s, t, l, _) in sorted(edges.items()):
                newest[(s, t, l)] = e
            for (s, t, l), e in rng.sample(sorted(newest.items()), 50):
                assert db.get_edge_by_triple(s, t, l).id == e

        check(db)
    with VelvaRoot.open(db_path) as db:
        check(db)


# ---- Decoding in ranges ----
#
# A buffer is decoded in ranges of records side by side once it holds more than one range. The probe decodes
# with any range length; one range longer than the buffer is the decode in buffer order on the calling thread.

ONE_RANGE = 1 << 40


def decode(kind, buffer, records_per_range):
    """The inputs, or the class and message of the refusal."""
    try:
        return velvaroot_testprobes.conversion_probe("binary_batch", kind, buffer, records_per_range)
    except Exception as error:  # noqa: BLE001 - the refusal itself is what is compared
        return (type(error).__name__, str(error))


LABELS = ["P", "Q", "\u00e9t\u00e9", "\u4eba", "R" * 255]


def random_node_record(rng):
    labels = rng.sample(LABELS, rng.randint(1, 3))
    props = rng.choice([None, {}, {"n": rng.randint(-5, 5)}, {"s": "\u00e9", "l": [1, None], "b": True}])
    return node_record(labels, f"k{rng.randint(0, 50)}", props, rng.choice([0.5, 1.0, -2.0]))


def random_edge_record(rng):
    return edge_record(
        rng.randint(0, 2**64 - 1),
        rng.randint(0, 9),
        rng.choice(LABELS),
        rng.choice([None, {"w": rng.randint(0, 9)}, {"nested": {"a": [1.5]}}]),
        rng.choice([1.0, 0.25]),
        valid_from=rng.choice([0, -7, 2**63 - 1]),
        valid_to=rng.choice([0, 12]),
    )


def mutate(rng, buffer, header_bytes):
    """The buffer with a few random bytes changed, or cut short, past its header."""
    out = bytearray(buffer)
    if rng.random() < 0.2:
        return bytes(out[: rng.randint(header_bytes, len(out) - 1)])
    for _ in range(rng.randint(1, 3)):
        position = rng.randint(header_bytes, len(out) - 1)
        out[position] = rng.choice([0x00, 0x01, 0x20, 0x7B, 0x80, 0xC3, 0xFF, rng.randint(0, 255)])
    return bytes(out)


@pytest.mark.parametrize(
    "kind, make_record, make_buffer, header_bytes",
    [
        ("nodes", random_node_record, node_buffer, 10),
        ("edges", random_edge_record, edge_buffer, 4),
    ],
)
def test_any_split_into_ranges_decodes_as_one_range_does(kind, make_record, make_buffer, header_bytes):
    # Whole buffers give the same inputs, and damaged ones the same refusal (the first fault in buffer order,
    # its offsets counted from the buffer's start), whether ranges are one record, a few, or the whole buffer.
    seed = 20261214
    rng = random.Random(seed)
    buffer = make_buffer([make_record(rng) for _ in range(300)])
    whole = decode(kind, buffer, ONE_RANGE)
    assert isinstance(whole, list) and len(whole) == 300
    for per_range in (1, 3, 64):
        assert decode(kind, buffer, per_range) == whole, f"seed {seed}, ranges of {per_range}"
    refused = 0
    for attempt in range(300):
        damaged = mutate(rng, buffer, header_bytes)
        expected = decode(kind, damaged, ONE_RANGE)
        refused += isinstance(expected, tuple)
        for per_range in (1, 3, 64):
            assert decode(kind, damaged, per_range) == expected, f"seed {seed}, attempt {attempt}, ranges of {per_range}"
    assert refused > 100  # the damage reaches the checks, not only bytes no check reads


def nodes_with(faults, count=5000):
    records = big_node_records(count)
    for index, record in faults.items():
        records[index] = record
    return node_buffer(records)


def edges_with(faults, count=5000, claimed=None):
    records = big_edge_records(count)
    for index, record in faults.items():
        records[index] = record
    return edge_buffer(records, count=claimed)


TRUNCATED_EDGE = edge_record(1, 2, "E", {"w": 1})[:-3]
# A record whose label is not UTF-8 and whose props run past the end of the buffer: its label is read first.
BAD_LABEL_THEN_TRUNCATED = edge_record(1, 2, b"E\xff", {"w": 1})[:-3]

def truncated_last_edge_case():
    buffer = edges_with({4999: TRUNCATED_EDGE})
    # The record's props length field ends 43 bytes into it; its 8 bytes of props have 5 left.
    props_offset = len(buffer) - len(TRUNCATED_EDGE) + 43
    return ("edges", buffer, f"Binary buffer truncated at offset {props_offset} (need 8 bytes, have 5)")


# Faults in different ranges of a large buffer (ranges are 1024 records long): the first in buffer order is
# reported whether it is a fault of a record's layout (a length out of range, a record running past the end,
# after which no record can be found) or of what a record's bytes say.
SPLIT_REFUSALS = [
    (
        "nodes",
        nodes_with({1500: node_record(["P", "P"], "d"), 4000: node_record([], "none")}),
        "node binary labels contain duplicate label 'P'",
    ),
    (
        "nodes",
        nodes_with({1500: node_record([], "none"), 4000: node_record(["P", "P"], "d")}),
        "node binary label_count must be between 1 and 10",
    ),
    (
        "nodes",
        nodes_with({1023: node_record(["P"], b"\xff"), 1024: node_record([b""], "empty")}),
        "Invalid UTF-8 in node key: invalid utf-8 sequence of 1 bytes from index 0",
    ),
    (
        "nodes",
        nodes_with({1024: node_record([b"x" * 256], "long"), 3000: node_record(["P"], "j", b"[")}),
        "label length must be between 1 and 255 bytes",
    ),
    ("edges", edges_with({2000: edge_record(1, 2, "E", b"[]")}, claimed=5001), "Edge props must be a JSON object"),
    truncated_last_edge_case(),
    (
        "edges",
        edges_with({3000: TRUNCATED_EDGE, 1200: edge_record(1, 2, " E")}),
        "edge label must not contain leading or trailing whitespace",
    ),
    (
        "edges",
        edges_with({4999: BAD_LABEL_THEN_TRUNCATED}),
        "Invalid UTF-8 in edge label: invalid utf-8 sequence of 1 bytes from index 1",
    ),
]


@pytest.mark.parametrize("kind, buffer, message", SPLIT_REFUSALS, ids=range(len(SPLIT_REFUSALS)))
def test_large_buffers_report_the_first_of_faults_in_different_ranges(db, kind, buffer, message):
    method = db.batch_upsert_nodes_binary if kind == "nodes" else db.batch_upsert_edges_binary
    with pytest.raises(ValueError) as info:
        method(buffer)
    assert str(info.value).startswith(message)
    assert db.list_node_labels() == [] and db.list_edge_labels() == []
    # The buffer decoded in one range on the calling thread gives the same refusal.
    assert decode(kind, buffer, ONE_RANGE) == ("ValueError", str(info.value))
