"""query_graph_pipeline against a plain Python model of the graph (graph_pipeline_model).

Each seed writes a graph with labels, parallel edges, self-loops, deletions and overwritten properties, part of
it flushed, part compacted and the rest in the memtable. Random pipelines (a Match, then WITH projections with
grouping, DISTINCT, ORDER BY, SKIP, LIMIT and WHERE, OPTIONAL MATCH stages with and without a candidate filter,
correlated and uncorrelated CALL subqueries, EXISTS filters, and a terminal RETURN or a UNION of whole
pipelines; now and then the plain Match and RETURN that runs as one graph-row query) run through the engine and
through the model and must agree row for row. Paging through several page sizes must give the same rows once
each, in order, and a cursor only resumes the pipeline and the at_epoch that emitted it.
"""

import random
import re
import time
from fractions import Fraction

import pytest

from graph_pipeline_model import (
    EDGE_LABELS, NODE_LABELS, UBIG, Ambiguous, OracleError, Runner, TooManyRows, build_graph, columns_of,
    contains_aggregate, engine_value, expected_output)
from velvaroot import VelvaRoot, VelvaRootError

# Whether WITH filters include EXISTS and NOT EXISTS subqueries. An engine without EXISTS execution refuses
# them ("not supported yet"): switch this off there.
WITH_EXISTS = True


# ---- Random pipelines ----


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def binding(alias):
    return {"binding": alias}


def agg(function, arg=None, distinct=False):
    body = {"function": function}
    if arg is not None:
        body["arg"] = arg
    if distinct:
        body["distinct"] = True
    return {"aggregate": body}


class Scope:
    """The aliases a stage may read: name -> kind ("node", "edge" or "scalar")."""

    def __init__(self, entries=()):
        self.entries = dict(entries)

    def of(self, kind):
        return [a for a, k in self.entries.items() if k == kind]


