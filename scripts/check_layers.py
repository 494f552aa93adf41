#!/usr/bin/env python3
"""Fails when an include points up a layer or back a stage, or when python/ bypasses api/.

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
            if layer == "gql" and rel[1] == "parser" and top in RANK and top not in PARSER_REACH and top != "gql":
                faults.append(f"{path.relative_to(ROOT)}: includes {target}; the parser depends on common/ only")
    for path in sorted((ROOT / "python").rglob("*.[ch]pp")):
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if top in RANK and top != "api":
                faults.append(f"{path.relative_to(ROOT)}: includes {target}; python/ includes only api/")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
