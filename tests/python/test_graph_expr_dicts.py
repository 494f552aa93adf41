"""Expression dictionaries: Python literals and expression objects read into graph expressions.

Graph-row and pipeline requests read their filters, projections and ordering keys this way; until those
methods exist, the test-only module's `graph_probe("expr", value, label)` reads one expression and
answers the debug text of the tree it became.
"""

import math

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


L = "graph row where"


def expr(value, label=L):
    return velvaroot_testprobes.graph_probe("expr", value, label)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.25


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("not an index")

    def __float__(self):
        return 1.5


class SubDict(dict):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (False, "Bool(false)"),
        (0, "UInt(0)"),
        (5, "UInt(5)"),
        (-5, "Int(-5)"),
        (-(2**63), "Int(-9223372036854775808)"),
        (2**63, "UInt(9223372036854775808)"),
        (2**64 - 1, "UInt(18446744073709551615)"),
        (2**64, "Float(1.8446744073709552e19)"),
        (-(2**63) - 1, "Float(-9.223372036854776e18)"),
        (2.5, "Float(2.5)"),
        (-0.0, "Float(-0.0)"),
        (Index(-3), "Int(-3)"),
        (Floaty(), "Float(0.25)"),
        # An __index__ that fails is passed over for the float protocol.
        (RaisingIndex(), "Float(1.5)"),
        ("h\u00e9", 'String("h\u00e9")'),
        ("", 'String("")'),
        (b"\x00\xff", "Bytes([0, 255])"),
    ],
)
def test_literals(value, text):
    assert expr(value) == text


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (10**400, TypeError, f"{L} must be a graph expression"),
        ([1], TypeError, f"{L} must be a graph expression"),
        ((1,), TypeError, f"{L} must be a graph expression"),
        ({1}, TypeError, f"{L} must be a graph expression"),
        (object(), TypeError, f"{L} must be a graph expression"),
        (math.nan, ValueError, f"{L} must be finite"),
        (-math.inf, ValueError, f"{L} must be finite"),
    ],
)
def test_values_that_are_no_expression(value, exc, message):
    with pytest.raises(exc) as info:
        expr(value)
    assert str(info.value) == message


def test_a_str_that_cannot_be_utf8_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        expr("\ud800")


BINARY = {
    "or": "Or",
    "and": "And",
    "=": "Eq",
    "==": "Eq",
    "eq": "Eq",
    "!=": "Neq",
    "<>": "Neq",
    "neq": "Neq",
    "<": "Lt",
    "<=": "Le",
    ">": "Gt",
    ">=": "Ge",
    "in": "In",
    "+": "Add",
    "add": "Add",
    "-": "Sub",
    "sub": "Sub",
    "*": "Mul",
    "mul": "Mul",
    "/": "Div",
    "div": "Div",
    "starts_with": "StartsWith",
    "ends_with": "EndsWith",
    "contains": "Contains",
}

FUNCTIONS = {
    "id": "Id",
    "labels": "Labels",
    "type": "Type",
    "length": "Length",
    "start_node": "StartNode",
    "end_node": "EndNode",
    "nodes": "Nodes",
    "relationships": "Relationships",
    "coalesce": "Coalesce",
    "to_string": "ToString",
    "to_integer": "ToInteger",
    "to_float": "ToFloat",
    "abs": "Abs",
    "floor": "Floor",
    "ceil": "Ceil",
    "round": "Round",
    "lower": "Lower",
    "upper": "Upper",
    "trim": "Trim",
    "substring": "Substring",
    "size": "Size",
    "head": "Head",
    "last": "Last",
}

AGGREGATES = {"count": "Count", "sum": "Sum", "avg": "Avg", "min": "Min", "max": "Max", "collect": "Collect"}

FIELDS = {
    "node_field": {
        "id": "Id",
        "labels": "Labels",
        "key": "Key",
        "weight": "Weight",
        "created_at": "CreatedAt",
        "updated_at": "UpdatedAt",
    },
    "edge_field": {
        "id": "Id",
        "from": "From",
        "from_id": "From",
        "to": "To",
        "to_id": "To",
        "type": "Label",
        "label": "Label",
        "weight": "Weight",
        "created_at": "CreatedAt",
        "updated_at": "UpdatedAt",
        "valid_from": "ValidFrom",
        "valid_to": "ValidTo",
    },
    "path_field": {"node_ids": "NodeIds", "edge_ids": "EdgeIds", "length": "Length"},
}
FIELD_FORMS = {"node_field": "NodeField", "edge_field": "EdgeField", "path_field": "PathField"}


