"""Argument binding (Python's own wording for missing, extra and repeated arguments) and keyword options."""

import os

import pytest

from velvaroot import PropertyRangeBound, PropertyRangeCursor, TraversalCursor, VelvaRoot, scrub_path

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


def raises_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: VelvaRoot.open(), "VelvaRoot.open() missing 1 required positional argument: 'path'"),
        (lambda: VelvaRoot.open("a", "b"), "VelvaRoot.open() takes 1 positional arguments but 2 were given"),
        (lambda: scrub_path(), "scrub_path() missing 1 required positional argument: 'path'"),
        (lambda: scrub_path("a", path="b"), "scrub_path() got multiple values for argument 'path'"),
        (lambda: PropertyRangeBound(5), "PropertyRangeBound.__new__() missing 1 required keyword argument: 'domain'"),
        # Missing positional parameters are reported before missing keyword-only ones.
        (lambda: PropertyRangeBound(), "PropertyRangeBound.__new__() missing 1 required positional argument: 'value'"),
        (
            lambda: PropertyRangeBound(1, 2, domain="int"),
            "PropertyRangeBound.__new__() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: PropertyRangeBound(1, domain="int", bogus=1),
            "PropertyRangeBound.__new__() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda: PropertyRangeCursor(),
            "PropertyRangeCursor.__new__() missing 2 required positional arguments: 'value' and 'node_id'",
        ),
        (
            lambda: TraversalCursor(1),
            "TraversalCursor.__new__() missing 1 required positional argument: 'last_node_id'",
        ),
        (lambda: TraversalCursor(1, 2, 3), "TraversalCursor.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: TraversalCursor(1, depth=2), "TraversalCursor.__new__() got multiple values for argument 'depth'"),
    ],
)
def test_binding_errors_of_public_callables(call, message):
    raises_type_error(call, message)


def test_keywords_bind_to_positional_parameters():
    cursor = TraversalCursor(last_node_id=10, depth=2)
    assert (cursor.depth, cursor.last_node_id) == (2, 10)


GET_NODE = ("VelvaRoot", "get_node", "($self, id)")
NEIGHBORS = (
    "VelvaRoot",
    "neighbors",
    '($self, node_id, *, direction="outgoing", edge_label_filter=None, limit=None, at_epoch=None, decay_lambda=None)',
)
FIND_NODES_RANGE = ("VelvaRoot", "find_nodes_range", "($self, label, prop_key, lower=None, upper=None)")
TIME_RANGE = ("VelvaRoot", "find_nodes_by_time_range", "($self, label, from_ms, to_ms)")
TWO_KEYWORDS = ("Demo", "f", "($self, *, a, b, c=None)")
NO_PARAMETERS = ("VelvaRoot", "export_adjacency", "($self, *, node_label_filter=None)")
SCRUB_PATH = ("", "scrub_path", "scrub_path(path, **kwargs)\n--\n\n")

