"""Random read queries over random graphs, answered by execute_gql and by a plain Python model of the
dialect, compared as bags (in order where ORDER BY orders every column), and again page by page at several
page sizes through the cursors.

What the model follows: MATCH binds every way the pattern fits (one edge may serve twice, as edges match
homomorphically); WHERE keeps the rows whose condition is true under three-valued logic (a comparison with
null is null, NOT null is null, AND and OR are Kleene's); OPTIONAL MATCH keeps a row without a match once,
its new variables null; DISTINCT keeps one row per value; aggregates skip nulls (count(*) counts rows, sum,
min and max of nothing are null) and group by the other items, giving one row over no rows when nothing
groups; ORDER BY puts nulls last in both directions, then SKIP and LIMIT cut; UNION removes duplicate rows
and UNION ALL keeps them.

A failure prints the seed and the statement. VELVAROOT_GQL_DIFF_SEEDS sets how many graphs run (default a
short run); VELVAROOT_GQL_DIFF_SEED runs one seed alone.
"""

import functools
import os
import random

import pytest

from velvaroot import VelvaRoot

NODE_LABELS = ["A", "B"]
EDGE_LABELS = ["R", "S"]
NAMES = ["x", "y", "z"]
QUERIES_PER_GRAPH = 40
PAGE_SIZES = [1, 2, 5]


def seeds():
    one = os.environ.get("VELVAROOT_GQL_DIFF_SEED")
    if one is not None:
        return [int(one)]
    return list(range(int(os.environ.get("VELVAROOT_GQL_DIFF_SEEDS", "4"))))


# ---- The graph ----


def build_graph(db, rng):
    nodes, edges = {}, {}
    for i in range(rng.randint(8, 18)):
        labels = sorted(rng.sample(NODE_LABELS, rng.choice([1, 1, 2])))
        props = {}
        if rng.random() < 0.8:
            props["num"] = rng.randint(-2, 5)
        if rng.random() < 0.7:
            props["name"] = rng.choice(NAMES)
        nid = db.upsert_node(labels, f"k{i}", props=props)
        nodes[nid] = (frozenset(labels), props)
    ids = sorted(nodes)
    for _ in range(rng.randint(2 * len(ids), 4 * len(ids))):
        src, dst = rng.choice(ids), rng.choice(ids)
        label = rng.choice(EDGE_LABELS)
        props = {"w": rng.randint(0, 4)} if rng.random() < 0.7 else {}
        eid = db.upsert_edge(src, dst, label, props=props)
        edges[eid] = (src, dst, label, props)
    if rng.random() < 0.5:
        db.flush()
    return nodes, edges


# ---- Queries: a small syntax tree, rendered as text and evaluated by the model ----
#
# Expressions: ("prop", var, key), ("id", var), ("lit", value), ("cmp", op, left, right), ("isnull", e, neg),
# ("not", e), ("and", l, r), ("or", l, r), ("agg", fn, arg or None, distinct).


def render(e):
    kind = e[0]
    if kind == "prop":
        return f"{e[1]}.{e[2]}"
    if kind == "id":
        return f"id({e[1]})"
    if kind == "lit":
        return repr(e[1]) if isinstance(e[1], str) else str(e[1])
    if kind == "cmp":
        return f"{render(e[2])} {e[1]} {render(e[3])}"
    if kind == "isnull":
        return f"{render(e[1])} IS {'NOT ' if e[2] else ''}NULL"
    if kind == "not":
        # Parenthesized: the operand never depends on where NOT binds.
        return f"NOT ({render(e[1])})"
    if kind in ("and", "or"):
        return f"({render(e[1])} {kind.upper()} {render(e[2])})"
    if kind == "agg":
        if e[2] is None:
            return f"{e[1]}(*)"
        return f"{e[1]}({'DISTINCT ' if e[3] else ''}{render(e[2])})"
    raise AssertionError(kind)


