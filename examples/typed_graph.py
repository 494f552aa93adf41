"""A small typed script: the velvaroot stub lets mypy --strict check calls, request dicts and results.

Run it with `python examples/typed_graph.py`; check it with `mypy --strict examples/typed_graph.py`.
"""

from __future__ import annotations

import tempfile
from typing import TYPE_CHECKING

import velvaroot
from velvaroot import NodeView, VelvaRoot

if TYPE_CHECKING:
    # The request dict types exist in the type stub only.
    from velvaroot import EdgeInput, NodeInput


def load(db: VelvaRoot, people: dict[str, int]) -> list[int]:
    nodes: list[NodeInput] = [{"labels": ["Person"], "key": name, "props": {"age": age}} for name, age in people.items()]
    return db.batch_upsert_nodes(nodes)


def befriend(db: VelvaRoot, a: int, b: int, weight: float) -> int:
    edges: list[EdgeInput] = [{"from_id": a, "to_id": b, "label": "KNOWS", "weight": weight}]
    return db.batch_upsert_edges(edges)[0]


def oldest_friend(db: VelvaRoot, node_id: int) -> NodeView | None:
    friends = [db.get_node(entry.node_id) for entry in db.neighbors(node_id, direction="both")]
    known = [friend for friend in friends if friend is not None]
    return max(known, key=lambda friend: int(friend.props.get("age", 0)), default=None)


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp, VelvaRoot.open(f"{tmp}/typed.db", wal_sync_mode="immediate") as db:
        ann, bob, cy = load(db, {"ann": 31, "bob": 45, "cy": 28})
        befriend(db, ann, bob, 0.8)
        befriend(db, cy, ann, 0.3)
        friend = oldest_friend(db, ann)
        print("ann's oldest friend:", friend.key if friend is not None else None)
        result = db.execute_gql("MATCH (p:Person) WHERE p.age > $age RETURN elementKey(p) AS k ORDER BY k", {"age": 30})
        print("over 30:", [row["k"] for row in result["rows"]])
        page = db.query_node_ids({"label_filter": {"labels": ["Person"]}, "limit": 2})
        print("first page:", list(page.items), "next:", page.next_cursor)
        try:
            db.upsert_node([], "nobody")  # a node needs one to ten labels
        except velvaroot.VelvaRootError as error:
            print("refused:", error)


if __name__ == "__main__":
    main()