class PipelineBuilder:
    def __init__(self, rng):
        self.rng = rng
        self.counter = 0
        self.params = {}

    def count(self, value):
        """A SKIP or LIMIT: the number itself, or now and then a parameter that holds it."""
        if self.rng.random() < 0.3:
            name = self.fresh("p")
            self.params[name] = value
            return {"param": name}
        return value

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    # Filters

    def node_condition(self, alias):
        rng = self.rng
        roll = rng.random()
        if roll < 0.35:
            return {"op": rng.choice(["<", "<=", ">", ">=", "=", "<>"]), "left": prop(alias, "a"),
                    "right": rng.choice([1, 2.5, 0, -1, 3.0, 4])}
        if roll < 0.55:
            return {"op": rng.choice(["<", ">=", "=", "<>"]), "left": prop(alias, "b"),
                    "right": rng.choice(["ab", "b", ""])}
        if roll < 0.7:
            return {"op": rng.choice(["=", "<>"]), "left": prop(alias, "c"), "right": rng.choice([1, "1", 2.5])}
        return {rng.choice(["is_null", "is_not_null"]): prop(alias, rng.choice("abc"))}

    def where_over(self, nodes, scalars=()):
        rng = self.rng
        terms = []
        for _ in range(rng.choice([1, 1, 2])):
            if scalars and rng.random() < 0.4:
                s = rng.choice(list(scalars))
                terms.append(rng.choice([{"is_not_null": binding(s)}, {"is_null": binding(s)},
                                         {"op": "<>", "left": binding(s), "right": rng.choice([1, "b", 0])}]))
            else:
                terms.append(self.node_condition(rng.choice(nodes)))
        expr = terms[0]
        for t in terms[1:]:
            expr = {"op": rng.choice(["and", "or"]), "left": expr, "right": t}
        if rng.random() < 0.15:
            expr = {"op": "not", "expr": expr}
        return expr

    # Stages

    def edge(self, src, dst, alias_chance=0.5):
        rng = self.rng
        piece = {"kind": "edge", "from": src, "to": dst,
                 "direction": rng.choice(["outgoing", "outgoing", "incoming", "both"])}
        if rng.random() < 0.6:
            piece["labels"] = [rng.choice(EDGE_LABELS)]
        if rng.random() < alias_chance:
            piece["alias"] = self.fresh("e")
        return piece

    def first_match(self, scope):
        rng = self.rng
        a, b = self.fresh("n"), self.fresh("n")
        nodes = [{"alias": a}, {"alias": b}]
        if rng.random() < 0.6:
            nodes[0]["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
        if rng.random() < 0.3:
            nodes[1]["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
        pieces = [self.edge(a, b)]
        if rng.random() < 0.2:
            c = self.fresh("n")
            nodes.append({"alias": c, "label_filter": {"labels": [rng.choice(NODE_LABELS)]}})
            pieces.append(self.edge(b, c, 0.3))
        stage = {"kind": "match", "optional": False, "nodes": nodes, "pieces": pieces}
        if rng.random() < 0.5:
            stage["where"] = self.where_over([n["alias"] for n in nodes])
        for n in nodes:
            scope.entries[n["alias"]] = "node"
        for p in pieces:
            if "alias" in p:
                scope.entries[p["alias"]] = "edge"
        return stage

    def optional_match(self, scope):
        rng = self.rng
        near = rng.choice(scope.of("node"))
        far = self.fresh("n")
        nodes = [{"alias": near}, {"alias": far}]
        if rng.random() < 0.4:
            nodes[1]["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
        stage = {"kind": "match", "optional": True, "nodes": nodes, "pieces": [self.edge(near, far, 0.4)]}
        if rng.random() < 0.4:
            stage["where"] = self.where_over([far])
        if rng.random() < 0.5:
            stage["optional_candidate_where"] = self.where_over([far, near])
        scope.entries[far] = "node"
        if "alias" in stage["pieces"][0]:
            scope.entries[stage["pieces"][0]["alias"]] = "edge"
        return stage

    def order_items(self, names, nodes):
        rng = self.rng
        items = []
        for _ in range(rng.choice([1, 2, 2, 3])):
            if nodes and rng.random() < 0.45:
                expr = prop(rng.choice(nodes), rng.choice("abc"))
            else:
                expr = binding(rng.choice(names))
            items.append({"expr": expr, "direction": rng.choice(["asc", "desc"])})
        return items

    def plain_projection(self, kind, scope, allow_paging=True):
        """A WITH or RETURN without aggregates: bindings carried through and computed properties."""
        rng = self.rng
        visible = list(scope.entries)
        carried = rng.sample(visible, rng.randint(1, min(3, len(visible))))
        items = [{"expr": binding(a)} for a in carried]
        out = Scope((a, scope.entries[a]) for a in carried)
        nodes = scope.of("node")
        for _ in range(rng.choice([0, 1, 1, 2])):
            if not nodes:
                break
            name = self.fresh("v")
            roll = rng.random()
            if roll < 0.5:
                expr = prop(rng.choice(nodes), rng.choice("abc"))
            elif roll < 0.8:
                expr = {"fn": "coalesce", "args": [prop(rng.choice(nodes), "a"), rng.choice([1, 2, -1, 0.5])]}
            else:
                expr = prop(rng.choice(nodes), rng.choice(["big", "b"]))
            items.append({"expr": expr, "as": name})
            out.entries[name] = "scalar"
        stage = {"kind": kind, "items": items}
        if rng.random() < 0.15:
            stage["distinct"] = True
        names = list(out.entries)
        if not allow_paging:
            # As one graph-row query, ORDER BY reads the pattern's bindings, not the computed columns.
            names = [a for a in carried if a in scope.entries]
        if rng.random() < 0.5:
            stage["order_by"] = self.order_items(names, out.of("node"))
            if allow_paging and rng.random() < 0.5:
                if rng.random() < 0.5:
                    stage["skip"] = self.count(rng.choice([0, 1, 2, 5]))
                if rng.random() < 0.7:
                    stage["limit"] = self.count(rng.choice([0, 1, 3, 8, 20]))
        if kind == "with" and rng.random() < 0.3 and (out.of("node") or out.of("scalar")):
            stage["where"] = self.with_where(out)
        return stage, out

    def with_where(self, out):
        rng = self.rng
        nodes = out.of("node")
        if WITH_EXISTS and nodes and rng.random() < 0.5:
            return self.exists_filter(rng.choice(nodes))
        if not nodes:
            return {"is_not_null": binding(rng.choice(out.of("scalar")))}
        return self.where_over(nodes, out.of("scalar"))

    def exists_filter(self, alias):
        rng = self.rng
        far = self.fresh("x")
        body_match = {"kind": "match", "optional": False, "nodes": [{"alias": alias}, {"alias": far}],
                      "pieces": [self.edge(alias, far, 0.0)]}
        if rng.random() < 0.5:
            body_match["where"] = self.node_condition(far)
        body = {"stages": [body_match, {"kind": "return", "items": [{"expr": binding(far)}]}]}
        expr = {"exists": {"query": body, "import_aliases": [alias]}}
        return {"op": "not", "expr": expr} if rng.random() < 0.4 else expr

    def aggregate_projection(self, kind, scope, allow_paging=True):
        rng = self.rng
        nodes = scope.of("node")
        items = []
        out = Scope()
        for _ in range(rng.choice([0, 1, 1, 2])):
            roll = rng.random()
            if roll < 0.4 and nodes:
                alias = rng.choice(nodes)
                if alias not in out.entries:
                    items.append({"expr": binding(alias)})
                    out.entries[alias] = "node"
            elif nodes:
                name = self.fresh("g")
                items.append({"expr": prop(rng.choice(nodes), rng.choice(["b", "c", "a"])), "as": name})
                out.entries[name] = "scalar"
        for _ in range(rng.choice([1, 1, 2, 3])):
            name = self.fresh("agg")
            target = rng.choice(nodes) if nodes else None
            choices = [agg("count")]
            if target:
                x = target
                choices += [agg("count", prop(x, "a")), agg("count", prop(x, "c"), distinct=True),
                            agg("sum", prop(x, "a")), agg("sum", {"fn": "coalesce", "args": [prop(x, "a"), 1]}),
                            agg("sum", prop(x, "big")), agg("avg", prop(x, "a")),
                            agg("min", prop(x, rng.choice(["a", "b"]))),
                            agg("max", prop(x, rng.choice(["a", "b", "c"]))),
                            agg("max", {"fn": "coalesce", "args": [prop(x, "a"), 2]}),
                            # Non-negative literals are unsigned: mixes of Int, UInt and Float.
                            agg(rng.choice(["min", "max"]), {"fn": "coalesce", "args": [prop(x, "big"), UBIG + 3]}),
                            agg("collect", prop(x, "b")), agg("sum", prop(x, "c")),
                            agg("avg", prop(x, "a"), distinct=True)]
                if rng.random() < 0.1:
                    choices.append(agg("sum", {"fn": "coalesce", "args": [prop(x, "big"), UBIG + 1]}))
            items.append({"expr": rng.choice(choices), "as": name})
            out.entries[name] = "scalar"
        stage = {"kind": kind, "items": items}
        names = list(out.entries)
        loose_names = [i["as"] for i in items if "aggregate" in i["expr"] and i["expr"]["aggregate"]["function"] in
                       ("min", "max", "collect")]
        orderable = [n for n in names if n not in loose_names]
        if orderable and rng.random() < 0.6:
            stage["order_by"] = [{"expr": binding(rng.choice(orderable)), "direction": rng.choice(["asc", "desc"])}
                                 for _ in range(rng.choice([1, 2]))]
        if allow_paging and rng.random() < 0.3:
            stage["skip"] = self.count(rng.choice([0, 1, 2]))
            stage["limit"] = self.count(rng.choice([1, 2, 5]))
        if kind == "with" and rng.random() < 0.25 and out.of("scalar"):
            stage["where"] = {"is_not_null": binding(rng.choice(out.of("scalar")))}
        return stage, out

    def call(self, scope):
        rng = self.rng
        nodes = scope.of("node")
        name = self.fresh("d")
        if nodes and rng.random() < 0.7:
            alias = rng.choice(nodes)
            far = self.fresh("x")
            match = {"kind": "match", "optional": False, "nodes": [{"alias": alias}, {"alias": far}],
                     "pieces": [self.edge(alias, far, 0.0)]}
            if rng.random() < 0.5:
                ret = {"kind": "return", "items": [{"expr": agg("count"), "as": name}]}
                kinds = {name: "scalar"}
            else:
                ret = {"kind": "return", "items": [{"expr": binding(far), "as": name}],
                       "order_by": [{"expr": prop(name, "a"), "direction": rng.choice(["asc", "desc"])}]}
                if rng.random() < 0.6:
                    ret["limit"] = rng.choice([1, 2])
                kinds = {name: "node"}
            body = {"stages": [match, ret]}
            imports = [alias]
        else:
            x = self.fresh("x")
            match = {"kind": "match", "optional": False, "nodes": [{"alias": x, "label_filter": {"labels": ["Q"]}}],
                     "pieces": [], "where": self.node_condition(x)}
            if rng.random() < 0.5:
                ret = {"kind": "return", "items": [{"expr": agg("count"), "as": name}]}
            else:
                ret = {"kind": "return", "distinct": True, "items": [{"expr": prop(x, "b"), "as": name}]}
            kinds = {name: "scalar"}
            body = {"stages": [match, ret]}
            imports = []
        scope.entries.update(kinds)
        return {"kind": "call", "import_aliases": imports, "query": body}

    def union(self):
        rng = self.rng
        branches = []
        for _ in range(rng.choice([2, 2, 3])):
            scope = Scope()
            match = self.first_match(scope)
            nodes = scope.of("node")
            items = [{"expr": prop(rng.choice(nodes), rng.choice("abc")), "as": "k"},
                     {"expr": binding(rng.choice(nodes)), "as": "v"}]
            ret = {"kind": "return", "items": items}
            if rng.random() < 0.5:
                ret["order_by"] = [{"expr": binding(rng.choice(["k", "v"])), "direction": rng.choice(["asc", "desc"])}]
                if rng.random() < 0.5:
                    ret["limit"] = rng.choice([2, 5, 10])
            branches.append({"stages": [match, ret]})
        return {"kind": "union", "all": rng.random() < 0.5, "branches": branches}

    def pipeline(self):
        """A random request: the plain Match and RETURN of the graph-row road now and then, else a longer one."""
        rng = self.rng
        if rng.random() < 0.12:
            return {"stages": [self.union()]}
        scope = Scope()
        stages = [self.first_match(scope)]
        if rng.random() < 0.06:
            # An optional first stage: the one empty starting row comes back null-extended when nothing matches.
            stages[0]["optional"] = True
        if rng.random() < 0.2 and not stages[0]["optional"]:
            stage, _ = self.plain_projection("return", scope, allow_paging=False)
            stage.pop("distinct", None)
            stage.pop("where", None)
            return {"stages": stages + [stage]}
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3])):
            roll = rng.random()
            if roll < 0.3:
                stage, scope = self.plain_projection("with", scope)
            elif roll < 0.5:
                stage, scope = self.aggregate_projection("with", scope)
                if not scope.entries:
                    break
            elif roll < 0.75 and scope.of("node"):
                stage = self.optional_match(scope)
            elif roll < 0.95:
                stage = self.call(scope)
            else:
                continue
            stages.append(stage)
        if rng.random() < 0.4:
            stage, _ = self.aggregate_projection("return", scope)
        else:
            stage, _ = self.plain_projection("return", scope)
        request = {"stages": stages + [stage]}
        if self.params:
            request["params"] = self.params
        if graph_row_road(request) and "order_by" in stage:
            # As one graph-row query, ORDER BY reads the pattern's bindings, not the computed columns.
            stage["order_by"] = [o for o in stage["order_by"] if order_reads_bindings(o["expr"], scope)]
            if not stage["order_by"]:
                del stage["order_by"]
        return request


