"""How request dictionaries are read: presence and None, typed fields, strict numbers, the rules on
whole dictionaries and request objects that are not dicts.

The query methods will read their requests through these rules; until they exist, the test-only
module's `conversion_probe` reaches them directly. A getter answers () for "absent" and (value,) otherwise.
"""

import math
import random
import struct

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


probe = velvaroot_testprobes.conversion_probe


def field(getter, request, key):
    return probe("request_field", getter, request, key)


def rule(name, request, *rest):
    return probe("request_rule", name, request, *rest)


def as_f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


class Text(str):
    pass


class SubDict(dict):
    pass


class Outer:
    class Inner:
        pass


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


OPTIONAL_GETTERS = [
    "get_optional_field",
    "get_optional_string_field",
    "get_optional_bool_field",
    "get_optional_string_list_field",
    "get_optional_u64_field",
    "get_optional_i64_field",
]


# --- presence and None -----------------------------------------------------------------------------


@pytest.mark.parametrize("getter", OPTIONAL_GETTERS)
def test_optional_getter_reads_none_like_an_absent_key(getter):
    assert field(getter, {"limit": None}, "limit") == ()
    assert field(getter, {}, "limit") == ()


def test_presence_and_raw_lookup_see_a_none_value():
    assert field("py_dict_get_str", {"limit": None}, "limit") == (None,)
    assert field("py_dict_get_str", {}, "limit") == ()
    assert field("py_dict_contains_str", {"limit": None}, "limit") is True
    assert field("py_dict_contains_str", {"other": 1}, "limit") is False


@pytest.mark.parametrize(
    "getter, value, expected",
    [
        ("get_optional_field", (1, 2), ((1, 2),)),
        ("get_optional_string_field", "Person", ("Person",)),
        ("get_optional_string_field", Text("Person"), ("Person",)),
        ("get_optional_string_field", "gr\u00fcn \u2603", ("gr\u00fcn \u2603",)),
        ("get_required_string_field", "Person", ("Person",)),
        ("get_optional_bool_field", False, (False,)),
        ("get_optional_bool_field", True, (True,)),
        ("get_optional_string_list_field", ["a", Text("b")], (["a", "b"],)),
        ("get_optional_string_list_field", ("a", "b"), (["a", "b"],)),
        ("get_optional_string_list_field", [], ([],)),
        ("get_optional_u64_field", 2**64 - 1, (2**64 - 1,)),
        ("get_optional_u64_field", True, (1,)),
        ("get_optional_u64_field", IndexOnly(7), (7,)),
        ("get_optional_i64_field", -(2**63), (-(2**63),)),
        ("get_optional_i64_field", True, (1,)),
        ("get_optional_i64_field", IndexOnly(-7), (-7,)),
    ],
)
def test_getter_converts_a_present_value(getter, value, expected):
    assert field(getter, {"k": value}, "k") == expected


@pytest.mark.parametrize(
    "getter, value, error, message",
    [
        ("get_optional_string_field", 5, TypeError, "'int' object cannot be converted to 'str'"),
        ("get_required_string_field", b"x", TypeError, "'bytes' object cannot be converted to 'str'"),
        ("get_optional_bool_field", 1, TypeError, "'int' object cannot be converted to 'bool'"),
        ("get_optional_bool_field", "true", TypeError, "'str' object cannot be converted to 'bool'"),
        ("get_optional_string_list_field", "ab", TypeError, "a str is not accepted as a sequence of str"),
        ("get_optional_string_list_field", {"a"}, TypeError, "'set' object cannot be converted to 'Sequence'"),
        ("get_optional_string_list_field", iter(["a"]), TypeError, "cannot be converted to 'Sequence'"),
        ("get_optional_string_list_field", ["a", 3], TypeError, "'int' object cannot be converted to 'str'"),
        ("get_optional_u64_field", -1, OverflowError, None),
        ("get_optional_u64_field", 2**64, OverflowError, None),
        ("get_optional_u64_field", 1.5, TypeError, None),
        ("get_optional_i64_field", 2**63, OverflowError, None),
        ("get_optional_i64_field", "3", TypeError, None),
    ],
)
def test_getter_refuses_a_value_of_the_wrong_kind(getter, value, error, message):
    with pytest.raises(error) as raised:
        field(getter, {"k": value}, "k")
    assert type(raised.value) is error
    if message is not None:
        assert message in str(raised.value)


