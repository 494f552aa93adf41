"""Reads the GQL case files (tests/gql/**/*.test); the format is described in tests/gql/README.md.

Kept apart from the runner so that scripts/gql_dialect_table.py reads the same records without the module.
"""

import json
from dataclasses import dataclass, field
from pathlib import Path

GQL_DIR = Path(__file__).resolve().parent.parent / "gql"
DATASET_DIR = GQL_DIR / "datasets"

HEADS = ("statement", "query", "stats", "explain", "reopen", "flush", "dataset")
SETUP_HEADS = ("reopen", "flush", "dataset")  # records that change the database and check nothing
ANNOTATIONS = ("feature", "refused", "choice", "params", "options", "result", "pages")
TAG_CATEGORIES = ("statement", "clause", "function", "operator", "expression")


class FormatError(Exception):
    pass


@dataclass
class Tag:
    kind: str  # "feature", "refused" or "choice"
    category: str  # empty for a choice
    name: str


@dataclass
class Record:
    path: Path
    line: int
    kind: str
    argument: str
    text: str = ""
    expected: list = None
    params: dict = None
    options: dict = field(default_factory=dict)
    result: dict = None
    pages: int = None
    tags: list = field(default_factory=list)

    def where(self):
        return f"{self.path.relative_to(GQL_DIR)}:{self.line}"

    @property
    def is_case(self):
        """A record that checks something; reopen and dataset only change the database."""
        return self.kind not in SETUP_HEADS


def case_files():
    return sorted(GQL_DIR.rglob("*.test"))


def parse_tag(where, line):
    head, _, rest = line.partition(" ")
    rest = rest.strip()
    if head == "choice":
        if not rest:
            raise FormatError(f"{where}: 'choice' without its description")
        return Tag("choice", "", rest)
    category, _, name = rest.partition(" ")
    if category not in TAG_CATEGORIES or not name.strip():
        raise FormatError(f"{where}: '{head}' takes one of {', '.join(TAG_CATEGORIES)} and a name: '{line}'")
    return Tag(head, category, name.strip())


def parse_json_object(where, head, text):
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise FormatError(f"{where}: '{head}' is not JSON: {error}") from error
    if not isinstance(value, dict):
        raise FormatError(f"{where}: '{head}' takes a JSON object")
    return value


def parse(path):
    """The records of one file, in order, with their annotations."""
    lines = path.read_text(encoding="utf-8").splitlines()
    records = []
    section_tags = []
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if not line or line.startswith("#"):
            i += 1
            continue
        start = i + 1
        where = f"{path.relative_to(GQL_DIR)}:{start}"
        # Annotation lines; a block of tags followed by a blank line is a section heading.
        annotations = []
        while line.partition(" ")[0] in ANNOTATIONS:
            annotations.append((i + 1, line))
            i += 1
            line = lines[i].strip() if i < len(lines) else ""
        if annotations and not line:
            if any(a.partition(" ")[0] in ("params", "options", "result", "pages") for _, a in annotations):
                raise FormatError(f"{where}: 'params', 'options', 'result' and 'pages' annotate the record right "
                                  "below them")
            section_tags = [parse_tag(f"{path.name}:{n}", a) for n, a in annotations]
            continue
        if line.startswith("#"):
            raise FormatError(f"{where}: a comment between annotations and their record")
        start = i + 1
        head, _, argument = line.partition(" ")
        if head not in HEADS:
            raise FormatError(f"{path.relative_to(GQL_DIR)}:{start}: unknown record '{line}'")
        record = Record(path, start, head, argument.strip(), tags=list(section_tags))
        for number, annotation in annotations:
            name, _, rest = annotation.partition(" ")
            at = f"{path.relative_to(GQL_DIR)}:{number}"
            if name == "params":
                record.params = parse_json_object(at, name, rest)
            elif name == "options":
                record.options = parse_json_object(at, name, rest)
            elif name == "result":
                record.result = parse_json_object(at, name, rest)
            elif name == "pages":
                if not rest.strip().isdigit() or int(rest) < 2:
                    raise FormatError(f"{at}: 'pages' takes the number of pages, at least 2")
                record.pages = int(rest)
            else:
                record.tags.append(parse_tag(at, annotation))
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
        record.text, record.expected = "\n".join(body), expected
        check_record(record)
        records.append(record)
    return records


def check_record(record):
    """Refuses records that could pass without checking anything."""
    fail = lambda message: FormatError(f"{record.where()}: {message}")  # noqa: E731
    if record.kind in SETUP_HEADS:
        if record.text or record.expected is not None or record.params or record.options or record.result:
            raise fail(f"'{record.kind}' takes no statement")
        if record.kind == "dataset":
            if not record.argument or not (DATASET_DIR / f"{record.argument}.gql").is_file():
                raise fail(f"unknown dataset '{record.argument}' (tests/gql/datasets/NAME.gql)")
        elif record.argument:
            raise fail(f"'{record.kind}' takes no argument")
        return
    if not record.text:
        raise fail(f"'{record.kind}' without a statement")
    if record.kind == "query":
        if record.argument not in ("", "rowsort"):
            raise fail(f"unknown query option '{record.argument}'")
        if not record.expected:
            raise fail("query without its expected columns")
    elif record.kind == "explain":
        if record.argument in ("error", "error prefix"):
            if not record.expected or len(record.expected) != 1:
                raise fail(f"'explain {record.argument}' gives the error text on one line after '----'")
        elif record.argument or not (record.expected or record.result):
            raise fail("explain takes the plan lines it expects after '----', or a 'result' annotation")
    elif record.kind == "stats":
        if not record.argument:
            raise fail("stats without the statistics it checks")
        for pair in record.argument.split():
            name, equals, value = pair.partition("=")
            if not equals or not value.isdigit():
                raise fail(f"stats takes name=count pairs, not '{pair}'")
    elif record.argument == "ok":
        if record.expected is not None:
            raise fail("'statement ok' has no expected block")
    elif record.argument in ("error", "error prefix"):
        if not record.expected or len(record.expected) != 1:
            raise fail(f"'statement {record.argument}' gives the error text on one line after '----'")
    else:
        raise fail(f"unknown statement option '{record.argument}' (ok, error, error prefix)")
    if any(tag.kind == "refused" for tag in record.tags) and not record.argument.startswith("error"):
        raise fail("'refused' tags an error case")
    if record.result is not None and record.argument.startswith("error"):
        raise fail("'result' checks the result of a statement that succeeds")
    if not record.result and record.result is not None:
        raise fail("'result' names at least one field")
    if record.pages is not None and record.kind != "query":
        raise fail("'pages' follows the cursors of a query")


def dataset_statements(name):
    """The statements of one shared dataset, split at blank lines."""
    statements, current = [], []
    for line in (DATASET_DIR / f"{name}.gql").read_text(encoding="utf-8").splitlines():
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        if stripped:
            current.append(line)
        elif current:
            statements.append("\n".join(current))
            current = []
    if current:
        statements.append("\n".join(current))
    return statements
