"""query_graph_rows against a plain Python model of the graph.

Each seed builds a graph of a few hundred nodes with mixed-type properties, parallel edges, self-loops,
deletions, relabels, overwritten properties, edges valid only for part of the time line, and data split
between segments and the memtable. Random patterns (fixed edges in chains and branches, optional groups
with and without WHERE, one variable-length piece, node and edge filters, WHERE over properties, ORDER BY)
are run through the engine and through a direct enumeration over the model, and the two must agree row for
row, in order: rows sort by the ORDER BY values (nulls last in both directions) and then by the logical row
key, one atom per binding slot. Paging the same request with small page sizes must give the same rows once
each, and a cursor must only resume the request that emitted it.

The model's semantics: fixed edges match homomorphically (two aliases may bind one node, two edge pieces one
edge); a variable-length path never repeats an edge but may revisit nodes; an optional group keeps every
incoming row, extended by each of its matches or null-extended when it has none, and a row whose group
depends on a null binding misses without the group being tried; WHERE keeps only true.
"""

import functools
import itertools
import random
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError

NODE_LABELS = ["P", "Q", "R"]
EDGE_LABELS = ["X", "Y"]
MAX_TIME = 2**63 - 1
ORDER_ERROR = "invalid operation: graph row ordering comparison is not supported for these values"


class OracleError(Exception):
    pass


class TooManyRows(Exception):
    """The case would take the oracle too long; it is skipped."""


ROW_LIMIT = 3000


# ---- The graph and its model ----


class Model:
    def __init__(self):
        self.nodes = {}  # id -> (labels, key, props)
        self.edges = {}  # id -> (src, dst, label, props, valid_from, valid_to)

    def node_visible(self, nid):
        return nid in self.nodes

    def edge_visible(self, eid, at):
        src, dst, _, _, vf, vt = self.edges[eid]
        return vf <= at < vt and src in self.nodes and dst in self.nodes


def node_props(rng):
    props = {}
    if rng.random() < 0.8:
        props["a"] = rng.choice([rng.randint(-3, 6), rng.randint(-3, 6) + 0.5, float(rng.randint(-3, 6)), None])
    if rng.random() < 0.7:
        props["b"] = rng.choice(["ab", "b", "abc", "ba", "", None])
    if rng.random() < 0.7:
        props["c"] = rng.choice([1, 2, 1.0, 2.5, "1", "x", None])
    return props


def edge_props(rng):
    props = {}
    if rng.random() < 0.7:
        props["w"] = rng.choice([rng.randint(0, 5), rng.randint(0, 5) + 0.25, None])
    if rng.random() < 0.4:
        props["m"] = rng.choice([1, "1", 2.0, None])
    return props


