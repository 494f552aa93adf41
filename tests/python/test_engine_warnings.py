"""Engine warnings reach Python's `warnings` module with a category of their own, never stderr."""

import os
import warnings

import pytest

import velvaroot
from velvaroot import VelvaRoot, VelvaRootWarning


def test_the_category_is_a_user_warning_of_the_module():
    assert issubclass(VelvaRootWarning, UserWarning)
    assert VelvaRootWarning.__module__ == "velvaroot" and VelvaRootWarning.__name__ == "VelvaRootWarning"
    assert velvaroot.VelvaRootWarning.__doc__


def broken_current_manifest(path):
    db = VelvaRoot.open(path)
    a = db.upsert_node(["A"], "a")
    db.flush()
    db.close()
    with open(os.path.join(path, "manifest.current"), "w") as handle:
        handle.write("{ broken")
    return a


def test_an_open_that_falls_back_to_an_older_manifest_warns_through_python(db_path, capfd):
    a = broken_current_manifest(db_path)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        db = VelvaRoot.open(db_path)
    assert db.get_node(a).key == "a"
    db.close()
    texts = [str(w.message) for w in caught if w.category is VelvaRootWarning]
    assert any(t.startswith(f"warning: corrupt manifest at {os.path.join(db_path, 'manifest.current')}: ")
               for t in texts), texts
    # The warning points at the caller's line, not inside the module.
    assert all(w.filename == __file__ for w in caught if w.category is VelvaRootWarning)
    out, err = capfd.readouterr()
    assert err == ""


def test_engine_warnings_can_be_filtered_and_turned_into_errors(db_path, capfd):
    broken_current_manifest(db_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore", VelvaRootWarning)
        VelvaRoot.open(db_path).close()
    assert caught == []
    broken_current_manifest(db_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", VelvaRootWarning)
        with pytest.raises(VelvaRootWarning, match="corrupt manifest"):
            VelvaRoot.open(db_path)
    assert capfd.readouterr().err == ""
