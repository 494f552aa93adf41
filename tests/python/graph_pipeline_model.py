"""A plain Python model of graph pipelines, for the random pipeline tests.

The model runs a pipeline request dictionary over a graph held in Python dictionaries, stage by stage, and
predicts the rows of a page in order, or the error the engine must fail with.

What the model follows:
- A Match stage extends every incoming row by each match of its pattern (edges match homomorphically) that
  passes its WHERE; an optional Match keeps a row without a passing match once, with its new aliases null,
  and its candidate filter gives each incoming row the candidates that came from it, or one null row.
- Every row of a Match stage carries a hidden cursor key: the sort-key bytes of its bindings in slot order
  (the bindings it came in with, the cursor key it came in with among them, its new aliases, its anonymous
  edges). A projection carries it through; an aggregating projection replaces it by the group key's bytes.
- ORDER BY sorts by the order values (nulls last in both directions), then by the stage's logical row key, one
  atom per column with the cursor key first; WITH applies DISTINCT, ORDER BY, SKIP and LIMIT, and then WHERE.
- Groups form in canonical key order; count, sum, avg, min, max and collect skip nulls, sums never wrap.
- UNION keeps the first row of every distinct row value, branch by branch in each branch's order.
- CALL joins every outer row, in outer order, with the body's rows for its imported values, in body order;
  without a terminal ORDER BY the rows of a pipeline with a CALL keep the order the stages made them in.
Where a Match stage's own row order shows (the row DISTINCT keeps, which value min/max keeps on an exact
tie between an integer and a float, the order of collect), the model does not claim an order: it compares
those values loosely, or checks the order by the ORDER BY values only.
"""

import functools
import random
import time
from fractions import Fraction


NODE_LABELS = ["P", "Q", "R"]
EDGE_LABELS = ["X", "Y"]
BIG = 2**62
UBIG = 2**63
CURSOR_KEY = "__vr_pipeline_cursor_key"
UNKNOWN = "unknown"  # a cursor key that depends on the Match runtime's own row order


class OracleError(Exception):
    """The engine must fail with one of these messages."""

    def __init__(self, *messages):
        super().__init__(messages[0])
        self.messages = set(messages)


def cap_error(template, options, name):
    """The failure of a cap: the message with the option's value."""
    return OracleError(f"invalid operation: graph pipeline {template} {options[name]}")


class Ambiguous(Exception):
    """The model cannot tell the outcome without the Match runtime's row order; the case is skipped."""


class TooManyRows(Exception):
    pass


ROW_LIMIT = 4000


# ---- The graph ----


class Node(tuple):
    pass


class Edge(tuple):
    pass


def node_props(rng):
    props = {}
    if rng.random() < 0.8:
        props["a"] = rng.choice([rng.randint(-3, 6), rng.randint(-3, 6) + 0.5, float(rng.randint(-2, 4)), None])
    if rng.random() < 0.7:
        props["b"] = rng.choice(["ab", "b", "abc", "ba", "", None])
    if rng.random() < 0.6:
        props["c"] = rng.choice([1, 2, 1.0, 2.5, "1", "x", None])
    if rng.random() < 0.04:
        # Integer sums over two of these pass the largest signed value.
        props["big"] = BIG + 1024 * rng.randint(0, 50)
    return props


def edge_props(rng):
    props = {}
    if rng.random() < 0.7:
        props["w"] = rng.choice([rng.randint(0, 5), rng.randint(0, 5) + 0.25, None])
    return props


