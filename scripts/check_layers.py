#!/usr/bin/env python3
"""Fails when an include points up a layer, or when python/ bypasses api/."""
import pathlib, re, sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ["common", "wal", "memtable", "segment", "index", "stats", "vector", "schema",
          "engine", "scrub", "graph", "search", "query", "rows", "pipeline", "gql", "api"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

def main() -> int:
    faults = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        layer = path.relative_to(ROOT / "src").parts[0]
        if layer not in RANK:
            faults.append(f"{path.relative_to(ROOT)}: folder {layer}/ is not a known layer")
            continue
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if top in RANK and RANK[top] > RANK[layer]:
                faults.append(f"{path.relative_to(ROOT)}: includes {target}, a layer above {layer}/")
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