# ---- The tests ----


GRAPHS = [21, 22, 23, 24]
CASES_PER_GRAPH = 120
MAX_ROWS = 300
FINGERPRINT_MISMATCH = re.compile(
    r"^invalid cursor: graph pipeline cursor (query|order|output|params) fingerprint mismatch$")


def features(request):
    """The behaviours a request exercises, to check that the random cases cover them all."""
    found = set()

    def walk(stages, nested):
        for stage in stages:
            kind = stage["kind"]
            if kind == "match" and stage["optional"]:
                found.add("optional candidate filter" if "optional_candidate_where" in stage else "optional match")
                if stage is stages[0] and not nested:
                    found.add("optional first match")
            if kind == "call":
                found.add("correlated call" if stage["import_aliases"] else "uncorrelated call")
                walk(stage["query"]["stages"], True)
            if kind == "union":
                found.add("union all" if stage["all"] else "union")
                for branch in stage["branches"]:
                    walk(branch["stages"], True)
            if kind not in ("with", "return"):
                continue
            calls = [i["expr"]["aggregate"] for i in stage["items"] if "aggregate" in i["expr"]]
            found.update(f"aggregate {c['function']}" for c in calls)
            if calls and len(calls) == len(stage["items"]):
                found.add("global group")
            if stage.get("distinct"):
                found.add("distinct")
            if len(stage.get("order_by", [])) > 1:
                found.add("order by several items")
            if "skip" in stage or "limit" in stage:
                found.add(f"{kind} skip/limit")
                if "param" in repr((stage.get("skip"), stage.get("limit"))):
                    found.add("skip/limit parameter")
            if kind == "with" and "where" in stage:
                found.add("with where")
                if "exists" in repr(stage["where"]):
                    found.add("exists")

    walk(request["stages"], False)
    if graph_row_road(request):
        found.add("graph-row road")
    return found