@pytest.mark.parametrize("request_dict", [{}, {"label": None}], ids=["absent", "none"])
def test_required_string_names_only_the_key(request_dict):
    with pytest.raises(ValueError) as raised:
        field("get_required_string_field", request_dict, "label")
    assert raised.value.args == ("label is required",)


def test_key_is_found_through_the_dicts_own_equality():
    # A str subclass key equal to the text is the same key; a dict subclass's own __getitem__ and
    # __contains__ are not consulted.
    class Loud(dict):
        def __getitem__(self, key):
            raise AssertionError("subclass lookup used")

        def __contains__(self, key):
            raise AssertionError("subclass lookup used")

    request = Loud({Text("limit"): 4})
    assert field("get_optional_u64_field", request, "limit") == (4,)
    assert field("py_dict_contains_str", request, "limit") is True


class Clashing:
    """A key that shares the hash of a text and fails when compared with it."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise KeyError("equality failed")


@pytest.mark.parametrize(
    "call",
    [
        lambda: field("py_dict_contains_str", {Clashing("limit"): 1}, "limit"),
        lambda: field("py_dict_get_str", {Clashing("limit"): 1}, "limit"),
        lambda: field("get_optional_u64_field", {Clashing("limit"): 1}, "limit"),
        lambda: field("get_required_string_field", {Clashing("label"): 1}, "label"),
        lambda: rule("count_present_keys", {Clashing("limit"): 1}, ["id", "limit"]),
        lambda: rule("reject_retired_label_field", {Clashing("label"): 1}, "node query"),
        lambda: rule("reject_retired_where_fields", {Clashing("predicates"): 1}, "node query"),
    ],
)
def test_lookup_error_from_key_equality_is_passed_on(call):
    with pytest.raises(KeyError, match="equality failed"):
        call()


def test_getters_do_not_change_the_dictionary():
    request = {"limit": None, "labels": ("a",), "flag": True}
    snapshot = dict(request)
    for getter in OPTIONAL_GETTERS:
        for key in request:
            try:
                field(getter, request, key)
            except TypeError:
                pass
    assert request == snapshot and list(request) == list(snapshot)


# --- value conversions -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, value, message",
    [
        ("str", None, "'NoneType' object cannot be converted to 'str'"),
        ("bool", 0, "'int' object cannot be converted to 'bool'"),
        ("list", (1,), "'tuple' object cannot be converted to 'list'"),
        ("list", "abc", "'str' object cannot be converted to 'list'"),
        ("dict", [("a", 1)], "'list' object cannot be converted to 'dict'"),
        ("dict", Outer.Inner(), "'Outer.Inner' object cannot be converted to 'dict'"),
    ],
)
def test_wrong_type_names_the_qualified_type_and_the_expected_kind(kind, value, message):
    with pytest.raises(TypeError) as raised:
        probe("request_value", kind, value)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("kind, value", [("list", [1]), ("list", type("L", (list,), {})()), ("dict", SubDict(a=1))])
def test_list_and_dict_subclasses_pass(kind, value):
    assert probe("request_value", kind, value) is value


def test_lone_surrogate_raises_the_interpreters_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        probe("request_value", "str", "a\ud800")


def fake_numpy_bool(name, with_bool=True):
    namespace = {"__module__": "numpy", "__init__": lambda self, v: setattr(self, "v", v)}
    if with_bool:
        namespace["__bool__"] = lambda self: self.v
    return type(name, (), namespace)


@pytest.mark.parametrize("name", ["bool_", "bool"])
@pytest.mark.parametrize("truth", [True, False])
def test_numpy_boolean_scalar_reads_through_its_bool(name, truth):
    assert probe("request_value", "bool", fake_numpy_bool(name)(truth)) is truth


def test_numpy_boolean_without_bool_is_refused():
    with pytest.raises(TypeError) as raised:
        probe("request_value", "bool", fake_numpy_bool("bool_", with_bool=False)(True))
    assert raised.value.args == ("object of type 'bool_' does not define a '__bool__' conversion",)


def test_numpy_boolean_error_from_bool_is_passed_on():
    def failing(self):
        raise ZeroDivisionError("no truth")

    failing_bool = type("bool_", (), {"__module__": "numpy", "__bool__": failing})
    with pytest.raises(ZeroDivisionError, match="no truth"):
        probe("request_value", "bool", failing_bool())


def test_type_named_bool_outside_numpy_is_refused():
    lookalike = type("bool_", (), {"__bool__": lambda self: True})
    with pytest.raises(TypeError, match="'bool_' object cannot be converted to 'bool'"):
        probe("request_value", "bool", lookalike())


# --- strict numbers --------------------------------------------------------------------------------


class IntBool(int):
    pass


@pytest.mark.parametrize("reader", ["i64", "narrow_int", "f32", "strict_u64"])
@pytest.mark.parametrize("flag", [True, False])
def test_strict_conversions_refuse_bool(reader, flag):
    with pytest.raises(TypeError) as raised:
        probe(reader, flag, "node query limit")
    assert raised.value.args == ("node query limit must be an integer, not bool",)


@pytest.mark.parametrize(
    "reader, value, expected",
    [
        ("i64", IndexOnly(-3), -3),
        ("i64", 2**63 - 1, 2**63 - 1),
        ("strict_u64", 2**64 - 1, 2**64 - 1),
        ("strict_u64", IndexOnly(9), 9),
        ("narrow_int", 255, 255),
        ("narrow_int", 0, 0),
        ("f32", 1, 1.0),
        ("f32", 0.1, as_f32(0.1)),
        ("f32", 3.4028234663852886e38, 3.4028234663852886e38),
        ("f32", -3.4028234663852886e38, -3.4028234663852886e38),
        ("f32", IndexOnly(2), 2.0),
    ],
)
def test_strict_conversion_accepts(reader, value, expected):
    result = probe(reader, value, "ctx")
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "reader, value, error, message",
    [
        ("i64", 2**63, OverflowError, None),
        ("i64", 1.0, TypeError, None),
        ("strict_u64", -1, OverflowError, None),
        ("strict_u64", 2**64, OverflowError, None),
        ("narrow_int", 256, OverflowError, None),
        ("narrow_int", -1, OverflowError, None),
        ("narrow_int", "3", TypeError, None),
        ("f32", "1.5", ValueError, "ctx must be a number"),
        ("f32", None, ValueError, "ctx must be a number"),
        ("f32", 10**400, ValueError, "ctx must be a number"),
        ("f32", 1e39, ValueError, "ctx must be a finite f32 number"),
        ("f32", 3.5e38, ValueError, "ctx must be a finite f32 number"),
        ("f32", math.inf, ValueError, "ctx must be a finite f32 number"),
        ("f32", -math.inf, ValueError, "ctx must be a finite f32 number"),
        ("f32", math.nan, ValueError, "ctx must be a finite f32 number"),
    ],
)
def test_strict_conversion_refuses(reader, value, error, message):
    with pytest.raises(error) as raised:
        probe(reader, value, "ctx")
    assert type(raised.value) is error
    if message is not None:
        assert raised.value.args == (message,)


def test_index_error_is_passed_on_unchanged():
    class Broken:
        def __index__(self):
            raise LookupError("index failed")

    for reader in ["i64", "strict_u64", "narrow_int"]:
        with pytest.raises(LookupError, match="index failed"):
            probe(reader, Broken(), "ctx")


# --- rules on whole dictionaries -------------------------------------------------------------------

ALLOWED = ["limit", "filter", "labels"]


@pytest.mark.parametrize(
    "request_dict, error, message",
    [
        ({}, None, None),
        ({"limit": 1, "filter": None, "labels": []}, None, None),
        ({"limit": 1, "Limit": 2, "other": 3}, ValueError, "node query does not accept field 'Limit'"),
        ({"limit ": 1}, ValueError, "node query does not accept field 'limit '"),
        ({Text("filter"): 1}, None, None),
        ({"oops": 1, 5: 2}, ValueError, "node query does not accept field 'oops'"),
        ({5: 2, "oops": 1}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"limit": 1, 5: 2, "oops": 1}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_unknown_field_rule_reports_the_first_offending_key(request_dict, error, message):
    if error is None:
        assert rule("reject_unknown_fields", request_dict, ALLOWED, "node query") is None
        return
    with pytest.raises(error) as raised:
        rule("reject_unknown_fields", request_dict, ALLOWED, "node query")
    assert raised.value.args == (message,)


def test_unknown_field_rule_against_a_model():
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    pool = ["limit", "filter", "labels", "Limit", "where", "", "l\u00efmit", 5, 7.5, None]
    for _ in range(500):
        request = {rng.choice(pool): i for i in range(rng.randrange(6))}
        expected = None
        for key in request:
            if not isinstance(key, str):
                expected = (TypeError, f"'{type(key).__name__}' object cannot be converted to 'str'")
                break
            if key not in ALLOWED:
                expected = (ValueError, f"edge query does not accept field '{key}'")
                break
        try:
            rule("reject_unknown_fields", request, ALLOWED, "edge query")
            got = None
        except (TypeError, ValueError) as exc:
            got = (type(exc), exc.args[0])
        assert got == expected, f"seed {seed}: {request!r}"


@pytest.mark.parametrize("key", ["AND", "OR", "NOT", "Eq", "In", "Exists", "Missing"])
def test_uppercase_filter_keys_are_refused(key):
    with pytest.raises(ValueError) as raised:
        rule("reject_uppercase_filter_fields", {"eq": 1, key: 2}, "node query filter")
    assert raised.value.args == (f"node query filter uses unsupported uppercase filter field '{key}'",)


@pytest.mark.parametrize("key", ["And", "EQ", "and", "eq", "missing", "ANDS"])
def test_other_spellings_are_left_to_the_unknown_field_rule(key):
    assert rule("reject_uppercase_filter_fields", {key: 1}, "node query filter") is None


def test_uppercase_rule_reads_keys_as_strings_in_order():
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        rule("reject_uppercase_filter_fields", {1: 0, "AND": 1}, "f")
    with pytest.raises(ValueError, match="'OR'"):
        rule("reject_uppercase_filter_fields", {"OR": 0, 1: 1, "AND": 2}, "f")


@pytest.mark.parametrize(
    "request_dict, expected",
    [
        ({}, 0),
        ({"eq": 1}, 1),
        ({"eq": None}, 1),
        ({"eq": 1, "in": None, "other": 3}, 2),
        ({Text("exists"): True}, 1),
    ],
)
def test_count_present_keys_counts_none_values(request_dict, expected):
    assert rule("count_present_keys", request_dict, ["eq", "in", "exists"]) == expected


@pytest.mark.parametrize(
    "name, request_dict, message",
    [
        ("reject_retired_label_field", {"label": "Person"}, "node query label is no longer supported; use label_filter"),
        ("reject_retired_label_field", {"label": None}, "node query label is no longer supported; use label_filter"),
        ("reject_retired_where_fields", {"where": {}}, "node query where is no longer supported; use filter"),
        ("reject_retired_where_fields", {"where": None}, "node query where is no longer supported; use filter"),
        ("reject_retired_where_fields", {"predicates": []}, "node query predicates are no longer supported; use filter"),
        (
            "reject_retired_where_fields",
            {"predicates": [], "where": {}},
            "node query where is no longer supported; use filter",
        ),
    ],
)
def test_retired_fields_are_refused_by_presence(name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        rule(name, request_dict, "node query")
    assert raised.value.args == (message,)


@pytest.mark.parametrize("name", ["reject_retired_label_field", "reject_retired_where_fields"])
def test_requests_without_retired_fields_pass(name):
    assert rule(name, {"label_filter": "x", "filter": None, "Where": 1}, "node query") is None


# --- request objects -------------------------------------------------------------------------------

KINDS = ["node query", "edge query", "graph row", "graph pipeline"]


@pytest.mark.parametrize("kind", KINDS)
def test_dict_and_dict_subclass_are_their_own_request(kind):
    plain = {"limit": 3}
    sub = SubDict(limit=3)
    assert probe("request_object", plain, kind) is plain
    assert probe("request_object", sub, kind) is sub


class MappingOnly:
    """A read-only mapping that is not a dict and has no to_dict."""

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter(["limit"])

    def __len__(self):
        return 1

    def keys(self):
        return ["limit"]


class RaisingAttribute:
    def __init__(self, error):
        self.error = error

    @property
    def to_dict(self):
        raise self.error


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "request_obj",
    [MappingOnly(), [("limit", 1)], None, 5, RaisingAttribute(AttributeError("hidden"))],
    ids=["mapping", "pairs", "none", "int", "attribute-error"],
)
def test_object_without_to_dict_is_refused_with_its_kind(kind, request_obj):
    with pytest.raises(TypeError) as raised:
        probe("request_object", request_obj, kind)
    assert raised.value.args == (f"{kind} request must be a dict or expose to_dict()",)


@pytest.mark.parametrize("error", [KeyError("to_dict"), RuntimeError("boom"), ValueError("no")])
def test_other_errors_reading_to_dict_are_passed_on(error):
    with pytest.raises(type(error)) as raised:
        probe("request_object", RaisingAttribute(error), "node query")
    assert raised.value is error


class Request:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def to_dict(self):
        self.calls += 1
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_to_dict_result_is_the_request():
    inner = {"limit": 2}
    request = Request(inner)
    assert probe("request_object", request, "node query") is inner
    assert request.calls == 1
    sub = SubDict(limit=2)
    assert probe("request_object", Request(sub), "edge query") is sub


def test_to_dict_attribute_is_read_once():
    reads = []

    class Counting:
        @property
        def to_dict(self):
            reads.append(1)
            return lambda: {"a": 1}

    assert probe("request_object", Counting(), "graph row") == {"a": 1}
    assert len(reads) == 1


@pytest.mark.parametrize(
    "result, type_name",
    [([("limit", 1)], "list"), (None, "NoneType"), (MappingOnly(), "MappingOnly"), (Request({}), "Request")],
)
def test_to_dict_must_return_a_dict(result, type_name):
    # Only the result is read: a result that itself has to_dict is not followed.
    with pytest.raises(TypeError) as raised:
        probe("request_object", Request(result), "graph pipeline")
    assert raised.value.args == (f"'{type_name}' object cannot be converted to 'dict'",)


def test_to_dict_exception_is_passed_on():
    error = KeyError("inside to_dict")
    with pytest.raises(KeyError) as raised:
        probe("request_object", Request(error), "node query")
    assert raised.value is error


def test_call_to_dict_returns_whatever_to_dict_returns():
    assert probe("call_to_dict", Request([1, 2])) == [1, 2]
    with pytest.raises(AttributeError):
        probe("call_to_dict", object())
    with pytest.raises(TypeError):
        probe("call_to_dict", type("NeedsArg", (), {"to_dict": lambda self, x: x})())
