"""Fixtures shared by the Python tests.

`db` is a database opened in a fresh temporary folder and closed after the test. A test module that
needs other open options names them in a module-level `DB_OPTIONS` dict.
"""

import pytest

from velvaroot import VelvaRoot


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(request, db_path):
    database = VelvaRoot.open(db_path, **getattr(request.module, "DB_OPTIONS", {}))
    yield database
    database.close()