def order_reads_bindings(expr, scope):
    alias = expr["binding"] if "binding" in expr else expr["property"]["alias"]
    return alias in scope.entries


def graph_row_road(request):
    """A plain Match and RETURN runs as one graph-row query."""
    stages = request["stages"]
    return (len(stages) == 2 and stages[0]["kind"] == "match" and not stages[0]["optional"]
            and stages[1]["kind"] == "return" and not stages[1].get("distinct") and "where" not in stages[1]
            and "skip" not in stages[1] and "limit" not in stages[1]
            and not any(contains_aggregate(i["expr"]) for i in stages[1]["items"]))


def loose_columns(rows):
    return {i for row in rows for i, cell in enumerate(row) if cell[0] in ("number", "loose list")}


def normalized(cell):
    if cell[0] in ("int", "float"):
        return ("number", Fraction(cell[1]))
    return cell


def compare_rows(model_rows, engine_rows):
    """Both row lists in a comparable form: the cells of loose columns by value or as multisets."""
    loose_cols = loose_columns(model_rows)
    want = [[normalized(c) if i in loose_cols else c for i, c in enumerate(row)] for row in model_rows]
    got = [[engine_value(v, i in loose_cols) for i, v in enumerate(row)] for row in engine_rows]
    return want, got


def query(db, request, **page):
    return db.query_graph_pipeline({**request, **page, "output": {"compact_rows": True}})


