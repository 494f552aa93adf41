"""Sequence arguments are read only up to what the engine could ever use.

A sequence reports its own length, which user code can make anything: `range(2**40)` is a real sequence of a
trillion ids, and a class can claim any length at all. Every method that reads ids or vector entries from a
sequence refuses one that is longer than its limit before reading it, names the limit, and never grows memory
without bound; a sequence that lies about its length gets a clear error or exactly what it really holds.
"""

import re
import subprocess
import sys
import textwrap
import time

import pytest

from velvaroot import VelvaRoot

# The error names the limit: "too many ids: the sequence holds N, at most L are accepted".
TOO_LONG = re.compile(r"^too many (ids|vector entries): the sequence holds (\d+), at most (\d+) are accepted$")


class ClaimsLength:
    """A sequence whose __len__ says `claimed` whatever it really holds; items are `item` for indexes below
    `real` (None: every index) and IndexError after."""

    def __init__(self, claimed, item, real=None):
        self.claimed = claimed
        self.item = item
        self.real = real
        self.reads = 0

    def __len__(self):
        return self.claimed

    def __getitem__(self, index):
        if self.real is not None and index >= self.real:
            raise IndexError(index)
        self.reads += 1
        return self.item


class GrowsWhileRead(ClaimsLength):
    """Claims `claimed` items until that many were read, then a huge length: a reader that trusts the first
    answer, or reads on without looking again, never stops."""

    def __len__(self):
        return self.claimed if self.reads < self.claimed else 2**40


@pytest.fixture
def db(tmp_path):
    database = VelvaRoot.open(str(tmp_path / "db"), dense_vector_dimension=2, dense_vector_metric="dot_product")
    database.upsert_node("Person", "ann", dense_vector=[1.0, 0.0], sparse_vector=[(1, 1.0)])
    yield database
    database.close()


# Every method reading an id sequence or a vector, as (kind, call taking the sequence).
SEQUENCE_METHODS = [
    ("ids", "get_nodes", lambda db, seq: db.get_nodes(seq)),
    ("ids", "get_edges", lambda db, seq: db.get_edges(seq)),
    ("ids", "degrees", lambda db, seq: db.degrees(seq)),
    ("ids", "personalized_pagerank", lambda db, seq: db.personalized_pagerank(seq)),
    ("ids", "graph_patch delete_node_ids", lambda db, seq: db.graph_patch({"delete_node_ids": seq})),
    ("ids", "graph_patch delete_edge_ids", lambda db, seq: db.graph_patch({"delete_edge_ids": seq})),
    ("dense", "upsert_node dense_vector", lambda db, seq: db.upsert_node("Person", "x", dense_vector=seq)),
    ("sparse", "upsert_node sparse_vector", lambda db, seq: db.upsert_node("Person", "x", sparse_vector=seq)),
    ("dense", "vector_search dense_query", lambda db, seq: db.vector_search("dense", 1, dense_query=seq)),
    ("sparse", "vector_search sparse_query", lambda db, seq: db.vector_search("sparse", 1, sparse_query=seq)),
    ("dense", "batch_upsert_nodes dense_vector",
     lambda db, seq: db.batch_upsert_nodes([{"labels": ["Person"], "key": "x", "dense_vector": seq}])),
    ("sparse", "batch_upsert_nodes sparse_vector",
     lambda db, seq: db.batch_upsert_nodes([{"labels": ["Person"], "key": "x", "sparse_vector": seq}])),
    ("dense", "WriteTxn.upsert_node dense_vector",
     lambda db, seq: db.begin_write_txn().upsert_node("Person", "x", dense_vector=seq)),
    ("sparse", "WriteTxn.upsert_node sparse_vector",
     lambda db, seq: db.begin_write_txn().upsert_node("Person", "x", sparse_vector=seq)),
]
METHOD_IDS = [name for _, name, _ in SEQUENCE_METHODS]
ITEM = {"ids": 1, "dense": 0.5, "sparse": (1, 0.5)}
WHAT = {"ids": "ids", "dense": "vector entries", "sparse": "vector entries"}


def refused_promptly(call, db, seq):
    started = time.monotonic()
    with pytest.raises(ValueError) as info:
        call(db, seq)
    assert time.monotonic() - started < 5, "the refusal came only after reading"
    return str(info.value)