def build_graph(db, seed, edge_unique, node_count):
    """Writes a random graph and returns (model, now, later): `later` is an instant after every edge's
    future start and every limited edge's end."""
    rng = random.Random(seed)
    model = Model()
    now = int(time.time() * 1000)
    later = now + 10**9

    def put_node(i, labels, props):
        nid = db.upsert_node(sorted(labels), f"k{i}", props=props)
        model.nodes[nid] = (frozenset(labels), f"k{i}", props)

    def put_edge(src, dst):
        label = rng.choice(EDGE_LABELS)
        props = edge_props(rng)
        kind = rng.random()
        vf, vt = 0, MAX_TIME
        if kind < 0.08:
            vf = later
        elif kind < 0.16:
            vt = later
        eid = db.upsert_edge(src, dst, label, props=props, valid_from=vf, **({"valid_to": vt} if vt != MAX_TIME else {}))
        if edge_unique:
            # One edge per (from, to, label): a second write overwrites the first edge's fields.
            for old, (s, d, lab, *_rest) in list(model.edges.items()):
                if (s, d, lab) == (src, dst, label):
                    assert old == eid
        model.edges[eid] = (src, dst, label, props, vf, vt)

    for i in range(node_count):
        put_node(i, rng.sample(NODE_LABELS, rng.choice([1, 1, 2])), node_props(rng))
    ids = list(model.nodes)

    def random_edges(count):
        for _ in range(count):
            src = rng.choice(ids)
            dst = src if rng.random() < 0.05 else rng.choice(ids)
            if src in model.nodes and dst in model.nodes:
                put_edge(src, dst)
                if rng.random() < 0.1:
                    put_edge(src, dst)  # a parallel edge, or an overwrite under edge uniqueness

    random_edges(node_count)
    db.flush()
    random_edges(node_count // 2)
    # Overwritten properties and relabels: the key is found under a label the node still has.
    for nid in rng.sample(ids, node_count // 8):
        labels, key, _ = model.nodes[nid]
        kept = rng.choice(sorted(labels))
        new_labels = {kept} | set(rng.sample(NODE_LABELS, rng.choice([0, 1])))
        props = node_props(rng)
        assert db.upsert_node(sorted(new_labels), key, props=props) == nid
        model.nodes[nid] = (frozenset(new_labels), key, props)
    for eid in rng.sample(sorted(model.edges), len(model.edges) // 12):
        db.delete_edge(eid)
        del model.edges[eid]
    for nid in rng.sample(ids, node_count // 15):
        db.delete_node(nid)
        del model.nodes[nid]
    if seed % 2 == 0:
        db.flush()
        db.compact()
    random_edges(node_count // 4)

    # The model must describe what the store holds before it can judge queries.
    for nid in ids:
        view = db.get_node(nid)
        if nid not in model.nodes:
            assert view is None, nid
            continue
        labels, key, props = model.nodes[nid]
        assert (set(view.labels), view.key, view.props) == (set(labels), key, props), nid
    for eid, (src, dst, label, props, vf, vt) in model.edges.items():
        view = db.get_edge(eid)
        if src not in model.nodes or dst not in model.nodes:
            assert view is None, eid
            continue
        assert (view.from_id, view.to_id, view.label, view.props, view.valid_from, view.valid_to) == (
            src, dst, label, props, vf, vt), eid
    return model, now, later


# ---- Values, comparisons and the three-valued WHERE ----


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class Node(tuple):
    pass


class Edge(tuple):
    pass


class Path(tuple):
    pass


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


class Evaluator:
    def __init__(self, model):
        self.model = model

    def value(self, expr, row):
        if expr is None or isinstance(expr, (int, float, str)):
            return expr
        (form, body), = expr.items() if "op" not in expr else [("op", expr)]
        if form == "binding":
            return row[body]
        if form == "property":
            bound = row[body["alias"]]
            if bound is None:
                return None
            if isinstance(bound, Node):
                return self.model.nodes[bound[0]][2].get(body["key"])
            return self.model.edges[bound[0]][3].get(body["key"])
        if form == "node_field":
            bound = row[body["alias"]]
            return None if bound is None else bound[0]
        if form == "path_field":
            bound = row[body["alias"]]
            return None if bound is None else len(bound[1])
        if form == "is_null":
            return self.value(body, row) is None
        if form == "is_not_null":
            return self.value(body, row) is not None
        op = body["op"]
        if op == "not":
            v = self.boolean(body["expr"], row)
            return None if v is None else not v
        if op in ("and", "or"):
            left = self.boolean(body["left"], row)
            if (op == "and" and left is False) or (op == "or" and left is True):
                return left
            right = self.boolean(body["right"], row)
            if op == "and":
                return False if right is False else (None if None in (left, right) else True)
            return True if right is True else (None if None in (left, right) else False)
        return compare(op, self.value(body["left"], row), self.value(body["right"], row))

    def boolean(self, expr, row):
        v = self.value(expr, row)
        assert v is None or isinstance(v, bool), v
        return v


# ---- Patterns: request dicts and their enumeration over the model ----


def filter_holds(flt, props):
    if flt is None:
        return True
    key = flt["property"]
    if "exists" in flt:
        return key in props
    if "missing" in flt:
        return key not in props
    if key not in props:
        return False
    v = props[key]
    if "eq" in flt:
        return values_equal(v, flt["eq"]) if v is not None else False
    if not is_num(v):
        return False
    return all({"gt": v > b, "gte": v >= b, "lt": v < b, "lte": v <= b}[k] for k, b in flt.items() if k != "property")


class Oracle:
    def __init__(self, model, request, at):
        self.model = model
        self.at = at
        self.eval = Evaluator(model)
        self.nodes = {n["alias"]: n for n in request["nodes"]}
        self.hidden = {}  # id(piece) -> hidden slot name
        self.node_cache = {}
        self.by_key = {key: nid for nid, (_, key, _) in model.nodes.items()}
        self.path_cache = {}
        self.out_adj, self.in_adj = {}, {}
        for eid, (src, dst, *_rest) in sorted(model.edges.items()):
            if model.edge_visible(eid, at):
                self.out_adj.setdefault(src, []).append((eid, dst))
                self.in_adj.setdefault(dst, []).append((eid, src))
        counter = itertools.count()

        def number(pieces):
            for piece in pieces:
                if piece["kind"] == "optional":
                    number(piece["pieces"])
                elif piece["kind"] == "edge" and "alias" not in piece:
                    self.hidden[id(piece)] = ("#h", next(counter))
                elif piece["kind"] == "variable_length" and "path_alias" not in piece and "edge_alias" not in piece:
                    self.hidden[id(piece)] = ("#h", next(counter))

        number(request["pieces"])

    def node_ok(self, alias, nid):
        if (alias, nid) not in self.node_cache:
            self.node_cache[alias, nid] = self.node_matches(alias, nid)
        return self.node_cache[alias, nid]

    def node_matches(self, alias, nid):
        if nid not in self.model.nodes:
            return False
        labels, key, props = self.model.nodes[nid]
        pat = self.nodes[alias]
        lf = pat.get("label_filter")
        if lf is not None:
            want = set(lf["labels"])
            if lf.get("mode", "all") == "all" and not want <= labels:
                return False
            if lf.get("mode", "all") == "any" and not want & labels:
                return False
        if "ids" in pat or "keys" in pat:
            allowed = set(pat.get("ids", []))
            for k in pat.get("keys", []):
                found = self.by_key.get(k["key"])
                if found is not None and k["label"] in self.model.nodes[found][0]:
                    allowed.add(found)
            if nid not in allowed:
                return False
        return filter_holds(pat.get("filter"), props)

    def edge_ok(self, piece, eid):
        _, _, label, props, _, _ = self.model.edges[eid]
        if "labels" in piece and label not in piece["labels"]:
            return False
        return filter_holds(piece.get("filter"), props)

    def steps(self, piece, u, d):
        """(edge id, neighbour) pairs leaving u along direction d; a self-loop counts once."""
        out = []
        if d in ("outgoing", "both"):
            out += [(eid, v) for eid, v in self.out_adj.get(u, []) if self.edge_ok(piece, eid)]
        if d in ("incoming", "both"):
            out += [(eid, v) for eid, v in self.in_adj.get(u, []) if self.edge_ok(piece, eid)
                    and not (d == "both" and v == u)]
        return out

    @staticmethod
    def bind(row, alias, value):
        """Binds into `row` in place; None when the alias already holds another value."""
        if alias in row:
            return row if row[alias] == value else None
        row[alias] = value
        return row

    def trails(self, piece, start, direction):
        """Every path of lo..hi edges from `start` along `direction` that repeats no edge."""
        lo, hi = (1, 1) if piece["kind"] == "edge" else (piece["min_hops"], piece["max_hops"])
        found, stack = [], [((start,), ())]
        while stack:
            nodes, edges = stack.pop()
            if lo <= len(edges):
                found.append((nodes, edges))
            if len(edges) < hi:
                for eid, nxt in self.steps(piece, nodes[-1], direction):
                    if eid not in edges:
                        stack.append((nodes + (nxt,), edges + (eid,)))
        return found

    def paths(self, piece, f, t):
        """The piece's paths, oriented from its from side, between the bound ends f and t (None when
        unbound); unbound ends must satisfy their node patterns."""
        key = (id(piece), f, t)
        if key not in self.path_cache:
            if f is not None:
                found = [p for p in self.trails(piece, f, piece.get("direction", "outgoing"))
                         if (p[0][-1] == t if t is not None else self.node_ok(piece["to"], p[0][-1]))]
            elif t is not None:
                back = {"outgoing": "incoming", "incoming": "outgoing", "both": "both"}[piece.get("direction", "outgoing")]
                found = [(n[::-1], e[::-1]) for n, e in self.trails(piece, t, back) if self.node_ok(piece["from"], n[-1])]
            else:
                found = [p for start in self.model.nodes if self.node_ok(piece["from"], start)
                         for p in self.trails(piece, start, piece.get("direction", "outgoing"))
                         if self.node_ok(piece["to"], p[0][-1])]
            self.path_cache[key] = found
        return self.path_cache[key]

    def emit(self, piece, row, nodes, edges, out):
        new = self.bind(dict(row), piece["from"], Node((nodes[0],)))
        new = new and self.bind(new, piece["to"], Node((nodes[-1],)))
        if new is None:
            return
        if piece["kind"] == "edge":
            new[piece.get("alias") or self.hidden[id(piece)]] = Edge((edges[0],))
        else:
            if "edge_alias" in piece:
                new[piece["edge_alias"]] = Edge((edges[0],))
            if "path_alias" in piece:
                new[piece["path_alias"]] = Path((tuple(nodes), tuple(edges)))
            if id(piece) in self.hidden:
                new[self.hidden[id(piece)]] = Path((tuple(nodes), tuple(edges)))
        out.append(new)
        if len(out) > ROW_LIMIT:
            raise TooManyRows()

    def run_piece(self, piece, rows, bound_before):
        out = []
        if piece["kind"] == "optional":
            return self.run_optional(piece, rows, bound_before)
        for row in rows:
            f, t = row.get(piece["from"], "unbound"), row.get(piece["to"], "unbound")
            if f is None or t is None:
                continue
            for nodes, edges in self.paths(piece, None if f == "unbound" else f[0], None if t == "unbound" else t[0]):
                self.emit(piece, row, nodes, edges, out)
        return out

    def run_optional(self, group, rows, bound_before):
        slots = set()
        collect_slots(group["pieces"], slots, self.hidden)
        deps = set()
        collect_refs(group, deps)
        deps &= bound_before
        introduced = slots - bound_before
        out = []
        for row in rows:
            matches = []
            if all(row[d] is not None for d in deps):
                matches = self.run_pieces(group["pieces"], [row], bound_before)
                if "where" in group:
                    matches = [m for m in matches if self.eval.boolean(group["where"], m) is True]
            if matches:
                out.extend(matches)
            else:
                out.append({**row, **{s: None for s in introduced}})
        return out

    def run_pieces(self, pieces, rows, bound_before):
        bound = set(bound_before)
        for piece in pieces:
            rows = self.run_piece(piece, rows, bound)
            collect_slots([piece], bound, self.hidden)
        return rows


def collect_slots(pieces, out, hidden):
    for piece in pieces:
        if piece["kind"] == "optional":
            collect_slots(piece["pieces"], out, hidden)
            continue
        out |= {piece["from"], piece["to"]}
        out |= {piece[k] for k in ("alias", "edge_alias", "path_alias") if k in piece}
        if id(piece) in hidden:
            out.add(hidden[id(piece)])


def collect_refs(group, out):
    for piece in group["pieces"]:
        if piece["kind"] == "optional":
            collect_refs(piece, out)
        else:
            out |= {piece["from"], piece["to"]}
    if "where" in group:
        expr_aliases(group["where"], out)


def expr_aliases(expr, out):
    if isinstance(expr, dict):
        for k, v in expr.items():
            if k == "binding":
                out.add(v)
            elif k in ("property", "node_field", "path_field"):
                out.add(v["alias"])
            else:
                expr_aliases(v, out)


def walk_aliases(request):
    """The registry's alias lists: (node aliases, nullable node aliases, required edges, optional aliases,
    paths) in order of introduction, as RETURN * and slot assignment read them."""
    nodes = [n["alias"] for n in request["nodes"]]
    nullable, required, optional, paths, seen = set(), [], [], [], set()

    def walk(pieces, inside):
        for piece in pieces:
            if piece["kind"] == "optional":
                walk(piece["pieces"], True)
                continue
            for end in (piece["from"], piece["to"]):
                if end not in seen:
                    seen.add(end)
                    if inside:
                        nullable.add(end)
                        optional.append(end)
            for key in ("alias", "edge_alias"):
                if key in piece:
                    (optional if inside else required).append(piece[key])
            if "path_alias" in piece:
                paths.append(piece["path_alias"])

    walk(request["pieces"], False)
    return nodes, nullable, required, optional, paths


def row_key_slots(request, hidden):
    nodes, _, required, optional, paths = walk_aliases(request)
    optional_edges = [a for a in optional if a not in nodes]
    return nodes + required + optional_edges + paths + sorted(hidden.values(), key=lambda h: h[1])


def atom(v):
    """A sortable form of one atom: kind rank first, nulls after everything."""
    if v is None:
        return (9,)
    if is_num(v):
        return (1, v)
    if isinstance(v, str):
        return (2, v.encode())
    if isinstance(v, Node):
        return (4, v[0])
    if isinstance(v, Edge):
        return (5, v[0])
    return (6, len(v[1]), list(v[0]), list(v[1]))


def seed_alias(pieces):
    """The first node alias the pieces reference, depth-first."""
    for piece in pieces:
        if piece["kind"] != "optional":
            return piece["from"]
        found = seed_alias(piece["pieces"])
        if found is not None:
            return found
    return None


def expected_rows(model, request, at):
    """The rows the request must return, in order, as output values; raises OracleError when the
    engine must fail."""
    oracle = Oracle(model, request, at)
    if request["pieces"] and request["pieces"][0]["kind"] == "optional":
        # Nothing is bound before the group: its first node's pattern gives the left rows.
        seed = seed_alias(request["pieces"])
        rows = [{seed: Node((n,))} for n in model.nodes if oracle.node_ok(seed, n)]
        rows = oracle.run_pieces(request["pieces"], rows, {seed})
    elif request["pieces"]:
        rows = oracle.run_pieces(request["pieces"], [{}], set())
    else:
        (alias,) = oracle.nodes
        rows = [{alias: Node((n,))} for n in model.nodes if oracle.node_ok(alias, n)]
    if "where" in request:
        rows = [r for r in rows if oracle.eval.boolean(request["where"], r) is True]
    slots = row_key_slots(request, oracle.hidden)
    order = request.get("order_by", [])

    def compare_rows(x, y):
        for item, (vx, vy) in zip(order, zip(x[0], y[0])):
            ax, ay = atom(vx), atom(vy)
            if ax == ay:
                continue
            if ax[0] == 9 or ay[0] == 9:
                return 1 if ax[0] == 9 else -1
            less = ax < ay
            if item.get("direction") == "desc":
                less = not less
            return -1 if less else 1
        return (x[1] > y[1]) - (x[1] < y[1])

    entries = [([oracle.eval.value(i["expr"], r) for i in order], [atom(r[s]) for s in slots], r) for r in rows]
    entries.sort(key=functools.cmp_to_key(compare_rows))
    elements = request.get("output", {}).get("mode") == "elements"
    return [[output(model, oracle.eval.value(item["expr"], r), elements) for item in return_items(request)]
            for _, _, r in entries]


def return_items(request):
    if "return" in request:
        return request["return"]
    nodes, nullable, required, optional, paths = walk_aliases(request)
    names = [n for n in nodes if n not in nullable] + required + paths + optional
    return [{"expr": {"binding": n}} for n in names]


def typed_props(props):
    return sorted((k, type(v).__name__, v) for k, v in props.items())


def output(model, v, elements):
    """The expected output value; in the elements mode nodes, edges and paths carry their records."""
    if isinstance(v, Node):
        if not elements:
            return ("int", v[0])
        labels, key, props = model.nodes[v[0]]
        return ("node", v[0], sorted(labels), key, typed_props(props))
    if isinstance(v, Edge):
        if not elements:
            return ("int", v[0])
        src, dst, label, props, vf, vt = model.edges[v[0]]
        return ("edge", v[0], src, dst, label, typed_props(props), vf, vt)
    if isinstance(v, Path):
        if not elements:
            return ("path", list(v[0]), list(v[1]))
        return ("path", list(v[0]), list(v[1]), [output(model, Node((n,)), True) for n in v[0]],
                [output(model, Edge((e,)), True) for e in v[1]])
    return (type(v).__name__, v)


def engine_value(v):
    if isinstance(v, dict) and "node_ids" in v:
        if "nodes" not in v:
            return ("path", v["node_ids"], v["edge_ids"])
        return ("path", v["node_ids"], v["edge_ids"], [engine_value(n) for n in v["nodes"]],
                [engine_value(e) for e in v["edges"]])
    if isinstance(v, dict) and "labels" in v:
        return ("node", v["id"], sorted(v["labels"]), v["key"], typed_props(v["props"]))
    if isinstance(v, dict) and "from_id" in v:
        return ("edge", v["id"], v["from_id"], v["to_id"], v["label"], typed_props(v["props"]), v["valid_from"],
                v["valid_to"])
    return (type(v).__name__, v)


# ---- Random requests ----


def random_node_filter(rng):
    key = rng.choice(["a", "b", "c"])
    return rng.choice([
        {"property": key, "exists": True},
        {"property": key, "missing": True},
        {"property": "a", "gte": rng.randint(-2, 3)},
        {"property": "a", "lt": rng.randint(0, 5) + 0.5},
        {"property": "c", "eq": rng.choice([1, 1.0, "1", 2.5])},
    ])


def random_comparison(rng, nodes, edges, paths):
    alias = rng.choice(nodes)
    left = {"property": {"alias": alias, "key": rng.choice(["a", "a", "b", "c"])}}
    key = left["property"]["key"]
    roll = rng.random()
    if roll < 0.1 and edges:
        left = {"property": {"alias": rng.choice(edges), "key": "w"}}
        return {"op": rng.choice(["<", ">=", "="]), "left": left, "right": rng.randint(0, 5)}
    if roll < 0.17 and paths:
        return {"op": rng.choice(["<", ">=", "="]), "left": {"path_field": {"alias": rng.choice(paths), "field": "length"}},
                "right": rng.randint(0, 3)}
    if roll < 0.27 and len(nodes) > 1:
        # Homomorphic matches may bind two aliases to one node.
        return {"op": rng.choice(["=", "<>"]), "left": {"binding": alias}, "right": {"binding": rng.choice(nodes)}}
    if roll < 0.35:
        return {rng.choice(["is_null", "is_not_null"]): left}
    if roll < 0.42 and len(nodes) > 1:
        other = {"property": {"alias": rng.choice(nodes), "key": "a"}}
        return {"op": rng.choice(["<", "<=", "=", "<>"]), "left": {"property": {"alias": alias, "key": "a"}}, "right": other}
    if key == "a":
        return {"op": rng.choice(["<", "<=", ">", ">=", "=", "<>"]), "left": left, "right": rng.choice([1, 2.5, 0, -1, 3.0])}
    if key == "b":
        return {"op": rng.choice(["<", ">=", "=", "<>"]), "left": left, "right": rng.choice(["ab", "b", ""])}
    # The mixed property: equality never fails, while an ordering between a string and a number fails the
    # whole request, which the oracle must predict.
    op = rng.choice(["=", "<>", "=", "<>", "<"])
    return {"op": op, "left": left, "right": rng.choice([1, "1", 2.5])}


def random_where(rng, nodes, edges, paths, depth=0):
    if depth >= 2 or rng.random() < 0.45:
        return random_comparison(rng, nodes, edges, paths)
    roll = rng.random()
    if roll < 0.2:
        return {"op": "not", "expr": random_where(rng, nodes, edges, paths, depth + 1)}
    return {"op": rng.choice(["and", "or"]), "left": random_where(rng, nodes, edges, paths, depth + 1),
            "right": random_where(rng, nodes, edges, paths, depth + 1)}


class PatternBuilder:
    def __init__(self, rng, model):
        self.rng = rng
        self.model = model
        self.nodes = []
        self.count = itertools.count()
        self.edge_count = itertools.count()

    def new_node(self, anchored):
        rng = self.rng
        alias = f"n{next(self.count)}"
        pat = {"alias": alias}
        if anchored:
            ids = sorted(self.model.nodes) + [max(self.model.nodes) + 5]
            choice = rng.random()
            if choice < 0.45:
                pat["ids"] = rng.sample(ids, rng.randint(1, 6))
            elif choice < 0.6:
                label = rng.choice(NODE_LABELS)
                pat["label_filter"] = {"labels": [label]}
                pat["keys"] = [{"label": label, "key": f"k{rng.randint(0, 250)}"} for _ in range(rng.randint(1, 3))]
            else:
                pat["label_filter"] = {"labels": rng.sample(NODE_LABELS, 1)}
                pat["filter"] = random_node_filter(rng)
        elif rng.random() < 0.3:
            pat["label_filter"] = {"labels": rng.sample(NODE_LABELS, rng.choice([1, 2])), "mode": rng.choice(["any", "all"])}
        elif rng.random() < 0.15:
            pat["filter"] = random_node_filter(rng)
        self.nodes.append(pat)
        return alias

    def edge(self, known, inside):
        rng = self.rng
        near = rng.choice(known)
        far = rng.choice(known) if rng.random() < 0.12 else self.new_node(False)
        if rng.random() < 0.5:
            near, far = far, near
        piece = {"kind": "edge", "from": near, "to": far, "direction": rng.choice(["outgoing", "incoming", "both"])}
        roll = rng.random()
        if roll < 0.55:
            piece["labels"] = [rng.choice(EDGE_LABELS)]
        elif roll < 0.62:
            piece["labels"] = ["X", "Nowhere"]
        if rng.random() < 0.15:
            piece["filter"] = rng.choice([{"property": "w", "gte": 2}, {"property": "m", "exists": True},
                                          {"property": "w", "missing": True}])
        if rng.random() < 0.5:
            piece["alias"] = f"e{next(self.edge_count)}"
        known.extend(a for a in (near, far) if a not in known)
        return piece

    def variable_length(self, known):
        rng = self.rng
        near = rng.choice(known)
        far = rng.choice(known) if rng.random() < 0.15 else self.new_node(False)
        lo = rng.choice([0, 1, 1, 2])
        hi = rng.choice([h for h in (1, 2, 3) if h >= max(lo, 1)])
        piece = {"kind": "variable_length", "from": near, "to": far, "min_hops": lo, "max_hops": hi,
                 "direction": rng.choice(["outgoing", "incoming", "both"])}
        if rng.random() < 0.6:
            piece["labels"] = [rng.choice(EDGE_LABELS)]
        if rng.random() < 0.5:
            piece["path_alias"] = f"p{next(self.edge_count)}"
        if lo == hi == 1 and rng.random() < 0.5:
            piece["edge_alias"] = f"e{next(self.edge_count)}"
        known.extend(a for a in (near, far) if a not in known)
        return piece

    def optional(self, known, depth, variable_length=False):
        rng = self.rng
        if depth == 0 and rng.random() < 0.2:
            # Uncorrelated unless its WHERE reads an outer alias: the group starts at an anchor of its own.
            inner = [self.new_node(True)]
            pieces = [self.edge(inner, True)]
            inner += [a for a in known if a not in inner]
        else:
            inner = list(known)
            pieces = [self.edge(inner, True) for _ in range(rng.choice([1, 1, 2]))]
        if variable_length:
            pieces.append(self.variable_length(inner))
        if depth == 0 and rng.random() < 0.2:
            pieces.append(self.optional(inner, 1))
        group = {"kind": "optional", "pieces": pieces}
        if rng.random() < 0.5:
            group["where"] = random_where(rng, *self.visible(pieces, inner))
        known.extend(a for a in inner if a not in known)
        return group

    def visible(self, pieces, known):
        edges, paths = [], []
        for piece in pieces:
            if piece["kind"] == "optional":
                more = self.visible(piece["pieces"], known)
                edges += more[1]
                paths += more[2]
                continue
            edges += [piece[k] for k in ("alias", "edge_alias") if k in piece]
            paths += [piece["path_alias"]] if "path_alias" in piece else []
        return list(known), edges, paths

    def request(self):
        rng = self.rng
        # Now and then the first alias has no anchor and the request opts in to full scans, so that edges are
        # found through edge sources instead of node anchors.
        full_scan = rng.random() < 0.12
        known = [self.new_node(not full_scan)]
        # A lone node pattern takes the node-only road when it has neither WHERE nor ORDER BY.
        lone = rng.random() < 0.08
        pieces = [] if lone else [self.edge(known, False) for _ in range(rng.choice([1, 1, 2, 3]))]
        extras = []
        if lone:
            pass
        elif rng.random() < 0.45:
            extras.append("optional")
            if rng.random() < 0.35:
                extras.append("optional")
        if not lone and rng.random() < 0.45:
            extras.append(rng.choice(["variable_length", "variable_length", "optional_variable_length"]))
        rng.shuffle(extras)
        for kind in extras:
            if kind == "variable_length":
                pieces.append(self.variable_length(known))
            else:
                pieces.append(self.optional(known, 0, kind == "optional_variable_length"))
        if extras and rng.random() < 0.25:
            pieces.append(self.edge(known, False))
        request = {"nodes": self.nodes, "pieces": pieces}
        if full_scan:
            request["options"] = {"allow_full_scan": True}
        if rng.random() < (0.3 if lone else 0.6):
            request["where"] = random_where(rng, *self.visible(pieces, known))
        _, nodes_edges, paths = self.visible(pieces, known)
        if rng.random() < 0.5:
            items = []
            for alias in rng.sample(known, min(len(known), 3)):
                items.append({"expr": {"binding": alias}})
                if rng.random() < 0.5:
                    items.append({"expr": {"property": {"alias": alias, "key": rng.choice("abc")}}})
            items += [{"expr": {"binding": a}} for a in nodes_edges[:1] + paths[:1]]
            request["return"] = items
        if rng.random() < 0.5:
            request["order_by"] = [
                {"expr": rng.choice([{"property": {"alias": rng.choice(known), "key": rng.choice("abc")}},
                                     {"binding": rng.choice(known + nodes_edges + paths)}]),
                 "direction": rng.choice(["asc", "desc"])}
                for _ in range(rng.choice([1, 2]))]
        return request


# ---- The test ----


GRAPHS = [(11, False), (12, True), (13, False)]
PATTERNS_PER_GRAPH = 70
MAX_ROWS = 400


def engine_rows(db, request, include_plan):
    options = {**request.get("options", {}), "include_plan": include_plan}
    page = db.query_graph_rows({**request, "limit": 10000, "options": options,
                                "output": {**request.get("output", {}), "compact_rows": True}})
    assert page["next_cursor"] is None
    stats = page["stats"]
    assert stats["rows_returned"] == stats["rows_after_filter"] == len(page["rows"]), stats
    if include_plan:
        # The plan of every shape builds, and its last note carries this page's figures.
        assert page["plan"]["columns"] == page["columns"]
        assert page["plan"]["notes"][-1].endswith(f"rows_returned={len(page['rows'])}, next_cursor=false")
        explained = db.explain_graph_rows(request)
        assert (explained["columns"], explained["fingerprint"]) == (page["columns"], page["plan"]["fingerprint"])
    else:
        assert page["plan"] is None
    return [[engine_value(v) for v in row] for row in page["rows"]], page


def pages(db, request, limit, skip=0):
    rows, cursor = [], None
    for _ in range(10000):
        extra = {"cursor": cursor} if cursor else ({"skip": skip} if skip else {})
        page = db.query_graph_rows({**request, **extra, "limit": limit,
                                    "output": {**request.get("output", {}), "compact_rows": True}})
        rows.extend([engine_value(v) for v in row] for row in page["rows"])
        cursor = page["next_cursor"]
        if cursor is None:
            return rows
        assert len(page["rows"]) == limit
    raise AssertionError("paging never ended")


def cursor_refusal(emitter, request):
    """The message that refuses `emitter`'s cursor on `request`, or None when the fingerprints agree."""
    if any(emitter.get(k) != request.get(k) for k in ("nodes", "pieces", "where")):
        return "invalid cursor: query fingerprint mismatch"
    if emitter.get("order_by", []) != request.get("order_by", []):
        return "invalid cursor: order fingerprint mismatch"
    if emitter.get("return") != request.get("return") or emitter.get("output") != request.get("output"):
        return "invalid cursor: output fingerprint mismatch"
    return None


def describe(seed, request):
    return f"seed={seed} request={request!r}"


@pytest.mark.parametrize("graph_seed, edge_unique", GRAPHS)
def test_random_patterns_match_the_model(tmp_path, graph_seed, edge_unique):
    db = VelvaRoot.open(str(tmp_path / "db"), edge_uniqueness=edge_unique)
    try:
        model, now, later = build_graph(db, graph_seed, edge_unique, 220)
        checked = errors = paged = refused = 0
        foreign = None
        for case in range(PATTERNS_PER_GRAPH * 3):
            if checked >= PATTERNS_PER_GRAPH:
                break
            seed = graph_seed * 1000 + case
            rng = random.Random(seed)
            request = PatternBuilder(rng, model).request()
            if rng.random() < 0.2:
                request["output"] = {"mode": "elements"}
            if rng.random() < 0.3:
                request["at_epoch"] = at = later
            else:
                request["at_epoch"] = at = now + 60_000
            try:
                want = expected_rows(model, request, at)
            except TooManyRows:
                continue
            except OracleError as err:
                with pytest.raises(VelvaRootError) as info:
                    db.query_graph_rows(request)
                assert str(info.value) == str(err), describe(seed, request)
                errors += 1
                checked += 1
                continue
            if len(want) > MAX_ROWS or not want and rng.random() < 0.7:
                continue
            got, page = engine_rows(db, request, include_plan=rng.random() < 0.25)
            assert page["columns"] == [column_name(i) for i in return_items(request)], describe(seed, request)
            if got != want:
                missing = [r for r in want if r not in got]
                extra = [r for r in got if r not in want]
                pytest.fail(f"{describe(seed, request)}\nmissing={missing[:5]}\nextra={extra[:5]}\n"
                            f"same multiset={sorted(map(repr, got)) == sorted(map(repr, want))}")
            checked += 1
            if 0 < len(want) <= 12:
                paged += 1
                for limit in (1, 2, 3, len(want) + 1):
                    assert pages(db, request, limit) == want, f"limit={limit} {describe(seed, request)}"
                assert pages(db, request, 2, skip=1) == want[1:], f"skip=1 {describe(seed, request)}"
                # A page that holds every row has no cursor: the extra row it looked for was not there.
                exact = db.query_graph_rows({**request, "limit": len(want)})
                assert len(exact["rows"]) == len(want) and exact["next_cursor"] is None, describe(seed, request)
            if foreign is not None:
                # A cursor only resumes the request that emitted it; the first differing fingerprint is named.
                other, token = foreign
                refusal = cursor_refusal(other, request)
                resumed = {k: v for k, v in request.items() if k != "at_epoch"}
                if refusal is not None:
                    with pytest.raises(VelvaRootError) as info:
                        db.query_graph_rows({**resumed, "cursor": token, "limit": 1})
                    assert str(info.value) == refusal, describe(seed, request)
                    refused += 1
            if len(want) > 1:
                first = db.query_graph_rows({**request, "limit": 1})
                foreign = (request, first["next_cursor"])
        assert checked >= PATTERNS_PER_GRAPH // 2 and paged >= 5 and errors < checked // 3, (checked, paged, errors)
        assert refused >= 10, refused
    finally:
        db.close()


def column_name(item):
    if "alias" in item:
        return item["alias"]
    expr = item["expr"]
    if "binding" in expr:
        return expr["binding"]
    (form, body), = expr.items()
    return f"{body['alias']}.{body.get('key', body.get('field'))}"


def has_optional(pieces):
    return any(p["kind"] == "optional" for p in pieces)


@pytest.mark.parametrize("graph_seed, edge_unique", GRAPHS[:2])
def test_patterns_inside_a_leading_optional_group_match_the_model(tmp_path, graph_seed, edge_unique):
    """A request whose whole pattern sits in one optional group: nothing is bound before it, so the node
    pattern of the first alias it references gives the left rows. Every node that pattern accepts comes
    out, with each of its group matches or, when it has none, once with the group's slots null."""
    db = VelvaRoot.open(str(tmp_path / "db"), edge_uniqueness=edge_unique)
    try:
        model, now, _ = build_graph(db, graph_seed, edge_unique, 220)
        checked = empty = partial = 0
        for case in range(PATTERNS_PER_GRAPH * 3):
            if checked >= PATTERNS_PER_GRAPH // 2:
                break
            seed = graph_seed * 1000 + 500 + case
            rng = random.Random(seed)
            request = PatternBuilder(rng, model).request()
            if not request["pieces"] or has_optional(request["pieces"]):
                continue
            group = {"kind": "optional", "pieces": request["pieces"]}
            if "where" in request and rng.random() < 0.5:
                group["where"] = request.pop("where")  # a condition of the group, not of the rows
            # The group's own rows: its pattern alone, under its own condition.
            plain = {k: v for k, v in request.items() if k != "where"}
            plain.update({"pieces": group["pieces"], "at_epoch": now + 60_000})
            if "where" in group:
                plain["where"] = group["where"]
            # The first node may carry no label: scanning every node is then what the request asks for.
            request = {**request, "pieces": [group], "at_epoch": now + 60_000, "options": {"allow_full_scan": True}}
            try:
                want = expected_rows(model, request, now + 60_000)
                matched = expected_rows(model, plain, now + 60_000)
            except (TooManyRows, OracleError):
                continue
            if len(want) > MAX_ROWS:
                continue
            got, _ = engine_rows(db, request, include_plan=False)
            assert got == want, describe(seed, request)
            checked += 1
            first = seed_alias(group["pieces"])
            oracle = Oracle(model, request, now + 60_000)
            starts = sum(1 for n in model.nodes if oracle.node_ok(first, n))
            if "where" not in request:
                # At least one row per node the first pattern accepts, and no fewer than the group's matches.
                assert len(want) >= max(starts, len(matched)), describe(seed, request)
            if not matched:
                empty += 1
                if "where" not in request:
                    assert len(want) == starts, describe(seed, request)
            elif "where" not in request and len(want) > len(matched):
                partial += 1  # some first nodes found nothing and still came out
        assert checked >= PATTERNS_PER_GRAPH // 4 and empty >= 1 and partial >= 1, (checked, empty, partial)
    finally:
        db.close()
