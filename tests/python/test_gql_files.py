"""GQL statements and their expected answers, kept as data in tests/gql/*.test.

Each file runs against one fresh database, top to bottom; a failing record names its file and line.
Records are separated by blank lines:

    # a comment
    statement ok
    CREATE (:Person {elementKey: 'ann', age: 30})

    statement error <text the error message contains>
    MATCH (n) SET n.x = 1

    query [rowsort]
    MATCH (p:Person) RETURN p.elementKey AS k, p.age AS age
    ----
    k|age
    ann|30

    stats nodes_created=1 properties_set=2
    CREATE (:Person {elementKey: 'bob', age: 25})

    reopen

A statement may span several lines (up to the blank line or "----"). A query's expected block starts with
the column names, then one line per row, cells joined by "|". Cells render as: None "null", booleans
"true"/"false", nodes and edges by their "key" or "label" with "#" when the element has an id, lists as
"[a, b]", maps as "{k: v}". "rowsort" compares rows as sorted lines (for statements without ORDER BY).
"stats" checks the named mutation statistics. "reopen" closes the database and opens it again from its
directory, so that what follows checks durability.
"""

from pathlib import Path

import pytest

from velvaroot import VelvaRoot, VelvaRootError

GQL_DIR = Path(__file__).resolve().parent.parent / "gql"
FILES = sorted(GQL_DIR.glob("*.test"))


def render(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return str(value)
    if isinstance(value, bytes):
        return "b" + value.hex()
    if isinstance(value, list):
        return "[" + ", ".join(render(v) for v in value) + "]"
    if isinstance(value, dict):
        if "labels" in value and "key" in value:  # a node
            return render(value["key"]) + ("#" if value.get("id") is not None else "")
        if "label" in value and "from_id" in value:  # an edge
            return render(value["label"]) + ("#" if value.get("id") is not None else "")
        if "node_ids" in value:  # a path
            return "path(" + str(len(value["node_ids"])) + ")"
        return "{" + ", ".join(f"{k}: {render(v)}" for k, v in sorted(value.items())) + "}"
    return repr(value)


class Record:
    def __init__(self, path, line, kind, argument, text, expected):
        self.path, self.line = path, line
        self.kind, self.argument, self.text, self.expected = kind, argument, text, expected

    def where(self):
        return f"{self.path.name}:{self.line}"


def parse(path):
    """The records of one file, in order."""
    lines = path.read_text(encoding="utf-8").splitlines()
    records = []
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if not line or line.startswith("#"):
            i += 1
            continue
        start = i + 1
        head, _, argument = line.partition(" ")
        if head not in ("statement", "query", "stats", "reopen"):
            raise AssertionError(f"{path.name}:{start}: unknown record '{line}'")
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() and lines[i].strip() != "----":
            body.append(lines[i])
            i += 1
        expected = None
        if i < len(lines) and lines[i].strip() == "----":
            i += 1
            expected = []
            while i < len(lines) and lines[i].strip():
                expected.append(lines[i].strip())
                i += 1
        if head == "reopen":
            if body or expected is not None:
                raise AssertionError(f"{path.name}:{start}: reopen takes no statement")
        elif not body:
            raise AssertionError(f"{path.name}:{start}: '{head}' without a statement")
        if head == "query" and not expected:
            raise AssertionError(f"{path.name}:{start}: query without its expected columns")
        records.append(Record(path, start, head, argument.strip(), "\n".join(body), expected))
    return records


def check_query(db, record):
    result = db.execute_gql(record.text, compact_rows=True)
    got = ["|".join(result["columns"])]
    rows = ["|".join(render(v) for v in row) for row in result["rows"]]
    want = list(record.expected)
    if record.argument == "rowsort":
        rows.sort()
        want = [want[0]] + sorted(want[1:])
    elif record.argument:
        raise AssertionError(f"{record.where()}: unknown query option '{record.argument}'")
    got += rows
    assert got == want, f"{record.where()}: rows differ"


def check_stats(db, record):
    result = db.execute_gql(record.text)
    stats = result["mutation_stats"]
    assert stats is not None, f"{record.where()}: not a mutation"
    for pair in record.argument.split():
        name, _, value = pair.partition("=")
        assert stats[name] == int(value), f"{record.where()}: {name} is {stats[name]}, expected {value}"


def run_file(path, db_path):
    db = VelvaRoot.open(db_path, edge_uniqueness=True)
    try:
        for record in parse(path):
            try:
                run_record(db, record)
            except VelvaRootError as error:
                raise AssertionError(f"{record.where()}: {error}") from error
            if record.kind == "reopen":
                db = VelvaRoot.open(db_path, edge_uniqueness=True)
    finally:
        db.close()


def run_record(db, record):
    """One record; a reopen closes `db` and leaves the opening to the caller."""
    if record.kind == "reopen":
        db.close()
    elif record.kind == "query":
        check_query(db, record)
    elif record.kind == "stats":
        check_stats(db, record)
    elif record.argument == "ok":
        db.execute_gql(record.text)
    elif record.argument.startswith("error"):
        wanted = record.argument[len("error"):].strip()
        with pytest.raises(VelvaRootError) as raised:
            db.execute_gql(record.text)
        assert wanted in str(raised.value), f"{record.where()}: {raised.value}"
    else:
        raise AssertionError(f"{record.where()}: unknown statement option '{record.argument}'")


def test_there_are_files():
    assert FILES, f"no .test files in {GQL_DIR}"


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_gql_file(path, tmp_path):
    run_file(path, str(tmp_path / "db"))