@pytest.mark.parametrize("kind, name, call", SEQUENCE_METHODS, ids=METHOD_IDS)
def test_a_sequence_longer_than_the_limit_is_refused_before_it_is_read(db, kind, name, call):
    huge = 2**40
    for seq in ([range(huge)] if kind == "ids" else []) + [ClaimsLength(huge, ITEM[kind])]:
        message = refused_promptly(call, db, seq)
        match = TOO_LONG.match(message)
        assert match, message
        assert match.group(1) == WHAT[kind]
        assert int(match.group(2)) == huge
        limit = int(match.group(3))
        assert 0 < limit < huge
        if isinstance(seq, ClaimsLength):
            assert seq.reads == 0


@pytest.mark.parametrize("kind, name, call", SEQUENCE_METHODS, ids=METHOD_IDS)
def test_a_length_that_grows_while_read_is_held_to_the_same_limit(db, kind, name, call):
    seq = GrowsWhileRead(3, ITEM[kind])
    with pytest.raises(ValueError) as info:
        call(db, seq)
    assert TOO_LONG.match(str(info.value)), str(info.value)
    assert seq.reads == 3


@pytest.mark.parametrize("kind, name, call", SEQUENCE_METHODS, ids=METHOD_IDS)
def test_a_length_larger_than_the_items_is_an_error_not_a_hang(db, kind, name, call):
    seq = ClaimsLength(10, ITEM[kind], real=2)
    with pytest.raises(IndexError):
        call(db, seq)
    assert seq.reads == 2


@pytest.mark.parametrize("kind, name, call", SEQUENCE_METHODS, ids=METHOD_IDS)
def test_a_generator_is_refused_without_being_consumed(db, kind, name, call):
    pulled = []

    def endless():
        while True:
            pulled.append(1)
            yield ITEM[kind]

    with pytest.raises(TypeError, match="cannot be converted to 'Sequence'"):
        call(db, endless())
    assert pulled == []


def test_a_length_smaller_than_the_items_reads_only_that_many(db):
    # The sequence protocol is len() then indexes below it: a short claim is taken at its word.
    seq = ClaimsLength(1, db.get_nodes_by_keys([{"labels": "Person", "key": "ann"}])[0].id)
    nodes = db.get_nodes(seq)
    assert [n.key for n in nodes] == ["ann"]
    assert seq.reads == 1


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc are Linux's")
def test_an_allocation_that_fails_inside_a_method_is_memory_error(tmp_path):
    # In a child process held to a little more address space than it uses: get_nodes over a few million
    # ids needs far more for its results, and the failed allocation must reach Python as MemoryError from
    # which the process carries on, not as an exception that `except Exception` misses.
    code = textwrap.dedent(
        """
        import resource, sys
        from velvaroot import VelvaRoot
        db = VelvaRoot.open(sys.argv[1])
        node = db.upsert_node("Person", "ann")
        ids = [node] * 4_000_000
        def mapped_bytes():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (256 << 20), hard))
        try:
            db.get_nodes(ids)
            outcome = "no error"
        except Exception as error:
            outcome = type(error).__name__
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(outcome)
        print(db.get_nodes([node])[0].key)
        db.close()
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "db")], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "ann"], result.stdout + result.stderr


# Every route a list of names takes, as (name, call taking the sequence).
NAME_LIST_METHODS = [
    ("upsert_node labels", lambda db, seq: db.upsert_node(seq, "x")),
    ("batch_upsert_nodes labels", lambda db, seq: db.batch_upsert_nodes([{"labels": seq, "key": "x"}])),
    ("count_nodes_by_labels", lambda db, seq: db.count_nodes_by_labels(seq)),
    ("neighbors edge_label_filter", lambda db, seq: db.neighbors(1, edge_label_filter=seq)),
    ("shortest_path edge_label_filter", lambda db, seq: db.shortest_path(1, 1, edge_label_filter=seq)),
]
TOO_MANY_STRINGS = re.compile(r"^(?:edge_label_filter: )?too many strings: the sequence holds (\d+), at most (\d+) are accepted$")


@pytest.mark.parametrize("name, call", NAME_LIST_METHODS, ids=[name for name, _ in NAME_LIST_METHODS])
def test_a_list_of_names_is_held_to_a_bound_whatever_its_length_claims(db, name, call):
    # A claim far beyond the bound is refused before any item is read.
    seq = ClaimsLength(2**40, "Person")
    message = refused_promptly(call, db, seq)
    match = TOO_MANY_STRINGS.search(message)
    assert match, message
    assert int(match.group(1)) == 2**40
    assert seq.reads == 0
    # A length that grows while the names are read is held to the same bound.
    seq = GrowsWhileRead(3, "Person")
    message = refused_promptly(call, db, seq)
    assert TOO_MANY_STRINGS.search(message), message
    assert seq.reads == 3