def all_pages(db, request, limit):
    rows, cursor = [], None
    for _ in range(5000):
        page = query(db, request, limit=limit, **({"cursor": cursor} if cursor else {}))
        assert len(page["rows"]) <= limit
        rows.extend(page["rows"])
        cursor = page["next_cursor"]
        if cursor is None:
            return rows
        assert cursor.startswith("vrr34p1_")
        # A page boundary never leaves a page short: only the last page may hold fewer rows.
        assert len(page["rows"]) == limit
    raise AssertionError("paging never ended")


def describe(seed, request):
    return f"seed={seed} request={request!r}"


def check_case(db, runner, request, seed):
    """Runs one request against the model; returns (engine rows of one page, exact) or None when the model
    cannot judge it."""
    try:
        want, ranks = expected_output(runner, request)
    except (Ambiguous, TooManyRows):
        return None
    except OracleError as err:
        with pytest.raises(VelvaRootError) as info:
            query(db, request, limit=10000)
        assert str(info.value) in err.messages, describe(seed, request)
        return "error"
    if len(want) > MAX_ROWS:
        return None
    page = query(db, request, limit=10000)
    assert page["next_cursor"] is None
    assert page["columns"] == columns_of(request), describe(seed, request)
    stats = page["stats"]
    assert stats["rows_returned"] == stats["rows_after_filter"] == len(page["rows"]), stats
    assert stats["effective_at_epoch"] == request["at_epoch"]
    last = request["stages"][-1]
    if last["kind"] == "union":
        assert stats["union_branches"] == len(last["branches"])
        assert stats["union_dedup_keys"] == (0 if last["all"] else len(page["rows"])), stats
    want_cmp, got_cmp = compare_rows(want, page["rows"])
    if ranks is None:
        if got_cmp != want_cmp:
            missing = [r for r in want_cmp if r not in got_cmp]
            extra = [r for r in got_cmp if r not in want_cmp]
            pytest.fail(f"{describe(seed, request)}\nwant={want_cmp[:8]}\ngot={got_cmp[:8]}\n"
                        f"missing={missing[:5]}\nextra={extra[:5]}")
    else:
        # The order within ties of the ORDER BY values is the Match runtime's: the rows must be the same
        # multiset, in an order that agrees with the ORDER BY values.
        assert sorted(map(repr, got_cmp)) == sorted(map(repr, want_cmp)), describe(seed, request)
        rank_of = {repr(row): rank for row, rank in zip(want_cmp, ranks)}
        got_ranks = [rank_of[repr(r)] for r in got_cmp]
        assert got_ranks == sorted(got_ranks), describe(seed, request)
    return page["rows"], ranks is None


