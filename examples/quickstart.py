"""A first look at velvaroot: write nodes and edges, read them back, page through a label, find by property,
use a write transaction and a secondary index, then close and reopen."""

import tempfile

import velvaroot
from velvaroot import PropertyRangeBound, VelvaRoot

print(f"velvaroot {velvaroot.__version__}")
with tempfile.TemporaryDirectory() as tmp:
    path = f"{tmp}/quickstart.db"
    with VelvaRoot.open(path, wal_sync_mode="immediate") as db:
        # A node is identified by (label, key): upserting the same pair again replaces the record.
        ada = db.upsert_node(["Person"], "ada", props={"name": "Ada", "born": 1815})
        alan = db.upsert_node(["Person"], "alan", props={"name": "Alan", "born": 1912})
        knows = db.upsert_edge(ada, alan, "INFLUENCED", weight=0.9)
        print(db.get_node(ada))
        print(db.get_node_by_key("Person", "alan"))
        print(db.get_edge(knows))

        # Many records in one write: all of them or none.
        ids = db.batch_upsert_nodes(
            [{"labels": ["Person"], "key": f"p{i}", "props": {"born": 1900 + i}} for i in range(10)]
        )
        print("batch ids:", ids)
        print("segment:", db.flush())  # the memtable becomes an immutable segment

        # Reads merge the memtable and the segments.
        print("people:", db.count_nodes_by_labels(["Person"]))
        page = db.nodes_by_labels_paged(["Person"], limit=5)
        print("first page:", page, list(page.items))
        lower = PropertyRangeBound(1905, domain="int")
        upper = PropertyRangeBound(1908, inclusive=False, domain="int")
        print("born 1905..1907:", list(db.find_nodes_range("Person", "born", lower, upper)))

        # A write transaction reads its own staged writes and commits them as one.
        txn = db.begin_write_txn()
        txn.upsert_node_as("grace", ["Person"], "grace", props={"born": 1906})
        txn.upsert_edge({"local": "grace"}, {"id": ada}, "ADMIRED")
        print("commit:", txn.commit())

        # An equality index answers finds without scanning the label.
        db.ensure_node_property_index(
            "Person", {"kind": "equality", "fields": [{"source": "property", "key": "born"}]}
        )
        print("born 1906:", list(db.find_nodes("Person", "born", 1906)))

        # Graph reads: the edges around a node and the shortest path between two nodes.
        grace_node = db.get_node_by_key("Person", "grace")
        assert grace_node is not None  # a key lookup returns None when no node has the key
        grace = grace_node.id
        print("around grace:", db.neighbors(grace, direction="both"))
        print("grace to ada:", db.shortest_path(grace, ada))

        # Compaction merges the segments into one; the scrub checks every file without changing any.
        print("compacted:", db.compact())
        report = db.scrub()
        print("scrub:", report)
    # Leaving the with block closed the database; its methods now refuse.
    try:
        db.stats()
    except velvaroot.VelvaRootError as error:
        print("after close:", error)

    with VelvaRoot.open(path) as db:
        print("after reopen:", db.get_node_by_key("Person", "grace"))