BINDING_ERRORS = [
    (GET_NODE, (), {}, "VelvaRoot.get_node() missing 1 required positional argument: 'id'"),
    (NEIGHBORS, (1, 2), {}, "VelvaRoot.neighbors() takes 1 positional arguments but 2 were given"),
    (
        FIND_NODES_RANGE,
        (1, 2, 3, 4, 5),
        {},
        "VelvaRoot.find_nodes_range() takes from 2 to 4 positional arguments but 5 were given",
    ),
    (
        FIND_NODES_RANGE,
        ("L",),
        {"upper": 3},
        "VelvaRoot.find_nodes_range() missing 1 required positional argument: 'prop_key'",
    ),
    (
        TIME_RANGE,
        (),
        {},
        "VelvaRoot.find_nodes_by_time_range() missing 3 required positional arguments: 'label', 'from_ms', and 'to_ms'",
    ),
    (TWO_KEYWORDS, (), {}, "Demo.f() missing 2 required keyword arguments: 'a' and 'b'"),
    (TWO_KEYWORDS, (), {"b": 1}, "Demo.f() missing 1 required keyword argument: 'a'"),
    (GET_NODE, (1,), {"id": 2}, "VelvaRoot.get_node() got multiple values for argument 'id'"),
    (GET_NODE, (1,), {"idx": 2}, "VelvaRoot.get_node() got an unexpected keyword argument 'idx'"),
    # Too many positional arguments is decided before any keyword is looked at.
    (GET_NODE, (1, 2), {"bogus": 3}, "VelvaRoot.get_node() takes 1 positional arguments but 2 were given"),
    (NO_PARAMETERS, (1,), {}, "VelvaRoot.export_adjacency() takes 0 positional arguments but 1 was given"),
    # Keywords are taken in the order given: the first bad one decides.
    (GET_NODE, (), {"zzz": 1, "id": 2, "aaa": 3}, "VelvaRoot.get_node() got an unexpected keyword argument 'zzz'"),
    (SCRUB_PATH, (), {"validate_wal": True}, "scrub_path() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("path", ["bind", "bind_dict"])
@pytest.mark.parametrize("spec, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors_by_signature(path, spec, args, kwargs, message):
    raises_type_error(lambda: velvaroot_testprobes.conversion_probe(path, *spec, args, kwargs), message)


@pytest.mark.parametrize("path", ["bind", "bind_dict"])
def test_binding_fills_parameters_and_collects_extra_keywords(path):
    def bind(spec, args, kwargs):
        return velvaroot_testprobes.conversion_probe(path, *spec, args, kwargs)

    marker = object()
    bound = bind(NEIGHBORS, (marker,), {"limit": 5, "direction": "both"})
    # Absent optional parameters stay absent; the objects are the caller's own.
    assert bound == {"node_id": marker, "direction": "both", "limit": 5}
    assert bound["node_id"] is marker
    assert bind(FIND_NODES_RANGE, ("L",), {"prop_key": "p", "upper": 9}) == {"label": "L", "prop_key": "p", "upper": 9}
    bound = bind(SCRUB_PATH, ("/p",), {"zeta": 1, "alpha": 2})
    assert bound == {"path": "/p", "**": {"zeta": 1, "alpha": 2}}
    assert list(bound["**"]) == ["zeta", "alpha"]
    assert bind(SCRUB_PATH, ("/p",), {}) == {"path": "/p"}


def accepted_by_open(tmp_path, **options):
    """Opening with these options passes every argument check and the engine's own."""
    db = VelvaRoot.open(str(tmp_path / "db"), **options)
    db.close()


VALID_OPEN_OPTIONS = (
    "create_if_missing, edge_uniqueness, memtable_flush_threshold, compact_after_n_flushes, wal_sync_mode, "
    "group_commit_interval_ms, memtable_hard_cap_bytes, max_immutable_memtables, dense_vector_dimension, "
    "dense_vector_metric"
)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"bogus": 1}, ValueError, f"Unknown option 'bogus'. Valid options: {VALID_OPEN_OPTIONS}"),
        # Keys are checked before any value.
        (
            {"wal_sync_mode": "x", "bogus": 1},
            ValueError,
            f"Unknown option 'bogus'. Valid options: {VALID_OPEN_OPTIONS}",
        ),
        (
            {"wal_sync_mode": "group-commit"},
            ValueError,
            "Invalid wal_sync_mode 'group-commit': expected 'immediate' or 'group_commit'",
        ),
        (
            {"wal_sync_mode": None},
            TypeError,
            "argument 'wal_sync_mode': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            {"create_if_missing": 1},
            TypeError,
            "argument 'create_if_missing': 'int' object cannot be converted to 'bool'",
        ),
        (
            {"edge_uniqueness": None},
            TypeError,
            "argument 'edge_uniqueness': 'NoneType' object cannot be converted to 'bool'",
        ),
        (
            {"dense_vector_dimension": None},
            TypeError,
            "argument 'dense_vector_dimension': 'NoneType' object cannot be interpreted as an integer",
        ),
        (
            {"dense_vector_dimension": 8, "dense_vector_metric": 3},
            TypeError,
            "argument 'dense_vector_metric': 'int' object cannot be converted to 'str'",
        ),
        (
            {"wal_sync_mode": "group_commit", "group_commit_interval_ms": "5"},
            TypeError,
            "argument 'group_commit_interval_ms': 'str' object cannot be interpreted as an integer",
        ),
        # Group commit by default reads its interval as well.
        (
            {"group_commit_interval_ms": "5"},
            TypeError,
            "argument 'group_commit_interval_ms': 'str' object cannot be interpreted as an integer",
        ),
        ({"group_commit_interval_ms": -1}, OverflowError, None),
        (
            {"dense_vector_dimension": 8, "dense_vector_metric": "anything else"},
            ValueError,
            "Invalid dense_vector_metric 'anything else': expected 'cosine', 'euclidean' or 'dot_product'",
        ),
        ({"memtable_flush_threshold": -1}, OverflowError, None),
        ({"memtable_hard_cap_bytes": 2**64}, OverflowError, None),
        ({"compact_after_n_flushes": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"dense_vector_dimension": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_open_refuses_bad_options_before_the_engine(tmp_path, options, error, message):
    with pytest.raises(error) as info:
        VelvaRoot.open(str(tmp_path / "db"), **options)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"compact_after_n_flushes": 2**32 - 1, "memtable_flush_threshold": 2**64 - 1, "max_immutable_memtables": 0},
        # Meaningless with immediate syncs: ignored whatever its type.
        {"wal_sync_mode": "immediate", "group_commit_interval_ms": "ignored"},
        {"wal_sync_mode": "immediate", "group_commit_interval_ms": None},
        {"wal_sync_mode": "group_commit", "group_commit_interval_ms": 5},
        {"group_commit_interval_ms": 5},
        # Read only with a dimension.
        {"dense_vector_metric": 42},
        {"dense_vector_dimension": 8, "dense_vector_metric": "cosine"},
        {"create_if_missing": True, "edge_uniqueness": False},
    ],
)
def test_open_accepts_valid_options(tmp_path, options):
    accepted_by_open(tmp_path, **options)