@pytest.mark.parametrize("graph_seed", GRAPHS)
def test_random_pipelines_match_the_model(tmp_path, graph_seed):
    db = VelvaRoot.open(str(tmp_path / "db"))
    try:
        graph = build_graph(db, graph_seed, 70)
        runner = Runner(graph)
        at = int(time.time() * 1000) + 60_000
        checked = errors = paged = refused = roads = 0
        covered = set()
        foreign = None
        for case in range(CASES_PER_GRAPH * 4):
            if checked >= CASES_PER_GRAPH:
                break
            seed = graph_seed * 1000 + case
            rng = random.Random(seed)
            request = PipelineBuilder(rng).pipeline()
            request["at_epoch"] = at
            request["options"] = {"allow_full_scan": True}
            if rng.random() < 0.1:
                # Tight caps on groups and collected items: the pipeline fails on the first one beyond.
                request["options"].update(max_groups=rng.choice([1, 2, 3, 5]), max_collect_items=rng.choice([1, 2, 4]))
            empty_groups = runner.empty_global_groups
            result = check_case(db, runner, request, seed)
            if result is None:
                continue
            checked += 1
            if result == "error":
                errors += 1
                continue
            rows, exact = result
            roads += graph_row_road(request)
            covered |= features(request)
            if runner.empty_global_groups > empty_groups:
                covered.add("global group of no rows")
            if 0 < len(rows) <= 40:
                paged += 1
                # Every page size gives every row once and in the same order, also where a boundary splits
                # rows that tie on every ORDER BY value.
                for limit in (1, 2, 3, 7, len(rows) + 1):
                    assert all_pages(db, request, limit) == rows, f"limit={limit} {describe(seed, request)}"
                exact_page = query(db, request, limit=len(rows))
                assert exact_page["rows"] == rows and exact_page["next_cursor"] is None
                skipped = query(db, request, skip=1, limit=2)
                assert skipped["rows"] == rows[1:3], describe(seed, request)
                if len(rows) > 3:
                    resumed = query(db, request, cursor=skipped["next_cursor"], limit=100)
                    assert resumed["rows"] == rows[3:], describe(seed, request)
            if len(rows) > 1:
                first = query(db, request, limit=1)
                token = first["next_cursor"]
                # The cursor keeps its run's at_epoch: another explicit one is refused.
                with pytest.raises(VelvaRootError) as info:
                    query(db, {**request, "at_epoch": at + 1}, cursor=token, limit=1)
                assert str(info.value) == f"invalid cursor: explicit at_epoch {at + 1} does not match cursor epoch {at}"
                if foreign is not None and foreign[0] != request:
                    # A cursor of another pipeline is refused: by its form when the roads differ, else by the
                    # first fingerprint that differs.
                    other, other_token = foreign
                    with pytest.raises(VelvaRootError) as info:
                        query(db, request, cursor=other_token, limit=1)
                    message = str(info.value)
                    if graph_row_road(other) != graph_row_road(request):
                        assert message == "invalid cursor: graph pipeline cursor magic mismatch", message
                    elif graph_row_road(request):
                        assert message.startswith("invalid cursor: "), message
                    else:
                        assert FINGERPRINT_MISMATCH.match(message), (message, describe(seed, request))
                    refused += 1
                foreign = (request, token)
        assert checked >= CASES_PER_GRAPH // 2 and paged >= 10 and errors < checked // 3, (checked, paged, errors)
        assert refused >= 5 and roads >= 2, (refused, roads)
        wanted = {"optional match", "optional candidate filter", "correlated call", "uncorrelated call", "union",
                  "union all", "global group", "distinct", "order by several items", "with skip/limit",
                  "return skip/limit", "with where", "graph-row road", "global group of no rows",
                  "optional first match", "skip/limit parameter"} | {
                     f"aggregate {f}" for f in ("count", "sum", "avg", "min", "max", "collect")}
        if WITH_EXISTS:
            wanted.add("exists")
        assert wanted <= covered, wanted - covered
    finally:
        db.close()


