"""The type stub shipped with the module matches the runtime module (mypy.stubtest), and the examples
type-check under mypy --strict against it. mypy is a test-only dependency (scripts/setup.sh installs it)."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed (scripts/setup.sh installs it)"
)


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=600)


def test_the_stub_and_marker_are_installed_beside_the_module():
    spec = importlib.util.find_spec("velvaroot")
    assert spec is not None and spec.origin is not None
    stubs = pathlib.Path(spec.origin).parent / "velvaroot-stubs"
    assert (stubs / "__init__.pyi").read_text() == (ROOT / "python" / "velvaroot.pyi").read_text()
    assert (stubs / "py.typed").exists()


@needs_mypy
def test_stubtest_finds_no_difference_between_stub_and_module(tmp_path):
    # Run outside the checkout so that nothing but the installed module and stub is found.
    allowlist = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")
    result = run("mypy.stubtest", "velvaroot", "--allowlist", str(allowlist), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
@pytest.mark.parametrize("example", ["quickstart.py", "typed_graph.py"])
def test_examples_type_check_strictly(tmp_path, example):
    result = run("mypy", "--strict", "--no-incremental", str(ROOT / "examples" / example), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_strict_mypy_catches_a_wrong_call(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text(
        "from velvaroot import VelvaRoot\n"
        "db = VelvaRoot.open('x', wal_sync_mode='immediate')\n"
        "db.upsert_node('Person', 7)\n"
        "db.neighbors(1, direction='sideways')\n"
        "VelvaRoot.open('x', no_such_option=1)\n"
        "n: int = db.get_node(1)\n"
    )
    result = run("mypy", "--strict", "--no-incremental", str(script), cwd=tmp_path)
    assert result.returncode == 1
    for line in (3, 4, 5, 6):
        assert f"wrong.py:{line}: error" in result.stdout, result.stdout
