"""docs/requests.md shows one example of every request dictionary; its ```python blocks run here, in order,
in one namespace, against a fresh database, so an example that no longer works fails this test."""

import pathlib
import re

import pytest

from velvaroot import VelvaRoot

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "requests.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", DOC.read_text(encoding="utf-8"), re.S | re.M)


def test_the_page_has_examples_and_links_the_gql_dialect():
    text = DOC.read_text(encoding="utf-8")
    assert len(BLOCKS) >= 15
    assert "(gql_dialect.md)" in text and "elementKey" in text


def test_every_example_runs(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"))
    namespace = {"db": db}
    try:
        for index, block in enumerate(BLOCKS):
            try:
                exec(compile(block, f"{DOC.name} block {index}", "exec"), namespace)
            except Exception as error:
                pytest.fail(f"block {index} of {DOC.name} failed: {type(error).__name__}: {error}\n{block}")
    finally:
        db.close()