def compare(op, a, b):
    if a is None or b is None:
        return None
    return {"=": a == b, "<>": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def evaluate(e, row, graph):
    nodes, edges = graph
    kind = e[0]
    if kind == "prop":
        ref = row[e[1]]
        if ref is None:
            return None
        which, ident = ref
        props = nodes[ident][1] if which == "n" else edges[ident][3]
        return props.get(e[2])
    if kind == "id":
        ref = row[e[1]]
        return None if ref is None else ref[1]
    if kind == "lit":
        return e[1]
    if kind == "cmp":
        return compare(e[1], evaluate(e[2], row, graph), evaluate(e[3], row, graph))
    if kind == "isnull":
        return (evaluate(e[1], row, graph) is None) != e[2]
    if kind == "not":
        v = evaluate(e[1], row, graph)
        return None if v is None else not v
    if kind == "and":
        a, b = evaluate(e[1], row, graph), evaluate(e[2], row, graph)
        if a is False or b is False:
            return False
        return None if a is None or b is None else True
    if kind == "or":
        a, b = evaluate(e[1], row, graph), evaluate(e[2], row, graph)
        if a is True or b is True:
            return True
        return None if a is None or b is None else False
    raise AssertionError(kind)


def aggregate(e, rows, graph):
    fn, arg, distinct = e[1], e[2], e[3]
    if arg is None:
        return len(rows)
    values = [evaluate(arg, r, graph) for r in rows]
    values = [v for v in values if v is not None]
    if distinct:
        values = sorted(set(values))
    if fn == "count":
        return len(values)
    if not values:
        return None
    return {"sum": sum, "min": min, "max": max}[fn](values)


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def pattern(self):
        """Node variables v0..vk with optional labels, edges e1..ek with optional labels and directions."""
        hops = self.rng.randint(1, 3)
        nodes = [("v%d" % i, self.rng.choice([None, None, None] + NODE_LABELS)) for i in range(hops + 1)]
        rels = [("e%d" % (i + 1), self.rng.choice([None] + EDGE_LABELS), self.rng.choice(["out", "in"]))
                for i in range(hops)]
        return nodes, rels

    def atom(self, node_vars, edge_vars):
        r = self.rng.random()
        if r < 0.45:
            v = self.rng.choice(node_vars)
            return ("cmp", self.rng.choice(["=", "<>", "<", "<=", ">", ">="]), ("prop", v, "num"),
                    ("lit", self.rng.randint(-1, 4)))
        if r < 0.6:
            return ("cmp", "=", ("prop", self.rng.choice(node_vars), "name"), ("lit", self.rng.choice(NAMES)))
        if r < 0.8:
            key = self.rng.choice(["num", "name"])
            return ("isnull", ("prop", self.rng.choice(node_vars), key), self.rng.random() < 0.5)
        return ("cmp", self.rng.choice([">", "<=", "="]), ("prop", self.rng.choice(edge_vars), "w"),
                ("lit", self.rng.randint(0, 4)))

    def condition(self, node_vars, edge_vars, depth=0):
        r = self.rng.random()
        if depth >= 2 or r < 0.4:
            return self.atom(node_vars, edge_vars)
        if r < 0.55:
            return ("not", self.condition(node_vars, edge_vars, depth + 1))
        return (self.rng.choice(["and", "or"]), self.condition(node_vars, edge_vars, depth + 1),
                self.condition(node_vars, edge_vars, depth + 1))

    def scalar_item(self, node_vars, edge_vars):
        r = self.rng.random()
        if r < 0.3:
            return ("id", self.rng.choice(node_vars))
        if r < 0.6:
            return ("prop", self.rng.choice(node_vars), "num")
        if r < 0.85:
            return ("prop", self.rng.choice(node_vars), "name")
        return ("prop", self.rng.choice(edge_vars), "w")

    def aggregate_item(self, node_vars):
        fn = self.rng.choice(["count", "count", "sum", "min", "max"])
        if fn == "count" and self.rng.random() < 0.4:
            return ("agg", "count", None, False)
        key = "name" if fn in ("min", "max", "count") and self.rng.random() < 0.4 else "num"
        return ("agg", fn, ("prop", self.rng.choice(node_vars), key), fn == "count" and self.rng.random() < 0.3)

    def query(self):
        q = {"pattern": self.pattern()}
        nodes, rels = q["pattern"]
        node_vars = [n for n, _ in nodes]
        edge_vars = [e for e, _, _ in rels]
        q["where"] = self.condition(node_vars, edge_vars) if self.rng.random() < 0.6 else None
        q["optional"] = None
        if self.rng.random() < 0.25:
            q["optional"] = (node_vars[-1], self.rng.choice(EDGE_LABELS), self.rng.choice(["out", "in"]))
            node_vars = node_vars + ["o"]
            edge_vars = edge_vars + ["f"]
        if self.rng.random() < 0.35:
            keys = [self.scalar_item(node_vars, edge_vars) for _ in range(self.rng.randint(0, 1))]
            aggs = [self.aggregate_item(node_vars) for _ in range(self.rng.randint(1, 2))]
            q["items"] = keys + aggs
            q["distinct"] = False
        else:
            q["items"] = [self.scalar_item(node_vars, edge_vars) for _ in range(self.rng.randint(1, 3))]
            q["distinct"] = self.rng.random() < 0.3
        q["columns"] = ["c%d" % i for i in range(len(q["items"]))]
        q["order"], q["skip"], q["limit"] = [], None, None
        r = self.rng.random()
        if r < 0.45:
            # Every column: the order is total, so SKIP and LIMIT cut a known window.
            idx = list(range(len(q["items"])))
            self.rng.shuffle(idx)
            q["order"] = [(i, self.rng.random() < 0.4) for i in idx]
            if self.rng.random() < 0.4:
                q["skip"] = self.rng.randint(0, 3)
            if self.rng.random() < 0.5:
                q["limit"] = self.rng.randint(0, 6)
        elif r < 0.6 and len(q["items"]) > 1:
            q["order"] = [(0, self.rng.random() < 0.4)]
        q["union"] = None
        if self.rng.random() < 0.15 and not q["order"] and not any(i[0] == "agg" for i in q["items"]):
            other = Gen(self.rng).query_like(len(q["items"]))
            q["union"] = (self.rng.random() < 0.5, other)
        return q

    def query_like(self, width):
        """A plain branch of `width` scalar columns for a UNION."""
        q = {"pattern": self.pattern(), "optional": None, "distinct": False, "order": [], "skip": None,
             "limit": None, "union": None}
        nodes, rels = q["pattern"]
        node_vars = [n for n, _ in nodes]
        edge_vars = [e for e, _, _ in rels]
        q["where"] = self.condition(node_vars, edge_vars) if self.rng.random() < 0.5 else None
        q["items"] = [self.scalar_item(node_vars, edge_vars) for _ in range(width)]
        q["columns"] = ["c%d" % i for i in range(width)]
        return q


def render_pattern(nodes, rels):
    out = []
    for i, (var, label) in enumerate(nodes):
        out.append(f"({var}{':' + label if label else ''})")
        if i < len(rels):
            evar, elabel, direction = rels[i]
            inner = f"[{evar}{':' + elabel if elabel else ''}]"
            out.append(f"-{inner}->" if direction == "out" else f"<-{inner}-")
    return "".join(out)


def render_query(q):
    text = "MATCH " + render_pattern(*q["pattern"])
    if q["where"] is not None:
        text += " WHERE " + render(q["where"])
    if q["optional"] is not None:
        var, label, direction = q["optional"]
        text += f" OPTIONAL MATCH ({var})" + ("-[f:%s]->" if direction == "out" else "<-[f:%s]-") % label + "(o)"
    items = ", ".join(f"{render(e)} AS {c}" for e, c in zip(q["items"], q["columns"]))
    text += " RETURN " + ("DISTINCT " if q["distinct"] else "") + items
    if q["order"]:
        text += " ORDER BY " + ", ".join(q["columns"][i] + (" DESC" if desc else "") for i, desc in q["order"])
    if q["skip"] is not None:
        text += f" SKIP {q['skip']}"
    if q["limit"] is not None:
        text += f" LIMIT {q['limit']}"
    if q["union"] is not None:
        all_, other = q["union"]
        text += (" UNION ALL " if all_ else " UNION ") + render_query(other)
    return text


def matches(q, graph):
    nodes, edges = graph
    pattern_nodes, rels = q["pattern"]
    out_adj, in_adj = {}, {}
    for eid, (src, dst, label, _) in sorted(edges.items()):
        out_adj.setdefault(src, []).append((eid, dst, label))
        in_adj.setdefault(dst, []).append((eid, src, label))

    def fits(nid, label):
        return label is None or label in nodes[nid][0]

    rows = []

    def extend(i, row, at):
        if i == len(rels):
            rows.append(dict(row))
            return
        evar, elabel, direction = rels[i]
        nvar, nlabel = pattern_nodes[i + 1]
        for eid, other, label in (out_adj if direction == "out" else in_adj).get(at, []):
            if (elabel is None or label == elabel) and fits(other, nlabel):
                row[evar], row[nvar] = ("e", eid), ("n", other)
                extend(i + 1, row, other)
        row.pop(evar, None)
        row.pop(nvar, None)

    first_var, first_label = pattern_nodes[0]
    for nid in sorted(nodes):
        if fits(nid, first_label):
            extend(0, {first_var: ("n", nid)}, nid)
    if q["where"] is not None:
        rows = [r for r in rows if evaluate(q["where"], r, graph) is True]
    if q["optional"] is not None:
        var, label, direction = q["optional"]
        extended = []
        for r in rows:
            at = r[var][1]
            found = [(eid, other) for eid, other, lab in (out_adj if direction == "out" else in_adj).get(at, [])
                     if lab == label]
            if not found:
                extended.append(dict(r, f=None, o=None))
            for eid, other in found:
                extended.append(dict(r, f=("e", eid), o=("n", other)))
        rows = extended
    return rows


def order_key(columns_desc):
    """Nulls last in both directions."""

    def cmp(a, b):
        for (x, y), desc in zip(zip(a, b), columns_desc):
            if x == y:
                continue
            if x is None:
                return 1
            if y is None:
                return -1
            less = x < y
            return (1 if less else -1) if desc else (-1 if less else 1)
        return 0

    return functools.cmp_to_key(cmp)


def model(q, graph):
    """The rows (tuples) the query gives and whether their order is fixed."""
    rows = matches(q, graph)
    items = q["items"]
    if any(e[0] == "agg" for e in items):
        keys = [i for i, e in enumerate(items) if e[0] != "agg"]
        groups = {}
        for r in rows:
            groups.setdefault(tuple(evaluate(items[i], r, graph) for i in keys), []).append(r)
        if not keys and not groups:
            groups[()] = []
        out = []
        for key, members in groups.items():
            values = dict(zip(keys, key))
            out.append(tuple(values[i] if i in values else aggregate(e, members, graph) for i, e in enumerate(items)))
    else:
        out = [tuple(evaluate(e, r, graph) for e in items) for r in rows]
    if q["distinct"]:
        out = list(dict.fromkeys(out))
    ordered = False
    if q["order"]:
        idx = [i for i, _ in q["order"]]
        out.sort(key=lambda t, k=order_key([d for _, d in q["order"]]): k(tuple(t[i] for i in idx)))
        ordered = len(set(idx)) == len(items)
    skip = q["skip"] or 0
    out = out[skip:]
    if q["limit"] is not None:
        out = out[:q["limit"]]
    if q["union"] is not None:
        all_, other = q["union"]
        out += model(other, graph)[0]
        if not all_:
            out = list(dict.fromkeys(out))
    return out, ordered


# ---- Comparing ----


def engine_rows(db, text, **kwargs):
    result = db.execute_gql(text, allow_full_scan=True, **kwargs)
    return [tuple(row[c] for c in result["columns"]) for row in result["rows"]], result["next_cursor"]


def paged_rows(db, text, size):
    rows, cursor, pages = [], None, 0
    while True:
        page, cursor = engine_rows(db, text, max_rows=size, cursor=cursor)
        assert len(page) <= size
        rows += page
        pages += 1
        assert pages <= 10_000, "paging does not end"
        if cursor is None:
            return rows


def bag(rows):
    return sorted(rows, key=lambda t: tuple((v is None, type(v).__name__, v if v is not None else 0) for v in t))


def check_order(q, rows):
    """Rows ordered by a partial ORDER BY are in order on its keys."""
    idx = [i for i, _ in q["order"]]
    key = order_key([d for _, d in q["order"]])
    keys = [key(tuple(r[i] for i in idx)) for r in rows]
    assert all(not (b < a) for a, b in zip(keys, keys[1:])), "rows out of ORDER BY order"


@pytest.mark.parametrize("seed", seeds())
def test_random_reads_agree_with_the_model(tmp_path, seed):
    rng = random.Random(seed)
    with VelvaRoot.open(str(tmp_path / "db")) as db:
        graph = build_graph(db, rng)
        gen = Gen(rng)
        for n in range(QUERIES_PER_GRAPH):
            q = gen.query()
            text = render_query(q)
            where = f"seed={seed} query#{n}: {text}"
            want, ordered = model(q, graph)
            try:
                got, cursor = engine_rows(db, text, max_rows=10_000)
                assert cursor is None
                if ordered:
                    assert got == want
                else:
                    assert bag(got) == bag(want)
                    if q["order"]:
                        check_order(q, got)
                for size in PAGE_SIZES:
                    paged = paged_rows(db, text, size)
                    if ordered:
                        assert paged == want, f"page size {size}"
                    else:
                        assert bag(paged) == bag(want), f"page size {size}"
            except Exception as e:  # the seed and the statement make the failure reproducible
                raise AssertionError(f"{where}\n{type(e).__name__}: {e}") from e