def test_optional_candidate_filter_keeps_every_incoming_row_in_its_place(db):
    """Incoming rows that import equal values share one match of an optional stage with a candidate filter,
    yet each keeps its own place: a row is never moved next to the first row with the same values."""
    a = [db.upsert_node(["A"], f"a{i}") for i in range(3)]
    b = [db.upsert_node(["B"], f"b{i}") for i in range(2)]
    d = db.upsert_node(["D"], "d", props={"x": 1})
    for src, dst in ((a[0], b[0]), (a[1], b[1]), (a[2], b[0])):
        db.upsert_edge(src, dst, "E")
    for src in b:
        db.upsert_edge(src, d, "E")
    optional = {"kind": "match", "optional": True, "nodes": [{"alias": "b"}, {"alias": "d"}],
                "pieces": [{"kind": "edge", "from": "b", "to": "d", "labels": ["E"]}]}
    request = {"stages": [
        {"kind": "match", "optional": False,
         "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}}, {"alias": "b"}],
         "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["E"]}]},
        {"kind": "with", "items": [{"expr": {"binding": "b"}}]},
        None,
        {"kind": "return", "items": [{"expr": {"binding": "b"}}, {"expr": {"binding": "d"}}]}],
        "output": {"compact_rows": True}}
    # Rows stay in the order of the Match that made them (by a), with and without the candidate filter.
    want = [[b[0], d], [b[1], d], [b[0], d]]
    for where in (None, {"op": "=", "left": {"property": {"alias": "d", "key": "x"}}, "right": 1}):
        stage = dict(optional, **({"optional_candidate_where": where} if where else {}))
        stages = request["stages"][:2] + [stage] + request["stages"][3:]
        page = db.query_graph_pipeline({**request, "stages": stages})
        assert page["rows"] == want, where
        for limit in (1, 2):
            assert all_pages(db, {**request, "stages": stages}, limit) == want
    # A filter that no candidate passes gives each incoming row one null row, in its place.
    missing = {"op": "=", "left": {"property": {"alias": "d", "key": "x"}}, "right": 2}
    stages = request["stages"][:2] + [dict(optional, optional_candidate_where=missing)] + request["stages"][3:]
    assert db.query_graph_pipeline({**request, "stages": stages})["rows"] == [[b[0], None], [b[1], None], [b[0], None]]


def test_both_roads_order_by_the_returned_columns(db):
    """A plain Match and RETURN runs as one graph-row query, the same pipeline with a WITH * stage by stage:
    ORDER BY names the returned columns on both roads, computed ones and renamed bindings included."""
    ids = [db.upsert_node(["P"], f"p{i}", props={"a": a, "b": b}) for i, (a, b) in
           enumerate([(3, "x"), (1, "y"), (2, "x"), (1, "z"), (None, "y")])]
    hub = db.upsert_node(["H"], "hub")
    for n in ids:
        db.upsert_edge(hub, n, "E")
    match = {"kind": "match", "nodes": [{"alias": "h", "label_filter": {"labels": ["H"]}}, {"alias": "n"}],
             "pieces": [{"kind": "edge", "from": "h", "to": "n", "labels": ["E"]}]}
    items = [{"expr": {"property": {"alias": "n", "key": "a"}}, "as": "v"}, {"expr": {"binding": "n"}, "as": "m"}]
    cases = [
        ([{"expr": {"binding": "v"}, "direction": "desc"}, {"expr": {"binding": "m"}}],
         [[3, ids[0]], [2, ids[2]], [1, ids[1]], [1, ids[3]], [None, ids[4]]]),
        ([{"expr": {"property": {"alias": "m", "key": "b"}}}, {"expr": {"binding": "v"}}],
         [[2, ids[2]], [3, ids[0]], [1, ids[1]], [None, ids[4]], [1, ids[3]]]),
    ]
    for order_by, want in cases:
        ret = {"kind": "return", "items": items, "order_by": order_by}
        for stages in ([match, ret], [match, {"kind": "with", "items": "*"}, ret]):
            request = {"stages": stages, "output": {"compact_rows": True}}
            assert db.query_graph_pipeline(request)["rows"] == want, (order_by, len(stages))
            for limit in (1, 2):
                assert all_pages(db, request, limit) == want, (order_by, len(stages), limit)


def test_with_orders_skips_and_limits_before_an_exists_filter(db):
    """WITH ... ORDER BY ... LIMIT ... WHERE EXISTS: the rows are ordered and cut first, then filtered."""
    ids = [db.upsert_node(["P"], f"p{i}", props={"a": i}) for i in range(6)]
    target = db.upsert_node(["T"], "t")
    for n in ids[1::2]:
        db.upsert_edge(n, target, "E")
    exists = {"exists": {"import_aliases": ["n"], "query": {"stages": [
        {"kind": "match", "nodes": [{"alias": "n"}, {"alias": "t", "label_filter": {"labels": ["T"]}}],
         "pieces": [{"kind": "edge", "from": "n", "to": "t", "labels": ["E"]}]},
        {"kind": "return", "items": [{"expr": {"binding": "t"}}]}]}}}
    for where, want in ((exists, [ids[3], ids[1]]), ({"op": "not", "expr": exists}, [ids[4], ids[2]])):
        request = {"stages": [
            {"kind": "match", "nodes": [{"alias": "n", "label_filter": {"labels": ["P"]}}]},
            {"kind": "with", "items": [{"expr": {"binding": "n"}}], "skip": 1, "limit": 4, "where": where,
             "order_by": [{"expr": {"property": {"alias": "n", "key": "a"}}, "direction": "desc"}]},
            {"kind": "return", "items": [{"expr": {"binding": "n"}}],
             "order_by": [{"expr": {"property": {"alias": "n", "key": "a"}}, "direction": "desc"}]}],
            "output": {"compact_rows": True}}
        assert [r[0] for r in db.query_graph_pipeline(request)["rows"]] == want