@pytest.mark.parametrize("spelling, name", BINARY.items())
def test_every_binary_operator_spelling(spelling, name):
    left = {"property": {"alias": "n", "key": "age"}}
    want = f'Binary {{ op: {name}, left: Property {{ alias: "n", key: "age" }}, right: Int(-1) }}'
    assert expr({"op": spelling, "left": left, "right": -1}) == want


@pytest.mark.parametrize("name, debug", FUNCTIONS.items())
def test_every_function_name(name, debug):
    assert expr({"fn": name, "args": [{"binding": "x"}, 1]}) == (
        f'Function {{ name: {debug}, args: [Binding("x"), UInt(1)] }}'
    )


@pytest.mark.parametrize("name, debug", AGGREGATES.items())
def test_every_aggregate_name(name, debug):
    assert expr({"aggregate": {"function": name, "distinct": True, "arg": {"binding": "n"}}}) == (
        f'AggregateCall {{ function: {debug}, distinct: true, arg: Some(Binding("n")) }}'
    )


@pytest.mark.parametrize(
    "form, spelling, field",
    [(form, spelling, field) for form, table in FIELDS.items() for spelling, field in table.items()],
)
def test_every_field_spelling(form, spelling, field):
    assert expr({form: {"alias": "a", "field": spelling}}) == f'{FIELD_FORMS[form]} {{ alias: "a", field: {field} }}'


@pytest.mark.parametrize(
    "value, text",
    [
        ({"bytes": [0, 255, Index(7)]}, "Bytes([0, 255, 7])"),
        ({"bytes": []}, "Bytes([])"),
        ({"list": [1, -1, None, {"list": []}]}, "List([UInt(1), Int(-1), Null, List([])])"),
        # Entries in ascending byte order of their keys, whatever the dict's order.
        ({"map": {"b": 1, "a": {"binding": "x"}, "\u00e9": 2}}, 'Map({"a": Binding("x"), "b": UInt(1), "\u00e9": UInt(2)})'),
        ({"map": {}}, "Map({})"),
        ({"param": "$x"}, 'Param("$x")'),
        ({"binding": "n"}, 'Binding("n")'),
        ({"property": {"key": "k", "alias": "n"}}, 'Property { alias: "n", key: "k" }'),
        ({"fn": "coalesce", "args": []}, "Function { name: Coalesce, args: [] }"),
        # The two id-list names are path fields, exactly as the path_field form writes them.
        ({"fn": "node_ids", "args": [{"binding": "p"}]}, 'PathField { alias: "p", field: NodeIds }'),
        ({"fn": "edge_ids", "args": [{"binding": "p"}]}, 'PathField { alias: "p", field: EdgeIds }'),
        ({"aggregate": {"function": "count"}}, "AggregateCall { function: Count, distinct: false, arg: None }"),
        (
            {"aggregate": {"function": "sum", "distinct": None, "arg": None, "other": 1}},
            "AggregateCall { function: Sum, distinct: false, arg: None }",
        ),
        ({"op": "-", "expr": 1}, "Unary { op: Neg, expr: UInt(1) }"),
        ({"op": "neg", "expr": -1}, "Unary { op: Neg, expr: Int(-1) }"),
        ({"op": "not", "expr": None}, "Unary { op: Not, expr: Null }"),
        ({"op": "-", "left": 1, "right": 2}, "Binary { op: Sub, left: UInt(1), right: UInt(2) }"),
        ({"op": "=", "left": None, "right": None}, "Binary { op: Eq, left: Null, right: Null }"),
        ({"case": {"branches": []}}, "Case { operand: None, branches: [], else_expr: None }"),
        (
            {
                "case": {
                    "operand": {"binding": "x"},
                    "branches": [{"when": 1, "then": "a", "note": 0}, {"when": 2, "then": "b"}],
                    "else": "c",
                    "note": 0,
                }
            },
            'Case { operand: Some(Binding("x")), branches: [{ when: UInt(1), then: String("a") }, '
            '{ when: UInt(2), then: String("b") }], else_expr: Some(String("c")) }',
        ),
        ({"is_null": None}, "IsNull(Null)"),
        ({"is_not_null": {"binding": "n"}}, 'IsNotNull(Binding("n"))'),
        (SubDict(binding="n"), 'Binding("n")'),
        (
            {"op": "and", "left": {"is_null": {"property": {"alias": "n", "key": "x"}}}, "right": {"op": "not", "expr": False}},
            'Binary { op: And, left: IsNull(Property { alias: "n", key: "x" }), right: Unary { op: Not, expr: Bool(false) } }',
        ),
    ],
)
def test_expression_objects(value, text):
    assert expr(value) == text