def build_graph(db, seed, node_count):
    """Writes a random graph and returns the model: nodes id -> (labels, props), edges id -> (src, dst, label,
    props). Part of it is flushed, on even seeds compacted, and the rest stays in the memtable."""
    rng = random.Random(seed)
    nodes, edges = {}, {}

    def put_edge(src, dst):
        label = rng.choice(EDGE_LABELS)
        props = edge_props(rng)
        eid = db.upsert_edge(src, dst, label, props=props)
        edges[eid] = (src, dst, label, props)

    for i in range(node_count):
        labels = rng.sample(NODE_LABELS, rng.choice([1, 1, 2]))
        props = node_props(rng)
        nid = db.upsert_node(sorted(labels), f"k{i}", props=props)
        nodes[nid] = (frozenset(labels), props)
    ids = sorted(nodes)

    def random_edges(count):
        for _ in range(count):
            src = rng.choice(ids)
            dst = src if rng.random() < 0.05 else rng.choice(ids)
            if src in nodes and dst in nodes:
                put_edge(src, dst)
                if rng.random() < 0.15:
                    put_edge(src, dst)  # a parallel edge

    random_edges(node_count * 2)
    db.flush()
    random_edges(node_count)
    for nid in rng.sample(ids, node_count // 6):
        labels, _ = nodes[nid]
        props = node_props(rng)
        key = f"k{ids.index(nid)}"
        assert db.upsert_node(sorted(labels), key, props=props) == nid
        nodes[nid] = (labels, props)
    for eid in rng.sample(sorted(edges), len(edges) // 10):
        db.delete_edge(eid)
        del edges[eid]
    for nid in rng.sample(ids, node_count // 15):
        db.delete_node(nid)
        del nodes[nid]
    if seed % 2 == 0:
        db.flush()
        db.compact()
    random_edges(node_count // 2)
    edges = {e: rec for e, rec in edges.items() if rec[0] in nodes and rec[1] in nodes}
    for nid, (labels, props) in nodes.items():
        view = db.get_node(nid)
        assert (set(view.labels), view.props) == (set(labels), props), nid
    return Graph(nodes, edges)


class Graph:
    def __init__(self, nodes, edges):
        self.nodes = nodes
        self.edges = edges
        self.out_adj, self.in_adj = {}, {}
        for eid, (src, dst, _, _) in sorted(edges.items()):
            self.out_adj.setdefault(src, []).append((eid, dst))
            self.in_adj.setdefault(dst, []).append((eid, src))

    def steps(self, u, direction, labels):
        out = []
        if direction in ("outgoing", "both"):
            out += [(e, v) for e, v in self.out_adj.get(u, []) if labels is None or self.edges[e][2] in labels]
        if direction in ("incoming", "both"):
            out += [(e, v) for e, v in self.in_adj.get(u, [])
                    if (labels is None or self.edges[e][2] in labels) and not (direction == "both" and v == u)]
        return out


# ---- Values, atoms and keys ----


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def number_key(x):
    """The 24-byte order-preserving form of a finite number: sign class, exponent, significand."""
    f = Fraction(x)
    if f == 0:
        return bytes([1]) + bytes(23)
    m = abs(f)
    e = m.numerator.bit_length() - m.denominator.bit_length()
    while Fraction(2) ** e > m:
        e -= 1
    while Fraction(2) ** (e + 1) <= m:
        e += 1
    sig = int(m / Fraction(2) ** e * 2**127)
    exp = (e + 2**31) & 0xFFFFFFFF
    cls = 2
    if f < 0:
        cls, exp, sig = 0, exp ^ 0xFFFFFFFF, sig ^ (2**128 - 1)
    return bytes([cls]) + exp.to_bytes(4, "big") + sig.to_bytes(16, "big") + bytes(3)


def u32(n):
    return n.to_bytes(4, "big")


def sort_atom_bytes(v):
    """One atom of a cursor sort key."""
    if isinstance(v, Loose):
        v = v.value
    if v is None:
        return b"\x00"
    if isinstance(v, bool):
        return bytes([1, int(v)])
    if is_num(v):
        return b"\x02" + number_key(v)
    if isinstance(v, str):
        return b"\x03" + u32(len(v.encode())) + v.encode()
    if isinstance(v, bytes):
        return b"\x04" + u32(len(v)) + v
    if isinstance(v, Node):
        return b"\x05" + v[0].to_bytes(8, "big")
    if isinstance(v, Edge):
        return b"\x06" + v[0].to_bytes(8, "big")
    if isinstance(v, list):
        return b"\x08" + u32(len(v)) + b"".join(sort_atom_bytes(x) for x in v)
    raise AssertionError(v)


def canonical_bytes(v):
    """One canonical key's byte form, as group keys store it."""
    if isinstance(v, Loose):
        v = v.value
    if v is None:
        return b"\x00"
    if isinstance(v, bool):
        return bytes([1, int(v)])
    if is_num(v):
        return b"\x02" + number_key(v)
    if isinstance(v, str):
        return b"\x03" + u32(len(v.encode())) + v.encode()
    if isinstance(v, Node):
        return b"\x05" + v[0].to_bytes(8, "big")
    if isinstance(v, Edge):
        return b"\x06" + v[0].to_bytes(8, "big")
    if isinstance(v, list):
        return b"\x08" + u32(len(v)) + b"".join(canonical_bytes(x) for x in v)
    raise AssertionError(v)


def canon(v):
    """The canonical key as a Python value whose tuple order is the canonical key order (nulls first)."""
    if isinstance(v, Loose):
        return canon(v.value)
    if v is None:
        return (0,)
    if isinstance(v, bool):
        return (1, v)
    if is_num(v):
        return (2, Fraction(v))
    if isinstance(v, str):
        return (3, v.encode())
    if isinstance(v, bytes):
        return (4, v)
    if isinstance(v, Node):
        return (5, v[0])
    if isinstance(v, Edge):
        return (6, v[0])
    if isinstance(v, list):
        return (8, tuple(canon(x) for x in v))
    raise AssertionError(v)


def atom_cmp(a, b):
    """Sort atoms: nulls after everything, then kind rank, then value."""
    if a is UNKNOWN or b is UNKNOWN:
        raise Ambiguous()
    a = a.value if isinstance(a, Loose) else a
    b = b.value if isinstance(b, Loose) else b
    if a is None or b is None:
        return (a is None) - (b is None)
    ca, cb = canon(a), canon(b)
    if ca[0] != cb[0]:
        return -1 if ca[0] < cb[0] else 1
    if isinstance(a, list):
        for x, y in zip(a, b):
            c = atom_cmp(x, y)
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    return (ca > cb) - (ca < cb)


def entry_cmp(x, y, directions):
    """Sort entries (order values, logical row key)."""
    for desc, a, b in zip(directions, x[0], y[0]):
        if a is None or b is None:
            c = (a is None) - (b is None)
            if c:
                return c
            continue
        c = atom_cmp(a, b)
        if c:
            return -c if desc else c
    for a, b in zip(x[1], y[1]):
        c = atom_cmp(a, b)
        if c:
            return c
    return (len(x[1]) > len(y[1])) - (len(x[1]) < len(y[1]))


def check_orderable(v):
    if isinstance(v, list):
        raise OracleError("invalid operation: graph row list and map values are not orderable")


# ---- Expressions ----


ORDER_ERROR = "invalid operation: graph row ordering comparison is not supported for these values"


def values_equal(a, b):
    if is_num(a) and is_num(b):
        return a == b
    if type(a) is not type(b):
        return False
    return a == b


def compare(op, a, b):
    if a is None or b is None:
        return None
    if op == "=":
        return values_equal(a, b)
    if op == "<>":
        return not values_equal(a, b)
    if is_num(a) and is_num(b) or isinstance(a, str) and isinstance(b, str):
        return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]
    raise OracleError(ORDER_ERROR)


class Ctx:
    """What evaluation needs besides the row: the graph, and the EXISTS evaluator."""

    def __init__(self, graph, runner):
        self.graph = graph
        self.runner = runner


def evaluate(ctx, expr, row):
    if expr is None or isinstance(expr, (bool, int, float, str)):
        return expr
    if "op" in expr:
        op = expr["op"]
        if op == "not":
            v = evaluate(ctx, expr["expr"], row)
            return None if v is None else not v
        if op in ("and", "or"):
            left = evaluate(ctx, expr["left"], row)
            right = evaluate(ctx, expr["right"], row)
            if op == "and":
                return False if False in (left, right) else (None if None in (left, right) else True)
            return True if True in (left, right) else (None if None in (left, right) else False)
        return compare(op, evaluate(ctx, expr["left"], row), evaluate(ctx, expr["right"], row))
    (form, body), = expr.items() if "fn" not in expr else [("fn", expr)]
    if form == "binding":
        v = row[body]
        return v.value if isinstance(v, Loose) else v
    if form == "property":
        bound = row[body["alias"]]
        if bound is None:
            return None
        if isinstance(bound, Node):
            return ctx.graph.nodes[bound[0]][1].get(body["key"])
        return ctx.graph.edges[bound[0]][3].get(body["key"])
    if form == "fn":
        assert body["fn"] == "coalesce"
        for arg in body["args"]:
            v = evaluate(ctx, arg, row)
            if v is not None:
                return v
        return None
    if form == "is_null":
        return evaluate(ctx, body, row) is None
    if form == "is_not_null":
        return evaluate(ctx, body, row) is not None
    if form == "exists":
        return ctx.runner.exists(body, row)
    raise AssertionError(expr)


def where_holds(ctx, expr, row):
    v = evaluate(ctx, expr, row)
    assert v is None or isinstance(v, bool), v
    return v is True


# ---- Rows and schemas ----
#
# A schema is the slot list of a stage, in slot order: (label, kind, alias) with kind one of "node", "edge",
# "scalar", "hidden"; alias is False for internal and hidden slots. A row maps labels to values.


class Rows:
    """The rows between two stages: the schema, the rows, and whether the model knows their order (it does not
    after a Match stage, which hands on its rows in the runtime's order)."""

    def __init__(self, schema, rows, ordered):
        self.schema = schema
        self.rows = rows
        self.ordered = ordered


# ---- The model of a pipeline run ----


class Runner:
    def __init__(self, graph):
        self.graph = graph
        self.ctx = Ctx(graph, self)
        self.empty_global_groups = 0  # aggregations without group keys over no rows
        self.params = {}

    # Match stages

    def node_ok(self, pattern, nid):
        if nid not in self.graph.nodes:
            return False
        labels = pattern.get("label_filter", {}).get("labels")
        return labels is None or set(labels) <= self.graph.nodes[nid][0]

    def matches(self, stage, row):
        """Every extension of `row` by the stage's pieces (in any order), as (new bindings, hidden edges)."""
        patterns = {p["alias"]: p for p in stage["nodes"]}
        found = []

        def walk(i, bound, hidden):
            if i == len(stage["pieces"]):
                found.append((dict(bound), list(hidden)))
                if len(found) > ROW_LIMIT:
                    raise TooManyRows()
                return
            piece = stage["pieces"][i]
            f, t = piece["from"], piece["to"]
            labels = piece.get("labels")
            direction = piece.get("direction", "outgoing")
            if f in bound:
                starts = [(bound[f][0], False)]
            elif t in bound:
                starts = [(bound[t][0], True)]
            else:
                starts = [(n, False) for n in sorted(self.graph.nodes) if self.node_ok(patterns[f], n)]
            for start, reverse in starts:
                d = direction
                if reverse:
                    d = {"outgoing": "incoming", "incoming": "outgoing", "both": "both"}[direction]
                for eid, other in self.graph.steps(start, d, labels):
                    src, dst = (other, start) if reverse else (start, other)
                    if f in bound and bound[f][0] != src or t in bound and bound[t][0] != dst:
                        continue
                    if not self.node_ok(patterns[f], src) or not self.node_ok(patterns[t], dst):
                        continue
                    new = dict(bound)
                    new[f], new[t] = Node((src,)), Node((dst,))
                    if "alias" in piece:
                        if piece["alias"] in new and new[piece["alias"]] != Edge((eid,)):
                            continue
                        new[piece["alias"]] = Edge((eid,))
                    walk(i + 1, new, hidden + ([Edge((eid,))] if "alias" not in piece else []))

        seeds = {}
        for alias in patterns:
            if alias in row:
                if row[alias] is None or not self.node_ok(patterns[alias], row[alias][0]):
                    return []
                seeds[alias] = row[alias]
        if not stage["pieces"]:
            (alias,) = [a for a in patterns if a not in row]
            return [({alias: Node((n,))}, []) for n in sorted(self.graph.nodes) if self.node_ok(patterns[alias], n)]
        walk(0, seeds, [])
        return found

    def match_schema(self, stage, schema):
        """The stage's query slots: the incoming ones (hidden ones dropped), then its new nodes, edges and
        anonymous edges; and the output schema, which adds the cursor key when it is missing."""
        query = [s for s in schema if s[1] != "hidden"]
        known = {s[0] for s in query}
        for p in stage["nodes"]:
            if p["alias"] not in known:
                query.append((p["alias"], "node", True))
                known.add(p["alias"])
        for piece in stage["pieces"]:
            if "alias" in piece and piece["alias"] not in known:
                query.append((piece["alias"], "edge", True))
                known.add(piece["alias"])
        anonymous = [p for p in stage["pieces"] if "alias" not in p]
        hidden = [(f"#hidden{i}", "hidden", False) for i in range(len(anonymous))]
        query += hidden
        output = query + ([] if CURSOR_KEY in known else [(CURSOR_KEY, "scalar", False)])
        return query, output, [h[0] for h in hidden]

    def match_stage(self, stage, rows):
        query, output, hidden = self.match_schema(stage, rows.schema)
        new_labels = [s[0] for s in query if s[0] not in {x[0] for x in rows.schema} and s[1] != "hidden"]
        out = []
        for row in rows.rows:
            found = []
            for bound, hidden_edges in self.matches(stage, row):
                new = dict(row)
                new.update(bound)
                new.update(zip(hidden, hidden_edges))
                # An optional stage's WHERE belongs to its pattern: it decides which matches exist.
                if "where" in stage and not where_holds(self.ctx, stage["where"], new):
                    continue
                found.append(new)
            if stage["optional"]:
                nulls = {**row, **{label: None for label in new_labels + hidden}}
                if not found:
                    found = [nulls]
                elif "optional_candidate_where" in stage:
                    # Each incoming row keeps its own candidates that pass, else one null row.
                    found = [r for r in found if where_holds(self.ctx, stage["optional_candidate_where"], r)] or [nulls]
            out.extend(found)
            if len(out) > ROW_LIMIT:
                raise TooManyRows()
        for row in out:
            atoms = [row[label] for label, _, _ in query]
            if any(a is UNKNOWN or isinstance(a, Loose) and isinstance(a.value, list) for a in atoms):
                row[CURSOR_KEY] = UNKNOWN
            else:
                row[CURSOR_KEY] = u32(len(atoms)) + b"".join(sort_atom_bytes(a) for a in atoms)
            for h in hidden:
                del row[h]
        return Rows([s for s in output if s[1] != "hidden"], out, False)

    # Projections

    def project_stage(self, stage, rows, options):
        items = stage["items"]
        names = [item_name(i) for i in items]
        aggregating = any(contains_aggregate(i["expr"]) for i in items)
        kinds = dict((s[0], s[1]) for s in rows.schema)
        schema = [(CURSOR_KEY, "scalar", False)] if CURSOR_KEY in kinds else []
        for item, name in zip(items, names):
            kind = "scalar"
            if "binding" in item["expr"] and kinds.get(item["expr"]["binding"], "scalar") != "scalar":
                kind = kinds[item["expr"]["binding"]]
            schema.append((name, kind, True))
        if aggregating:
            out, ordered = self.aggregate(items, names, rows, options), True
        else:
            out = []
            for row in rows.rows:
                # A binding passes its value through as it is, a loosely known one included.
                new = {name: row[item["expr"]["binding"]] if "binding" in item["expr"] else
                       evaluate(self.ctx, item["expr"], row) for item, name in zip(items, names)}
                if CURSOR_KEY in row:
                    new[CURSOR_KEY] = row[CURSOR_KEY]
                out.append(new)
            ordered = rows.ordered
        if stage.get("distinct"):
            kept, seen = {}, []
            for row in out:
                key = tuple(canon(row[n]) for n in names)
                if key not in kept:
                    kept[key] = row
                    seen.append(row)
                elif not ordered:
                    # The first row of the Match runtime's order survives: its cursor key, and whether it
                    # shows 1 or 1.0, are the runtime's choice.
                    first = kept[key]
                    if first.get(CURSOR_KEY) != row.get(CURSOR_KEY):
                        first[CURSOR_KEY] = UNKNOWN
                    for n in names:
                        if type(first[n]) is not type(row[n]) and not isinstance(first[n], Loose):
                            first[n] = Loose(first[n])
            if len(kept) > options["max_groups"]:
                raise cap_error("DISTINCT exceeded max_groups", options, "max_groups")
            out = seen
        order = stage.get("order_by", [])
        if order:
            out, ordered = self.sort(out, schema, order)
        skip, limit = (self.params[v["param"]] if isinstance(v, dict) else v
                       for v in (stage.get("skip", 0), stage.get("limit")))
        if (skip or limit is not None) and not ordered:
            raise Ambiguous()
        out = out[skip:]
        if limit is not None:
            out = out[:limit]
        if "where" in stage:
            out = [r for r in out if where_holds(self.ctx, stage["where"], r)]
            # The EXISTS answers sit in hidden columns after the items.
            if contains_exists(stage["where"]):
                for n in range(count_exists(stage["where"])):
                    schema.append((f"__vr_exists_{n}", "scalar", False))
                for r in out:
                    for n, answer in enumerate(exists_answers(self.ctx, stage["where"], r)):
                        r[f"__vr_exists_{n}"] = answer
        if stage["kind"] == "with" and len(out) > options["max_pipeline_rows"]:
            raise cap_error("exceeded max_pipeline_rows", options, "max_pipeline_rows")
        return Rows(schema, out, ordered)

    def sort(self, rows, schema, order):
        """(rows sorted by the order values and the logical row key, exact); not exact when a tie of the order
        values falls on a cursor key that the Match runtime's order chose, and then sorted by the values only."""
        directions = [o.get("direction") == "desc" for o in order]
        entries = []
        for row in rows:
            values = [evaluate(self.ctx, o["expr"], row) for o in order]
            for v in values:
                check_orderable(v)
            entries.append((values, [row[s[0]] for s in schema], row))
        key = functools.cmp_to_key(lambda x, y: entry_cmp(x, y, directions))
        try:
            return [e[2] for e in sorted(entries, key=key)], True
        except Ambiguous:
            return [e[2] for e in sorted([(values, [], row) for values, _, row in entries], key=key)], False

    def aggregate(self, items, names, rows, options):
        keys = []  # group key expressions, in order, without repeats
        for item in items:
            if not contains_aggregate(item["expr"]) and not is_constant(item["expr"]) and item["expr"] not in keys:
                keys.append(item["expr"])
        groups = {}
        for row in rows.rows:
            values = [evaluate(self.ctx, k, row) for k in keys]
            key = tuple(canon(v) for v in values)
            if key not in groups:
                groups[key] = (values, [])
            elif not rows.ordered:
                # A group keeps the key values of its first row: 1 and 1.0 share a group, and which of them
                # it shows is the Match runtime's choice.
                first = groups[key][0]
                for i, v in enumerate(values):
                    if type(v) is not type(first[i]) and not isinstance(first[i], Loose):
                        first[i] = Loose(first[i])
            groups[key][1].append(row)
        if not keys and not groups:
            groups[()] = ([], [])
            self.empty_global_groups += 1
        if len(groups) > options["max_groups"]:
            # Rows feed their groups as they come: an aggregate may fail on a row before the group beyond the cap.
            errors = {f"invalid operation: graph pipeline exceeded max_groups {options['max_groups']}"}
            for _, members in groups.values():
                for item in items:
                    if "aggregate" in item["expr"]:
                        try:
                            self.aggregate_value(item["expr"]["aggregate"], members, options)
                        except OracleError as err:
                            errors |= err.messages
            raise OracleError(*sorted(errors))
        out = []
        errors = set()
        for key in sorted(groups):
            values, members = groups[key]
            new = {CURSOR_KEY: u32(len(values)) + b"".join(canonical_bytes(v) for v in values)}
            for item, name in zip(items, names):
                expr = item["expr"]
                if "aggregate" in expr:
                    try:
                        new[name] = self.aggregate_value(expr["aggregate"], members, options)
                    except OracleError as err:
                        errors |= err.messages
                        new[name] = None
                else:
                    new[name] = values[keys.index(expr)] if expr in keys else evaluate(self.ctx, expr, {})
            out.append(new)
        if errors:
            raise OracleError(*errors)
        return out

    def aggregate_value(self, call, members, options):
        fn = call["function"]
        if "arg" not in call:
            return len(members)
        values = [evaluate(self.ctx, call["arg"], r) for r in members]
        values = [v for v in values if v is not None]
        if call.get("distinct"):
            seen, kept = set(), []
            for v in values:
                if canon(v) not in seen:
                    seen.add(canon(v))
                    kept.append(v)
            if len(seen) > options["max_groups"]:
                raise cap_error("aggregate DISTINCT exceeded max_groups", options, "max_groups")
            values = kept
        if fn == "count":
            return len(values)
        if fn == "collect":
            if len(values) > options["max_collect_items"]:
                raise cap_error("collect exceeded max_collect_items", options, "max_collect_items")
            return Loose(sorted(values, key=canon))
        if not values:
            return None
        if fn in ("sum", "avg"):
            if any(not is_num(v) for v in values):
                raise OracleError(f"invalid operation: graph pipeline {fn} accepts numeric inputs only")
            if fn == "sum" and any(isinstance(v, int) and v >= UBIG for v in values):
                # Unsigned values above the signed range (literals) fail when fed; signed ones may overflow first.
                errors = ["invalid operation: graph pipeline sum unsigned value does not fit signed output"]
                if sum(v for v in values if v < UBIG) >= 2**63:
                    errors.append("invalid operation: graph pipeline sum overflow")
                raise OracleError(*errors)
            if any(isinstance(v, int) and abs(v) > 2**53 for v in values) and (
                    fn == "avg" or any(isinstance(v, float) for v in values)):
                raise Ambiguous()  # which integer loses exactness first depends on the feed order
            total = sum(Fraction(v) for v in values)
            if fn == "avg":
                return float(total) / len(values)
            if any(isinstance(v, float) for v in values):
                return float(total)
            if total >= 2**63:
                raise OracleError("invalid operation: graph pipeline sum overflow")
            return int(total)
        # min and max
        numeric = [v for v in values if is_num(v)]
        if numeric and len(numeric) < len(values):
            raise OracleError("invalid operation: graph pipeline min/max cannot mix incompatible numeric and "
                              "non-numeric domains")
        best = (min if fn == "min" else max)(values, key=canon)
        ties = [v for v in values if canon(v) == canon(best)]
        return Loose(best) if len({type(v) for v in ties}) > 1 else best

    # CALL and UNION

    def call_stage(self, stage, rows, options):
        imports = stage["import_aliases"]
        cache = {}
        for row in rows.rows:
            key = tuple(canon(row[a]) for a in imports)
            if key not in cache:
                cache[key] = None
        if len(cache) > options["max_subquery_invocations"]:
            raise cap_error("CALL exceeded max_subquery_invocations", options, "max_subquery_invocations")
        for key in sorted(cache):
            row = next(r for r in rows.rows if tuple(canon(r[a]) for a in imports) == key)
            start = Rows([s for s in rows.schema if s[0] in imports], [{a: row[a] for a in imports}], True)
            cache[key] = self.run_body(stage["query"], start, options)
        body_schema = None
        out = []
        exact = rows.ordered and all(r.ordered for r in cache.values())
        for row in rows.rows:
            result = cache[tuple(canon(row[a]) for a in imports)]
            body_schema = result.schema
            for r in result.rows:
                out.append({**row, **{k: v for k, v in r.items() if k != CURSOR_KEY and k not in imports}})
        if len(out) > options["max_pipeline_rows"]:
            raise cap_error("exceeded max_pipeline_rows", options, "max_pipeline_rows")
        schema = list(rows.schema)
        if body_schema is None:
            body_schema = self.body_columns(stage["query"])
        schema += [s for s in body_schema if s[2] and s[0] not in imports]
        return Rows(schema, out, exact)

    def body_columns(self, query):
        last = query["stages"][-1]
        return [(item_name(i), "scalar", True) for i in last["items"]]

    def run_body(self, query, start, options):
        rows = self.run_stages(query["stages"], start, options)
        ordered, exact = self.final_order(query["stages"], rows)
        return Rows(rows.schema, ordered, exact)

    def union_stage(self, stage, rows, options):
        out = []
        for branch in stage["branches"]:
            result = self.run_stages(branch["stages"], Rows(rows.schema, [dict(r) for r in rows.rows], rows.ordered),
                                     options)
            names = [item_name(i) for i in branch["stages"][-1]["items"]]
            ordered, exact = self.final_order(branch["stages"], result)
            if not exact:
                raise Ambiguous()
            out += [{n: r[n] for n in names} for r in ordered]
        if not stage["all"]:
            seen, kept = set(), []
            for r in out:
                key = tuple(canon(v) for v in r.values())
                if key not in seen:
                    if len(seen) >= options["max_groups"]:
                        raise OracleError(
                            f"invalid operation: GraphUnionStage DISTINCT exceeded max_groups {options['max_groups']}")
                    seen.add(key)
                    kept.append(r)
            out = kept
        names = [item_name(i) for i in stage["branches"][0]["stages"][-1]["items"]]
        return Rows([(n, "scalar", True) for n in names], out, True)

    def final_order(self, stages, rows):
        """(rows in page order, exact): the terminal ORDER BY, then the logical row key; with a CALL stage and
        no ORDER BY, the order the stages made them in."""
        last = stages[-1]
        if last["kind"] == "union":
            return rows.rows, True
        order = last.get("order_by", [])
        if not order and any(s["kind"] == "call" for s in stages):
            return rows.rows, rows.ordered
        return self.sort(rows.rows, rows.schema, order)

    def run_stages(self, stages, rows, options):
        for stage in stages:
            kind = stage["kind"]
            if kind == "match":
                rows = self.match_stage(stage, rows)
            elif kind in ("with", "return"):
                rows = self.project_stage(stage, rows, options)
            elif kind == "call":
                rows = self.call_stage(stage, rows, options)
            else:
                rows = self.union_stage(stage, rows, options)
            if kind != "return" and len(rows.rows) > options["max_pipeline_rows"]:
                raise cap_error("exceeded max_pipeline_rows", options, "max_pipeline_rows")
        return rows

    # EXISTS

    def exists(self, body, row):
        imports = body.get("import_aliases", [])
        start = Rows([(a, "node", True) for a in imports], [{a: row[a] for a in imports}], True)
        options = dict(DEFAULT_OPTIONS)
        result = self.run_stages(body["query"]["stages"], start, options)
        return bool(result.rows)


def exists_answers(ctx, expr, row):
    found = []

    def walk(e):
        if isinstance(e, dict):
            if "exists" in e:
                found.append(ctx.runner.exists(e["exists"], row))
                return
            for v in e.values():
                walk(v)

    walk(expr)
    return found


def contains_exists(expr):
    return count_exists(expr) > 0


def count_exists(expr):
    if isinstance(expr, dict):
        if "exists" in expr:
            return 1
        return sum(count_exists(v) for v in expr.values())
    if isinstance(expr, list):
        return sum(count_exists(v) for v in expr)
    return 0


def contains_aggregate(expr):
    if isinstance(expr, dict):
        return "aggregate" in expr or any(contains_aggregate(v) for v in expr.values())
    if isinstance(expr, list):
        return any(contains_aggregate(v) for v in expr)
    return False


def is_constant(expr):
    return expr is None or isinstance(expr, (bool, int, float, str))


def item_name(item):
    if "as" in item:
        return item["as"]
    expr = item["expr"]
    if "binding" in expr:
        return expr["binding"]
    body = expr["property"]
    return f"{body['alias']}.{body['key']}"


class Loose:
    """A value the model knows only up to the Match runtime's order: a min/max that ties an integer with a
    float (compared by value), or a collect list (compared as a multiset)."""

    def __init__(self, value):
        self.value = value


DEFAULT_OPTIONS = {"max_groups": 65536, "max_pipeline_rows": 65536, "max_collect_items": 65536,
                   "max_subquery_invocations": 4096}


# ---- Output values ----


def output(v):
    if isinstance(v, Loose):
        return loose(v.value)
    if isinstance(v, (Node, Edge)):
        return ("int", v[0])
    if isinstance(v, list):
        return ("list", [output(x) for x in v])
    return (type(v).__name__, v)


def loose(v):
    if isinstance(v, list):
        return ("loose list", sorted((repr(canon(x)) for x in v)))
    if is_num(v):
        return ("number", Fraction(v))
    return (type(v).__name__, v)


def engine_value(v, loose_column):
    if loose_column:
        return loose(v)
    if isinstance(v, list):
        return ("list", [engine_value(x, False) for x in v])
    return (type(v).__name__, v)


def expected_output(runner, request):
    """(rows in page order as output values, ranks): ranks is None when the order is exact, else the rank of
    each row's tie group of ORDER BY values, within which the order is the Match runtime's own; raises
    OracleError when the engine must fail."""
    stages = request["stages"]
    runner.params = request.get("params", {})
    start = Rows([], [{}], True)
    options = {k: request.get("options", {}).get(k, v) for k, v in DEFAULT_OPTIONS.items()}
    rows = runner.run_stages(stages, start, options)
    names = columns_of(request)
    ordered, exact = runner.final_order(stages, rows)
    ranks = None
    if not exact:
        # Rows that tie on every ORDER BY value share the rank of the first of them.
        order = stages[-1].get("order_by", [])
        directions = [o.get("direction") == "desc" for o in order]
        values = [[evaluate(runner.ctx, o["expr"], r) for o in order] for r in ordered]
        ranks = [0] * len(ordered)
        for i in range(1, len(ordered)):
            tie = entry_cmp((values[i - 1], []), (values[i], []), directions) == 0
            ranks[i] = ranks[i - 1] if tie else i
    return [[output(r[n]) for n in names] for r in ordered], ranks


def columns_of(request):
    last = request["stages"][-1]
    if last["kind"] == "union":
        last = last["branches"][0]["stages"][-1]
    return [item_name(i) for i in last["items"]]
