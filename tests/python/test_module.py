"""The import surface of the module: its names, classes, exception classes and initialization."""

import gc
import importlib
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import velvaroot

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

CLASS_NAMES = [
    "VelvaRoot", "WriteTxn", "DbStats", "NodeView", "EdgeView", "PatchResult", "TxnCommitResult",
    "NeighborEntry", "TraversalHit", "VectorHit", "NodeLabelInfo", "EdgeLabelInfo", "NodePropertyIndexInfo",
    "EdgePropertyIndexInfo", "NodeSchemaInfo", "EdgeSchemaInfo", "SchemaValidationReport",
    "GraphSchemaValidationReportEntry", "GraphSchemaCheckReport", "GraphSchemaDropTargetResult",
    "GraphSchemaPublishResult", "SchemaViolation", "PropertyRangeBound", "PropertyRangeCursor", "TraversalCursor",
    "ShortestPath", "Subgraph", "PruneResult", "NamedPrunePolicy", "SegmentInfo", "CompactionStats",
    "CompactionProgress", "IdPageResult", "NodePageResult", "EdgePageResult", "NeighborPageResult",
    "PropertyRangePageResult", "TraversalPageResult", "PprApproxMeta", "PprResult", "ExportEdge", "AdjacencyExport",
    "IdArray", "IdArrayIter", "ScrubReport", "SegmentScrubResult", "ComponentScrubFinding", "DatabaseScrubReport",
    "ManifestScrubSummary", "DatabaseScrubFinding", "WalScrubResult", "OrphanSegmentScrubResult",
]
CONSTRUCTIBLE = {"PropertyRangeBound", "PropertyRangeCursor", "TraversalCursor"}


def test_module_imports_with_version():
    assert isinstance(velvaroot.__version__, str)
    assert velvaroot.__version__.count(".") == 2


def test_all_lists_function_classes_and_errors_in_registration_order():
    assert len(CLASS_NAMES) == 52
    assert velvaroot.__all__ == ["scrub_path", *CLASS_NAMES, "VelvaRootError", "InternalError", "VelvaRootWarning"]
    for name in velvaroot.__all__:
        assert hasattr(velvaroot, name), name
    assert velvaroot.__doc__ == ""