class FsPath:
    """A minimal os.PathLike of user code."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


# How a path argument is given, for both VelvaRoot.open and scrub_path.
PATH_FORMS = [
    ("str", str),
    ("pathlib", lambda p: p),
    ("PathLike giving str", lambda p: FsPath(str(p))),
    ("PathLike giving bytes", lambda p: FsPath(os.fsencode(p))),
]


@pytest.mark.parametrize("form", [f for _, f in PATH_FORMS], ids=[n for n, _ in PATH_FORMS])
def test_paths_are_str_or_path_like(tmp_path, form):
    path = tmp_path / "db"
    db = VelvaRoot.open(form(path))
    node = db.upsert_node(["P"], "k")
    db.close()
    # The directory named, not some other rendering of the object.
    assert (path / "manifest.current").is_file()
    report = scrub_path(form(path))
    assert report.findings == [] and len(report.segments) == 1
    reopened = VelvaRoot.open(form(path), create_if_missing=False)
    assert reopened.get_node(node).key == "k"
    reopened.close()


@pytest.mark.parametrize(
    "path, message",
    [
        (b"/tmp/db", "argument 'path': 'bytes' object cannot be converted to 'str'"),
        (5, "argument 'path': 'int' object cannot be converted to 'str'"),
        (None, "argument 'path': 'NoneType' object cannot be converted to 'str'"),
        (FsPath(5), None),  # __fspath__ itself gives no path
    ],
)
@pytest.mark.parametrize("function", [VelvaRoot.open, scrub_path], ids=["open", "scrub_path"])
def test_other_path_types_are_refused(function, path, message):
    with pytest.raises(TypeError) as info:
        function(path)
    if message is not None:
        assert str(info.value) == message


VALID_SCRUB_OPTIONS = "validate_wal, include_orphan_segments, check_manifest_stability"


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"verbose": True}, ValueError, f"Unknown option 'verbose'. Valid options: {VALID_SCRUB_OPTIONS}"),
        ({"validate_wal": 1}, TypeError, "argument 'validate_wal': 'int' object cannot be converted to 'bool'"),
        (
            {"include_orphan_segments": None},
            TypeError,
            "argument 'include_orphan_segments': 'NoneType' object cannot be converted to 'bool'",
        ),
    ],
)
def test_scrub_path_refuses_bad_options(tmp_path, options, error, message):
    with pytest.raises(error) as info:
        scrub_path(str(tmp_path), **options)
    assert str(info.value) == message


def test_scrub_path_path_must_be_str():
    raises_type_error(lambda: scrub_path(5), "argument 'path': 'int' object cannot be converted to 'str'")
