#!/usr/bin/env python3
"""Fails when an include points up a layer or back a stage, or when python/ bypasses api/ or sees too much.

Layers are the folders of src/, ranked bottom to top. Inside the query layers the stage folders are ranked
the same way, so that a statement's stages form a chain a reader can follow: a checker never includes
lowering, lowering never includes execution. Files at the top of a staged layer (none today) would rank
above all of its stages.
"""
import pathlib, re, sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ["common", "wal", "memtable", "segment", "index", "stats", "vector", "schema",
          "engine", "scrub", "graph", "search", "query", "rows", "client", "pipeline", "gql", "api"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# The stage folders of a layer, in the order a statement passes them.
STAGES = {
    "rows": ["values", "expr", "plan", "exec"],
    "gql": ["parser", "check", "lower", "ddl", "explain", "exec"],
}
# What the parser may include besides itself: it reads text into a syntax tree and needs nothing else.
PARSER_REACH = {"common"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Above engine/, coordinator operations are built in client/ alone: the language, the pipelines and api/
# call its request facades instead of submitting requests themselves.
COORDINATOR_HEADERS = {"engine/coordinator/coordinator.hpp", "client/request_submit.hpp"}

# What a python/ translation unit may reach through api/ besides api/ and common/. client/ holds the request
# facades api/ hands on. The headers below carry the request and result types the binding converts, which
# still live with their layers; what they include in turn is their layer's business, except DENIED. The
# list only shrinks: a type the binding needs moves into a plain header rather than widening it.
BINDING_REACH = {
    "client/",
    # the database handle and its options, transactions, the write payloads and prune policies
    "engine/database.hpp", "engine/txn/write_txn.hpp", "engine/write/write_requests.hpp",
    "engine/manifest/manifest_records.hpp", "engine/read/label_lookups.hpp", "engine/read/sorted_id_merge.hpp",
    # index infos, schemas and schema checks
    "engine/ext/index_info.hpp", "engine/ext/schema_checks.hpp", "engine/ext/schema_requests.hpp",
    "schema/schema_catalog.hpp",
    # finds, node and edge queries and their explain
    "query/edge_execution.hpp", "query/node_query.hpp", "query/query_explain.hpp", "query/query_filters.hpp",
    "query/range_finds.hpp",
    # graph requests and their results
    "graph/connected_components.hpp", "graph/connectivity.hpp", "graph/graph_requests.hpp",
    "graph/neighbor_selection.hpp", "graph/node_degree_sums.hpp", "graph/path_requests.hpp",
    "graph/personalized_pagerank.hpp", "graph/subgraph_export.hpp", "graph/traversal.hpp",
    # vector search, scrub
    "search/vector_search.hpp", "scrub/database_scrub.hpp", "scrub/scrub_findings.hpp",
    # graph-row requests, expressions, values, pages and explain
    "rows/exec/page.hpp", "rows/expr/expr.hpp", "rows/expr/expr_debug.hpp", "rows/plan/plan_explain.hpp",
    "rows/plan/request.hpp", "rows/plan/row_explain.hpp", "rows/values/value.hpp",
    # pipeline requests, their text form, pages and explain
    "pipeline/pipeline_entry.hpp", "pipeline/pipeline_explain.hpp", "pipeline/pipeline_page.hpp",
    "pipeline/pipeline_request.hpp", "pipeline/pipeline_request_text.hpp",
    # GQL options, parameters, values, results, plans and the statement entry points
    "gql/check/options.hpp", "gql/check/params.hpp", "gql/check/value.hpp", "gql/exec/execute.hpp",
    "gql/explain/explain.hpp", "gql/lower/result.hpp", "gql/lower/stats.hpp", "gql/parser/parser.hpp",
}
# Never in a python/ translation unit's include closure, by whatever path: the engine's machinery behind
# the requests (its state, coordinator queue, log writer, memtable and segment readers, index runtime).
BINDING_DENIED = {
    "engine/engine_state.hpp", "engine/engine_extensions.hpp", "engine/ext/index_runtime.hpp",
    "engine/coordinator/coordinator_queue.hpp", "wal/wal_writer.hpp", "wal/wal_sync.hpp", "memtable/memtable.hpp",
    "segment/segment_reader.hpp", "segment/segment_writer.hpp", "index/index_registry.hpp",
}


def resolve(target: str, here: pathlib.Path):
    for base in (ROOT / "src", ROOT / "python", here.parent):
        candidate = base / target
        if candidate.is_file():
            return candidate.resolve()
    return None


def allowed_for_binding(src_rel: str) -> bool:
    return src_rel.split("/")[0] in ("api", "common") or src_rel in BINDING_REACH or any(
        entry.endswith("/") and src_rel.startswith(entry) for entry in BINDING_REACH)


def binding_reach(unit: pathlib.Path):
    """The src/ headers a python/ translation unit includes, directly or through others: (every one, the
    ones outside what the binding may see with the header that brought each in)."""
    src = (ROOT / "src").resolve()
    seen, seen_checked, outside, stack = set(), set(), [], [(unit.resolve(), True)]
    while stack:
        path, checked = stack.pop()
        for target in INCLUDE.findall(path.read_text()):
            found = resolve(target, path)
            # A header met first past a listed one is visited again when an api/ header includes it.
            if found is None or found in (seen_checked if checked else seen):
                continue
            seen.add(found)
            if checked:
                seen_checked.add(found)
            inside = found.is_relative_to(src)
            rel = found.relative_to(src).as_posix() if inside else None
            still_checked = checked
            if checked and inside:
                if not allowed_for_binding(rel):
                    outside.append((rel, path))
                # Past a listed header its own includes are its layer's; only DENIED is checked there.
                still_checked = rel.split("/")[0] in ("api", "common", "client")
            stack.append((found, still_checked))
    return {p.relative_to(src).as_posix() for p in seen if p.is_relative_to(src)}, outside


def stage_rank(layer: str, parts: tuple[str, ...]) -> int:
    stages = STAGES[layer]
    return stages.index(parts[0]) if len(parts) > 1 and parts[0] in stages else len(stages)


def main() -> int:
    faults = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        rel = path.relative_to(ROOT / "src").parts
        layer = rel[0]
        if layer not in RANK:
            faults.append(f"{path.relative_to(ROOT)}: folder {layer}/ is not a known layer")
            continue
        if layer in STAGES and len(rel) > 2 and rel[1] not in STAGES[layer]:
            faults.append(f"{path.relative_to(ROOT)}: folder {layer}/{rel[1]}/ is not a known stage")
            continue
        for target in INCLUDE.findall(path.read_text()):
            parts = target.split("/")
            top = parts[0]
            if top in RANK and RANK[top] > RANK[layer]:
                faults.append(f"{path.relative_to(ROOT)}: includes {target}, a layer above {layer}/")
            elif top == layer and layer in STAGES:
                if stage_rank(layer, tuple(parts[1:])) > stage_rank(layer, rel[1:]):
                    faults.append(f"{path.relative_to(ROOT)}: includes {target}, a stage after {'/'.join(rel[:2])}/")
            if target in COORDINATOR_HEADERS and RANK[layer] > RANK["engine"] and layer != "client":
                faults.append(f"{path.relative_to(ROOT)}: includes {target}; above engine/ only client/ submits "
                              "coordinator requests")
            if layer == "gql" and rel[1] == "parser" and top in RANK and top not in PARSER_REACH and top != "gql":
                faults.append(f"{path.relative_to(ROOT)}: includes {target}; the parser depends on common/ only")
    reached = set()
    for path in sorted((ROOT / "python").rglob("*.[ch]pp")):
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if top in RANK and top != "api":
                faults.append(f"{path.relative_to(ROOT)}: includes {target}; python/ includes only api/")
        if path.suffix == ".cpp":
            headers, outside = binding_reach(path)
            reached |= headers
            for rel, via in outside:
                faults.append(f"{path.relative_to(ROOT)}: reaches src/{rel} through {via.relative_to(ROOT)}, "
                              "which the binding may not see (BINDING_REACH)")
            for rel in sorted(headers & BINDING_DENIED):
                faults.append(f"{path.relative_to(ROOT)}: reaches src/{rel}, engine machinery the binding never sees")
    if "--binding-reach" in sys.argv:
        engine = sorted(h for h in reached if h.split("/")[0] not in ("api", "common"))
        print(f"python/ translation units reach {len(engine)} src/ headers outside api/ and common/")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