def test_classes_report_builtins_module_and_bare_names():
    for name in CLASS_NAMES:
        cls = getattr(velvaroot, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == name and cls.__qualname__ == name


@pytest.mark.parametrize("name", sorted(set(CLASS_NAMES) - CONSTRUCTIBLE))
def test_classes_without_constructor_refuse_construction(name):
    cls = getattr(velvaroot, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls(1, key=2)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_are_final(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (getattr(velvaroot, name),), {})


def test_instances_have_no_dict_no_weakref_and_read_only_attributes():
    cursor = velvaroot.TraversalCursor(2, 10)
    with pytest.raises(AttributeError):
        cursor.extra = 1
    with pytest.raises(AttributeError):
        cursor.depth = 3
    assert not hasattr(cursor, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(cursor)
    # Identity hash and comparison of object.
    assert hash(cursor) == hash(cursor)
    assert cursor != velvaroot.TraversalCursor(2, 10)


def test_documentation_and_text_signatures():
    assert velvaroot.NodeView.__doc__.startswith("A node as read")
    assert velvaroot.PropertyRangeBound.__doc__.startswith("One end of a numeric range")
    assert velvaroot.PropertyRangeBound.__text_signature__ == "(value, *, inclusive=True, domain)"
    assert velvaroot.PropertyRangeCursor.__text_signature__ == "(value, node_id, *, domain)"
    assert velvaroot.TraversalCursor.__text_signature__ == "(depth, last_node_id)"
    doc_lines = velvaroot.IdArray.__doc__.split("\n")
    assert len(doc_lines) == 3
    assert doc_lines[1:] == [
        "individual elements are only converted to Python ints on access.",
        "One Python object regardless of result set size.",
    ]
    scrub_path = velvaroot.scrub_path
    assert scrub_path.__text_signature__ == "(path, **kwargs)"
    assert scrub_path.__doc__.startswith("Check the integrity of a database directory")
    assert scrub_path.__module__ == "velvaroot"
    assert scrub_path.__self__ is velvaroot
    assert velvaroot.VelvaRoot.open.__text_signature__ == "(path, **kwargs)"


def test_the_shipped_module_has_no_test_door():
    # The tests' probe into the conversions is the separate module velvaroot_testprobes.
    assert not any("probe" in name for name in dir(velvaroot))


def test_velvaroot_error_is_an_exception_of_its_own():
    error = velvaroot.VelvaRootError
    assert issubclass(error, Exception)
    for other in (ValueError, TypeError, RuntimeError):
        assert not issubclass(error, other)
    assert error.__module__ == "velvaroot"
    assert error.__name__ == "VelvaRootError"
    assert error.__doc__.startswith("The error of every refusal")


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("invalid_operation", "bad thing", "invalid operation: bad thing"),
        ("invalid_cursor", "stale", "invalid cursor: stale"),
        ("txn_conflict", "node 7 changed", "transaction conflict: node 7 changed"),
        ("corrupt_record", "short read", "corrupt record: short read"),
        ("database_closed", "", "database is closed"),
        ("compaction_cancelled", "", "compaction cancelled by callback"),
        ("io_error", "disk gone", "I/O error: disk gone"),
    ],
)
def test_engine_errors_surface_as_velvaroot_error_with_their_display_text(kind, text, expected):
    with pytest.raises(velvaroot.VelvaRootError) as info:
        velvaroot_testprobes.conversion_probe("engine_error", kind, text)
    assert str(info.value) == expected
    assert info.value.args == (expected,)
    assert type(info.value) is velvaroot.VelvaRootError


def test_internal_error_is_an_exported_ordinary_exception():
    error = velvaroot.InternalError
    assert issubclass(error, RuntimeError) and issubclass(error, Exception)
    assert not issubclass(error, velvaroot.VelvaRootError)
    assert error.__module__ == "velvaroot" and error.__name__ == "InternalError"
    assert "no longer trusted" not in (error.__doc__ or "")


@pytest.mark.parametrize(
    "probe, expected_type, expected_args",
    [
        # A broken invariant: the module's own exception, with the fault's text.
        (("internal_failure", "invariant broken"), "InternalError", ("invariant broken",)),
        # An interpreter call the module relies on fails for another reason than memory.
        (("python_api_failure", "RuntimeError"), "InternalError", ("Python API call failed",)),
        # Memory exhaustion, in the module's own allocations or in the interpreter's, is MemoryError.
        (("allocation_failure",), "MemoryError", ()),
        (("python_api_failure", "MemoryError"), "MemoryError", ()),
    ],
)
def test_internal_faults_are_caught_by_except_exception(probe, expected_type, expected_args):
    expected = velvaroot.InternalError if expected_type == "InternalError" else MemoryError
    caught = None
    try:
        velvaroot_testprobes.conversion_probe(*probe)
    except Exception as error:  # noqa: BLE001 - the point is that this handler runs
        caught = error
    assert caught is not None, "the fault escaped `except Exception`"
    assert type(caught) is expected
    assert caught.args == expected_args
    # The module goes on answering.
    assert velvaroot_testprobes.conversion_probe("direction", "both") == "Both"


def test_engine_memory_exhaustion_surfaces_as_memory_error():
    # The engine reports running out of memory as the OS does (ENOMEM); Python code expects MemoryError.
    with pytest.raises(MemoryError) as info:
        velvaroot_testprobes.conversion_probe("engine_error", "out_of_memory", "")
    assert type(info.value) is MemoryError
    assert "os error" in str(info.value)


def test_reimport_returns_the_same_module_and_classes():
    node_view = velvaroot.NodeView
    error = velvaroot.VelvaRootError
    del sys.modules["velvaroot"]
    try:
        again = importlib.import_module("velvaroot")
    finally:
        sys.modules["velvaroot"] = velvaroot
    assert again is velvaroot
    assert again.NodeView is node_view
    assert again.VelvaRootError is error
    assert again.__all__.count("NodeView") == 1


def test_import_from_a_second_interpreter_is_refused():
    # In a child process: a subinterpreter is a heavy thing to leave behind in the test process.
    code = textwrap.dedent(
        """
        import velvaroot
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("SKIP")
            raise SystemExit(0)
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import velvaroot")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("IMPORTED")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "SKIP":
        pytest.skip("no subinterpreter support in this Python")
    assert "IMPORTED" not in result.stdout
    assert "ImportError" in result.stdout and "subinterpreters" in result.stdout


def test_references_dropped_without_the_lock_are_released_at_the_next_entry():
    class Token:
        pass

    token = Token()
    alive = weakref.ref(token)
    velvaroot_testprobes.conversion_probe("release_unlocked", token)
    del token
    gc.collect()
    # The module's own reference was dropped where it could not touch the object: it is still queued.
    assert alive() is not None
    velvaroot_testprobes.conversion_probe("direction", "both")
    assert alive() is None


def test_work_with_the_lock_released_lets_other_threads_run():
    def sleeper():
        velvaroot_testprobes.conversion_probe("sleep_unlocked", 0.3)

    threads = [threading.Thread(target=sleeper) for _ in range(4)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert time.monotonic() - started < 1.0  # 1.2 s if each held the lock while sleeping