E = "expression object must"

MALFORMED = [
    # The expression object itself.
    ({}, ValueError, f"{L} {E} not be empty"),
    ({"foo": 1}, ValueError, f"{L} {E} contain exactly one known discriminant"),
    ({"Binding": "n"}, ValueError, f"{L} {E} contain exactly one known discriminant"),
    ({"param": "a", "binding": "b"}, ValueError, f"{L} {E} contain exactly one known discriminant"),
    ({"param": "a", "binding": None}, ValueError, f"{L} {E} contain exactly one known discriminant"),
    ({"param": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
    ({"binding": "n", "extra": 1}, ValueError, f"{L} does not accept field 'extra'"),
    ({"binding": "n", 5: 1}, TypeError, "'int' object cannot be converted to 'str'"),
    # Inner dictionaries of properties and fields: keys checked under the outer label, then read in order.
    ({"property": "n.k"}, TypeError, "'str' object cannot be converted to 'dict'"),
    ({"property": {"alias": "n", "key": "k", "x": 1}}, ValueError, f"{L} does not accept field 'x'"),
    ({"property": {"alias": "n"}}, ValueError, "key is required"),
    ({"property": {"key": None}}, ValueError, "alias is required"),
    ({"property": {"alias": 1, "key": "k"}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"node_field": {"alias": "n", "field": "from"}}, ValueError, f"{L} node_field field is unsupported: 'from'"),
    ({"edge_field": {"alias": "e", "field": "src"}}, ValueError, f"{L} edge_field field is unsupported: 'src'"),
    ({"path_field": {"alias": "p", "field": "Length"}}, ValueError, f"{L} path_field field is unsupported: 'Length'"),
    ({"edge_field": {"alias": "e"}}, ValueError, "field is required"),
    ({"node_field": {"alias": "n", "field": "id", "x": 0}}, ValueError, f"{L} does not accept field 'x'"),
    # Operators.
    ({"op": "-", "expr": 1, "left": 2}, ValueError, f"{L} does not accept field 'left'"),
    ({"op": "not"}, ValueError, f"{L} not requires expr"),
    ({"op": "neg"}, ValueError, f"{L} neg requires expr"),
    ({"op": "not", "left": 1}, ValueError, f"{L} does not accept field 'left'"),
    ({"op": "=", "left": 1, "right": 2, "expr": 3}, ValueError, f"{L} does not accept field 'expr'"),
    ({"op": "=", "right": 1}, ValueError, f"{L} binary op requires left"),
    ({"op": "=", "left": 1}, ValueError, f"{L} binary op requires right"),
    ({"op": "lt", "left": 1, "right": 2}, ValueError, f"{L} binary op is unsupported: 'lt'"),
    ({"op": "EQ", "left": 1, "right": 2}, ValueError, f"{L} binary op is unsupported: 'EQ'"),
    # The left operand is read before the operator is looked up, the right one after.
    ({"op": "lt", "left": math.nan, "right": 2}, ValueError, f"{L} left must be finite"),
    ({"op": "lt", "left": 1, "right": math.nan}, ValueError, f"{L} binary op is unsupported: 'lt'"),
    ({"op": "<", "left": 1, "right": [2]}, TypeError, f"{L} right must be a graph expression"),
    ({"op": "not", "expr": (1,)}, TypeError, f"{L} expr must be a graph expression"),
    ({"op": 1, "left": 1, "right": 2}, TypeError, "'int' object cannot be converted to 'str'"),
    # Functions: the arguments are read before the name is resolved.
    ({"fn": "nope", "args": [[1]]}, TypeError, f"{L} args[0] must be a graph expression"),
    ({"fn": "nope", "args": []}, ValueError, f"{L} function is unsupported: 'nope'"),
    ({"fn": "Lower", "args": []}, ValueError, f"{L} function is unsupported: 'Lower'"),
    ({"fn": "coalesce"}, ValueError, f"{L} function requires args"),
    ({"fn": "coalesce", "args": None}, TypeError, "'NoneType' object cannot be converted to 'list'"),
    ({"fn": "coalesce", "args": (1,)}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"fn": "coalesce", "args": [], "x": 1}, ValueError, f"{L} does not accept field 'x'"),
    ({"fn": 5, "args": []}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"fn": "size", "args": [1, {"list": [0, math.inf]}]}, ValueError, f"{L} args[1] list[1] must be finite"),
    (
        {"fn": "node_ids", "args": [{"binding": "p"}, {"binding": "q"}]},
        ValueError,
        f"{L} node_ids() requires exactly one binding argument",
    ),
    ({"fn": "edge_ids", "args": []}, ValueError, f"{L} edge_ids() requires exactly one binding argument"),
    ({"fn": "edge_ids", "args": [{"param": "p"}]}, ValueError, f"{L} edge_ids() currently requires a binding argument"),
    # Aggregates.
    ({"aggregate": {"function": "COUNT"}}, ValueError, f"{L} aggregate function is unsupported: 'COUNT'"),
    ({"aggregate": {}}, ValueError, "function is required"),
    ({"aggregate": {"function": "sum", "distinct": 1}}, TypeError, "'int' object cannot be converted to 'bool'"),
    ({"aggregate": {"function": "sum", "arg": [1]}}, TypeError, f"{L} aggregate arg must be a graph expression"),
    ({"aggregate": "count"}, TypeError, "'str' object cannot be converted to 'dict'"),
    ({"aggregate": {"function": "count"}, "arg": 1}, ValueError, f"{L} does not accept field 'arg'"),
    # CASE.
    ({"case": {}}, ValueError, f"{L} case requires branches"),
    ({"case": {"branches": None}}, ValueError, f"{L} case requires branches"),
    ({"case": {"branches": ({"when": 1, "then": 2},)}}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"case": {"branches": [5]}}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"case": {"branches": [{"when": True}]}}, ValueError, f"{L} case branches[0] requires then"),
    ({"case": {"branches": [{"when": 1, "then": 2}, {"then": 1}]}}, ValueError, f"{L} case branches[1] requires when"),
    ({"case": {"branches": [{"when": None, "then": 1}]}}, ValueError, f"{L} case branches[0] requires when"),
    ({"case": {"branches": [{"when": 1, "then": [1]}]}}, TypeError, f"{L} case branches[0] then must be a graph expression"),
    ({"case": {"branches": [{"when": math.nan, "then": 1}]}}, ValueError, f"{L} case branches[0] when must be finite"),
    ({"case": {"branches": [], "operand": [1]}}, TypeError, f"{L} case operand must be a graph expression"),
    ({"case": {"branches": [], "else": math.nan}}, ValueError, f"{L} case else must be finite"),
    ({"case": {"branches": []}, "else": 1}, ValueError, f"{L} does not accept field 'else'"),
    # Literal forms.
    ({"map": {"b": 1, 2: 3}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"map": {"k": [1]}}, TypeError, f"{L} map.k must be a graph expression"),
    ({"map": [("k", 1)]}, TypeError, "'list' object cannot be converted to 'dict'"),
    ({"list": (1, 2)}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"list": [1, {"list": [0, 1, {"map": {"k": math.nan}}]}]}, ValueError, f"{L} list[1] list[2] map.k must be finite"),
    ({"bytes": [True]}, TypeError, f"{L} bytes[0] must be an integer, not bool"),
    ({"bytes": [1, 2, False]}, TypeError, f"{L} bytes[2] must be an integer, not bool"),
    # The byte list is read before the keys are checked.
    ({"bytes": [True], "x": 2}, TypeError, f"{L} bytes[0] must be an integer, not bool"),
    ({"bytes": [1], "x": 2}, ValueError, f"{L} does not accept field 'x'"),
    ({"bytes": (1,)}, TypeError, "'tuple' object cannot be converted to 'list'"),
    ({"bytes": b"\x01"}, TypeError, "'bytes' object cannot be converted to 'list'"),
    ({"is_null": [1]}, TypeError, f"{L} is_null must be a graph expression"),
    ({"is_not_null": math.inf}, ValueError, f"{L} is_not_null must be finite"),
    ({"is_null": 1, "x": 0}, ValueError, f"{L} does not accept field 'x'"),
    ({"exists": 5}, TypeError, "'int' object cannot be converted to 'dict'"),
    ({"exists": {"query": {}}, "x": 0}, ValueError, f"{L} does not accept field 'x'"),
]


