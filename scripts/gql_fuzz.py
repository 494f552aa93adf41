#!/usr/bin/env python3
"""A seeded, time-bounded fuzz run of execute_gql and of the request dictionaries of the query methods:
nothing may crash the process or leave it hung; every refusal must be VelvaRootError or a standard Python
exception.

    PYTHONPATH=build/py python3 scripts/gql_fuzz.py --seed 1 --seconds 60

GQL texts are mutations (tokens dropped, repeated, swapped or replaced, characters inserted, nesting
deepened) of the statements in tests/gql/*.test, run with random parameters and execution caps; request
dictionaries are mutations of valid node-query, edge-query and graph-row requests. The cases run in a child
process that prints each case number before running it, so that a crash names the seed and case that
caused it (rerun with --seed S --start N --cases 1 to replay it). Exits 1 on a crash, a hang (no progress for
--stall seconds) or an exception of another type.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ALLOWED = ("VelvaRootError", "ValueError", "TypeError", "OverflowError", "IndexError", "RuntimeError",
           "KeyError", "MemoryError", "RecursionError", "UnicodeEncodeError")


def corpus():
    statements = []
    for path in sorted((ROOT / "tests" / "gql").glob("*.test")):
        lines = path.read_text().split("\n")
        i = 0
        while i < len(lines):
            head = lines[i].strip()
            if head.startswith(("statement", "query", "stats")):
                body = []
                i += 1
                while i < len(lines) and lines[i].strip() and lines[i].strip() != "----":
                    body.append(lines[i])
                    i += 1
                if body:
                    statements.append("\n".join(body))
            i += 1
    return statements or ["MATCH (n) RETURN n"]


TOKEN = re.compile(r"\s+|[A-Za-z_][A-Za-z_0-9]*|\d+(?:\.\d+)?|'[^']*'|\$\w+|.", re.S)
SPICE = ["(", ")", "[", "]", "{", "}", "-", "->", "<-", "*", "..", ",", ":", "$p", "$q", "NULL", "NOT", "OR",
         "EXISTS {", "CALL {", "UNION", "ORDER BY", "LIMIT", "SKIP 99999999999999999999", "9" * 40, "'\\u0000'",
         "'\udcff'" if False else "'\\uffff'", "count(*)", "collect(", "size(", "RETURN", "MATCH", "WITH", "SET",
         "DELETE", "DETACH", "MERGE", "CREATE", "REMOVE", "AND", "IN", "[1,2,3]", "{a: 1}", "-1", "1e308", "NaN"]


def mutate_text(rng, text):
    tokens = [t for t in TOKEN.findall(text)]
    for _ in range(rng.randint(1, 4)):
        if not tokens:
            tokens = [rng.choice(SPICE)]
        op = rng.randrange(6)
        at = rng.randrange(len(tokens))
        if op == 0:
            del tokens[at]
        elif op == 1:
            tokens.insert(at, tokens[rng.randrange(len(tokens))])
        elif op == 2:
            b = rng.randrange(len(tokens))
            tokens[at], tokens[b] = tokens[b], tokens[at]
        elif op == 3:
            tokens[at] = rng.choice(SPICE)
        elif op == 4:
            tokens.insert(at, " " + rng.choice(SPICE) + " ")
        else:
            depth = rng.choice([2, 30, 300])
            tokens.insert(at, "(" * depth + "1" + ")" * depth)
    return "".join(tokens)


def random_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 4 else 7)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, -1, 2**63 - 1, -2**63, 2**64 - 1, rng.randint(-1000, 1000)])
    if kind == 3:
        return rng.choice([0.0, -0.0, 1.5, float("inf"), float("nan"), 1e308])
    if kind == 4:
        return rng.choice(["", "a", "x" * 1000, "\u00e9", "Person"])
    if kind == 5:
        return rng.choice([b"", b"\x00\xff"])
    if kind == 6:
        return rng.choice([2**64, -2**64 - 1, (1, 2), {1, 2}, object()])
    if kind in (7, 8):
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(["a", "b", "", "elementKey"]): random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


CAPS = ["max_rows", "max_intermediate_bindings", "max_frontier", "max_ast_depth", "max_literal_items",
        "max_query_bytes", "max_param_bytes", "max_skip", "max_groups", "max_mutation_rows"]

REQUESTS = [
    ("query_nodes", {"label_filter": {"labels": ["Person"]}, "filter": {"property": "age", "gte": 20}, "limit": 5}),
    ("query_nodes", {"label_filter": {"labels": ["Person"]},
                     "filter": {"and": [{"property": "age", "in": [30, 40]}, {"property": "name", "eq": "ann"}]}}),
    ("query_edges", {"label": "KNOWS", "filter": {"property": "since", "lt": 2000}, "limit": 5}),
    ("query_graph_rows", {"nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}, {"alias": "b"}],
                          "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
                          "return": [{"expr": {"binding": "a"}, "alias": "a"}], "limit": 10}),
]


def mutate_request(rng, value, depth=0):
    if isinstance(value, dict):
        out = {k: mutate_request(rng, v, depth + 1) for k, v in value.items()}
        roll = rng.random()
        if roll < 0.15 and out:
            del out[rng.choice(list(out))]
        elif roll < 0.3:
            out[rng.choice(["limit", "cursor", "filter", "or", "not", "extra", "labels", "eq"])] = random_value(rng)
        return out
    if isinstance(value, list):
        out = [mutate_request(rng, v, depth + 1) for v in value]
        if rng.random() < 0.2:
            out.append(random_value(rng))
        if rng.random() < 0.05:
            out = out * rng.choice([2, 100])
        return out
    return random_value(rng) if rng.random() < 0.2 else value


def child(seed, start, cases, db_path):
    import velvaroot
    db = velvaroot.VelvaRoot.open(db_path)
    db.execute_gql("CREATE (:Person {elementKey: 'ann', name: 'ann', age: 30})-[:KNOWS {since: 1999}]->"
                   "(:Person {elementKey: 'bob', name: 'bob', age: 40})")
    statements = corpus()
    answered = refused = 0
    for case in range(start, start + cases):
        print(case, flush=True)
        rng = random.Random(seed * 1000003 + case)
        try:
            if rng.random() < 0.75:
                text = mutate_text(rng, rng.choice(statements))
                params = {name: random_value(rng) for name in ("p", "q", "v") if rng.random() < 0.5}
                caps = {cap: rng.choice([0, 1, 2, 64, 10**6]) for cap in rng.sample(CAPS, rng.randint(0, 3))}
                call = db.execute_gql if rng.random() < 0.8 else db.explain_gql
                call(text, params, **caps)
            else:
                method, request = rng.choice(REQUESTS)
                getattr(db, method)(mutate_request(rng, request))
            answered += 1
        except Exception as error:  # noqa: BLE001 - the type is what is checked
            refused += 1
            if type(error).__name__ not in ALLOWED:
                print(f"unexpected {type(error).__name__}: {error!r:.300}", flush=True)
                return 3
    db.close()
    print(f"tally {answered} {refused}", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--cases", type=int, default=10**9, help="at most this many cases")
    parser.add_argument("--chunk", type=int, default=2000, help="cases per child process")
    parser.add_argument("--stall", type=float, default=60.0, help="a case running longer than this is a hang")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        seed, start, cases, db_path = args.child
        return child(int(seed), int(start), int(cases), db_path)

    import select
    import tempfile
    deadline = time.monotonic() + args.seconds
    case = args.start
    end = args.start + args.cases
    ran = answered = refused = 0
    with tempfile.TemporaryDirectory(prefix="velvaroot_fuzz_") as scratch:
        while case < end and time.monotonic() < deadline:
            n = min(args.chunk, end - case)
            db_path = os.path.join(scratch, f"db{case}")
            proc = subprocess.Popen([sys.executable, __file__, "--child", str(args.seed), str(case), str(n), db_path],
                                    stdout=subprocess.PIPE, text=True)
            last = None
            while True:
                ready, _, _ = select.select([proc.stdout], [], [], args.stall)
                if not ready:
                    proc.kill()
                    proc.wait()
                    print(f"seed {args.seed} case {last}: no progress for {args.stall} s")
                    return 1
                line = proc.stdout.readline()
                if not line:
                    break
                line = line.strip()
                if line.startswith("tally"):
                    answered += int(line.split()[1])
                    refused += int(line.split()[2])
                if line.startswith("unexpected"):
                    print(f"seed {args.seed} case {last}: {line}")
                if line.isdigit():
                    last = int(line)
                    ran += 1
                if time.monotonic() > deadline:
                    proc.kill()
                    break
            proc.wait()
            if proc.returncode not in (0, -9):
                print(f"seed {args.seed} case {last}: the child ended with {proc.returncode}")
                return 1
            case = (last + 1) if last is not None else case + n
    print(f"seed {args.seed}: {ran} fuzzed GQL calls and request dictionaries ({answered} answered, {refused} "
          f"refused in the children that ran to the end), no crash, no hang, no unexpected exception type")
    return 0


if __name__ == "__main__":
    sys.exit(main())
