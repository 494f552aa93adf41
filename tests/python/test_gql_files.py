"""GQL statements and their expected answers, kept as data in tests/gql/**/*.test.

The file format is described in tests/gql/README.md. Each case is one pytest item named after its file and
line. A file runs top to bottom against one database; an item replays the records above it that have not
run yet (when it is selected alone), silently, since each of those reports under its own item.
"""

import math

import pytest

from gql_test_format import FormatError, case_files, dataset_statements, parse
from velvaroot import VelvaRoot, VelvaRootError


def render(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        return repr(value)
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


def plan_lines(plan, prefix=""):
    """Every text line of an explain plan as '<section>.<field>: <line>'."""
    out = []
    if isinstance(plan, dict):
        for key, value in plan.items():
            out += plan_lines(value, f"{prefix}.{key}" if prefix else key)
    elif isinstance(plan, list):
        for value in plan:
            out += plan_lines(value, prefix)
    elif plan is not None:
        out.append(f"{prefix}: {render(plan)}")
    return out


MISSING = object()


def field_at(result, path):
    value = result
    for part in path.split("."):
        if isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        elif isinstance(value, dict) and part in value:
            value = value[part]
        else:
            return MISSING
    return value


def check_result(record, result):
    """The fields a `result` annotation names, by dotted path; a boolean against a value that is not one
    asks whether the value is there (not None), which is how an opaque cursor or a timing is checked."""
    for path, wanted in (record.result or {}).items():
        got = field_at(result, path)
        assert got is not MISSING, f"{record.where()}: the result has no field '{path}'"
        if isinstance(wanted, bool) and not isinstance(got, bool):
            assert (got is not None) == wanted, f"{record.where()}: {path} is {got!r}, expected it {'' if wanted else 'not '}given"
        else:
            assert got == wanted, f"{record.where()}: {path} is {got!r}, expected {wanted!r}"


def run_pages(db, record):
    """Every page of a query, following next_cursor; the last page's result and all the rows."""
    rows, cursor, pages = [], None, 0
    while True:
        options = dict(record.options, **({"cursor": cursor} if cursor else {}))
        result = db.execute_gql(record.text, record.params, compact_rows=True, **options)
        rows += result["rows"]
        pages += 1
        cursor = result["next_cursor"]
        if not cursor or pages > record.pages:
            break
    assert pages == record.pages, f"{record.where()}: {pages} pages, expected {record.pages}"
    return result, rows


def check_query(db, record):
    if record.pages:
        result, rows = run_pages(db, record)
    else:
        result = db.execute_gql(record.text, record.params, compact_rows=True, **record.options)
        rows = result["rows"]
    check_result(record, result)
    got = ["|".join(result["columns"])]
    rows = ["|".join(render(v) for v in row) for row in rows]
    want = list(record.expected)
    if record.argument == "rowsort":
        rows.sort()
        want = [want[0]] + sorted(want[1:])
    got += rows
    assert got == want, f"{record.where()}: rows differ"


def check_stats(db, record):
    result = db.execute_gql(record.text, record.params, **record.options)
    check_result(record, result)
    stats = result["mutation_stats"]
    assert stats is not None, f"{record.where()}: not a mutation"
    for pair in record.argument.split():
        name, _, value = pair.partition("=")
        assert stats[name] == int(value), f"{record.where()}: {name} is {stats[name]}, expected {value}"


def check_explain(db, record):
    if record.argument:
        return check_error(db, record, db.explain_gql)
    plan = db.explain_gql(record.text, record.params, **record.options)
    check_result(record, plan)
    lines = plan_lines(plan)
    missing = [line for line in record.expected or [] if line not in lines]
    assert not missing, f"{record.where()}: plan lacks {missing}; it has:\n" + "\n".join(lines)


def check_error(db, record, call=None):
    with pytest.raises(VelvaRootError) as raised:
        (call or db.execute_gql)(record.text, record.params, **record.options)
    message, wanted = str(raised.value), record.expected[0]
    if record.argument.endswith("prefix"):
        assert message.startswith(wanted), f"{record.where()}: error '{message}' does not start with '{wanted}'"
    else:
        assert message == wanted, f"{record.where()}: error '{message}', expected '{wanted}'"


class FileRun:
    """One file's database and how far through the file it has run."""

    def __init__(self, path, records, db_path):
        self.path, self.records, self.db_path = path, records, db_path
        self.db = VelvaRoot.open(db_path, edge_uniqueness=True)
        self.next = 0

    def run(self, index):
        """Runs the records before `index` that have not run (ignoring their outcome), then record `index`."""
        while self.next < index:
            try:
                self.step(self.records[self.next])
            except (AssertionError, VelvaRootError, pytest.fail.Exception):
                pass  # reported by that record's own item
            self.next += 1
        self.next = index + 1
        self.step(self.records[index])

    def step(self, record):
        kind = record.kind
        if kind == "reopen":
            self.db.close()
            self.db = VelvaRoot.open(self.db_path, edge_uniqueness=True)
        elif kind == "flush":
            self.db.flush()
        elif kind == "dataset":
            for statement in dataset_statements(record.argument):
                self.db.execute_gql(statement)
        elif kind == "query":
            check_query(self.db, record)
        elif kind == "stats":
            check_stats(self.db, record)
        elif kind == "explain":
            check_explain(self.db, record)
        elif record.argument == "ok":
            check_result(record, self.db.execute_gql(record.text, record.params, **record.options))
        else:
            check_error(self.db, record)

    def close(self):
        self.db.close()


def collect():
    """(path, records, index) per case; a file that does not parse is one failing item."""
    out = []
    for path in case_files():
        try:
            records = parse(path)
        except FormatError as error:
            out.append(pytest.param(path, None, str(error), id=f"{path.name}:format"))
            continue
        for index, record in enumerate(records):
            if record.is_case:
                out.append(pytest.param(path, records, index, id=record.where()))
    return out


CASES = collect()


@pytest.fixture(scope="module")
def file_runs(tmp_path_factory):
    runs = {}
    yield lambda path, records: runs.get(path) or runs.setdefault(
        path, FileRun(path, records, str(tmp_path_factory.mktemp(path.stem) / "db")))
    for run in runs.values():
        run.close()


def test_there_are_cases():
    assert CASES, "no cases in tests/gql/**/*.test"


@pytest.mark.parametrize("path,records,index", CASES)
def test_gql_case(path, records, index, file_runs):
    if records is None:
        pytest.fail(index)
    run = file_runs(path, records)
    # The items of one file run in file order; one asked for again would meet the file's later state.
    if index < run.next:
        pytest.fail(f"{records[index].where()} ran already; items of one file run in file order")
    try:
        run.run(index)
    except VelvaRootError as error:
        raise AssertionError(f"{records[index].where()}: {error}") from error


@pytest.mark.parametrize("text,message", [
    ("statement error\nMATCH (n) RETURN n\n", "gives the error text on one line after '----'"),
    ("statement error\nRETURN 1\n----\none\ntwo\n", "gives the error text on one line after '----'"),
    ("statement error some text\nRETURN 1\n----\nx\n", "unknown statement option 'error some text'"),
    ("statement ok\nRETURN 1\n----\nx\n", "'statement ok' has no expected block"),
    ("query\nRETURN 1 AS a\n", "query without its expected columns"),
    ("query sorted\nRETURN 1 AS a\n----\na\n", "unknown query option 'sorted'"),
    ("stats\nCREATE (:A {elementKey: 'a'})\n", "stats without the statistics it checks"),
    ("stats nodes_created\nCREATE (:A {elementKey: 'a'})\n", "stats takes name=count pairs"),
    ("explain\nRETURN 1 AS a\n", "explain takes the plan lines it expects"),
    ("result {\"kind\": \"query\"}\nexplain error\nRETURN\n----\nx\n", "'result' checks the result of a"),
    ("select\nRETURN 1\n", "unknown record 'select'"),
    ("reopen\nRETURN 1\n", "'reopen' takes no statement"),
    ("dataset nowhere\n", "unknown dataset 'nowhere'"),
    ("params [1]\nquery\nRETURN 1 AS a\n----\na\n1\n", "'params' takes a JSON object"),
    ("params {x: 1}\nquery\nRETURN 1 AS a\n----\na\n1\n", "'params' is not JSON"),
    ("refused clause UNWIND\nquery\nRETURN 1 AS a\n----\na\n1\n", "'refused' tags an error case"),
    ("feature verb RUN\nquery\nRETURN 1 AS a\n----\na\n1\n", "'feature' takes one of"),
    ("params {}\n\nquery\nRETURN 1 AS a\n----\na\n1\n", "annotate the record right below them"),
    ("pages 1\nquery\nRETURN 1 AS a\n----\na\n1\n", "'pages' takes the number of pages, at least 2"),
    ("pages 2\nstatement ok\nRETURN 1 AS a\n", "'pages' follows the cursors of a query"),
    ("result {}\nquery\nRETURN 1 AS a\n----\na\n1\n", "'result' names at least one field"),
    ("result {\"kind\": \"query\"}\nstatement error\nRETURN\n----\nx\n", "'result' checks the result of a"),
    ("explain error\nRETURN 1\n", "'explain error' gives the error text on one line after '----'"),
    ("flush\nRETURN 1\n", "'flush' takes no statement"),
])
def test_malformed_records_are_refused(tmp_path, text, message):
    # A record that could pass without checking what it claims is a format error, not a passing case.
    path = tmp_path / "case.test"
    path.write_text(text)
    with pytest.raises(FormatError) as raised:
        parse_outside(path)
    assert message in str(raised.value)
    assert str(raised.value).startswith("case.test:")


def test_annotations_and_sections_reach_their_records(tmp_path):
    path = tmp_path / "case.test"
    path.write_text("feature clause MATCH\n\n"
                    "params {\"x\": 1}\noptions {\"max_rows\": 2}\nfeature operator =\nquery\nRETURN $x AS a\n----\na\n1\n\n"
                    "choice a choice\n\nstatement error prefix\nRETURN\n----\nexpected\n")
    first, second = parse_outside(path)
    assert (first.params, first.options) == ({"x": 1}, {"max_rows": 2})
    assert [(t.kind, t.category, t.name) for t in first.tags] == [("feature", "clause", "MATCH"),
                                                                 ("feature", "operator", "=")]
    assert [(t.kind, t.name) for t in second.tags] == [("choice", "a choice")]
    assert (second.argument, second.expected) == ("error prefix", ["expected"])


@pytest.mark.parametrize("wanted,passes", [
    ({"stats.rows_returned": 2, "stats.warnings.0": "w"}, True),
    ({"stats.rows_returned": 3}, False),
    ({"next_cursor": True, "stats.elapsed_us": False}, True),  # a cursor given, no timing
    ({"next_cursor": False}, False),
    ({"stats.elapsed_us": True}, False),
    ({"stats.truncated": False}, False),  # a boolean field is compared, never only tested for presence
    ({"stats.warnings.1": "w"}, False),  # no such item
    ({"stats.nothing": None}, False),  # no such field
])
def test_result_annotation_checks_each_named_field(wanted, passes):
    result = {"next_cursor": "opaque", "stats": {"rows_returned": 2, "elapsed_us": None, "truncated": True,
                                                 "warnings": ["w"]}}
    record = type("Record", (), {"result": wanted, "where": lambda self: "case.test:1"})()
    if passes:
        check_result(record, result)
    else:
        with pytest.raises(AssertionError):
            check_result(record, result)


def parse_outside(path):
    """Parses a file that lives outside tests/gql (its names are reported relative to nothing)."""
    import gql_test_format

    saved = gql_test_format.GQL_DIR
    gql_test_format.GQL_DIR = path.parent
    try:
        return parse(path)
    finally:
        gql_test_format.GQL_DIR = saved


def test_dialect_table_is_current():
    # docs/gql_dialect.md is generated from the tags above; a new tag needs the table written again.
    import importlib.util
    from pathlib import Path

    root = Path(__file__).resolve().parent.parent.parent
    spec = importlib.util.spec_from_file_location("gql_dialect_table", root / "scripts" / "gql_dialect_table.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    written = (root / "docs" / "gql_dialect.md").read_text(encoding="utf-8")
    assert written == module.table(), "docs/gql_dialect.md is out of date: run scripts/gql_dialect_table.py"