@pytest.mark.parametrize("value, exc, message", MALFORMED)
def test_malformed_expressions(value, exc, message):
    with pytest.raises(exc) as info:
        expr(value)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("byte", [256, -1, 2**64])
def test_bytes_out_of_range_overflow(byte):
    with pytest.raises(OverflowError):
        expr({"bytes": [0, byte]})


def test_bytes_of_a_non_integer_raise_the_interpreters_type_error():
    with pytest.raises(TypeError):
        expr({"bytes": ["a"]})


def test_exists_without_a_subquery_reader_is_refused_by_name():
    with pytest.raises(NotImplementedError) as info:
        expr({"op": "and", "left": True, "right": {"exists": {"query": {"stages": []}}}})
    assert str(info.value) == f"{L} right exists subqueries are not accepted here"


def test_labels_come_from_the_caller():
    with pytest.raises(ValueError) as info:
        expr({"list": [{"op": "?", "left": 1, "right": 2}]}, "graph pipeline stages[0] order_by[1] expr")
    assert str(info.value) == "graph pipeline stages[0] order_by[1] expr list[0] binary op is unsupported: '?'"


def nest(levels, wrap, innermost=None):
    value = innermost
    for _ in range(levels):
        value = wrap(value)
    return value


# Each nester, the label segment it adds, and the segment of the first value met 129 levels down.
NESTERS = {
    "is_null": (lambda v: {"is_null": v}, " is_null", " is_null"),
    "list": (lambda v: {"list": [v]}, " list[0]", " list[0]"),
    "not": (lambda v: {"op": "not", "expr": v}, " expr", " expr"),
    "left": (lambda v: {"op": "+", "left": v, "right": 1}, " left", " left"),
    "args": (lambda v: {"fn": "coalesce", "args": [v]}, " args[0]", " args[0]"),
    "map": (lambda v: {"map": {"k": v}}, " map.k", " map.k"),
    # The innermost branch's `when` is as deep as its `then`, and read first.
    "case": (
        lambda v: {"case": {"branches": [{"when": True, "then": v}]}},
        " case branches[0] then",
        " case branches[0] when",
    ),
}


