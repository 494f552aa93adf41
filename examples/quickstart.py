"""A first look at velvaroot: open a database in a temporary directory, read its statistics, flush and close."""

import tempfile

import velvaroot
from velvaroot import VelvaRoot

print(f"velvaroot {velvaroot.__version__}")
with tempfile.TemporaryDirectory() as tmp:
    with VelvaRoot.open(f"{tmp}/quickstart.db", wal_sync_mode="immediate") as db:
        print(db.stats())
        print("flush:", db.flush())  # None: nothing written yet
    # Leaving the with block closed the database; its methods now refuse.
    try:
        db.stats()
    except velvaroot.VelvaRootError as error:
        print("after close:", error)