@pytest.mark.parametrize("kind", NESTERS)
def test_nesting_is_capped_at_128_levels(kind):
    wrap, segment, last = NESTERS[kind]
    # 128 levels below the outermost expression are walked by the compiler and evaluators; one more is not.
    deepest = expr(nest(128, wrap, "leaf"))
    assert deepest.count('String("leaf")') == 1
    with pytest.raises(ValueError) as info:
        expr(nest(129, wrap, "leaf"))
    assert str(info.value) == L + segment * 128 + last + " expression nesting exceeds 128 levels"


def test_a_self_containing_expression_is_refused_not_recursed_into():
    loop = {"is_null": None}
    loop["is_null"] = loop
    with pytest.raises(ValueError, match="expression nesting exceeds 128 levels$"):
        expr(loop)
    items = []
    items.append({"list": items})
    with pytest.raises(ValueError, match="expression nesting exceeds 128 levels$"):
        expr({"list": items})


def test_a_deep_bomb_fails_fast_with_the_nesting_error():
    with pytest.raises(ValueError, match="expression nesting exceeds 128 levels$"):
        expr(nest(100_000, NESTERS["not"][0]))


def test_a_map_changed_while_read_is_refused():
    class Grow:
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target["z"] = 1
            return 1.0

    inner = {}
    inner["a"] = Grow(inner)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        expr({"map": inner})
