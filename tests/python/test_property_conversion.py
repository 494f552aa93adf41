"""Property values between Python and the engine, the strict numeric readers and direction words.

The database methods that store and return properties go through the same conversions; until they
exist, the test-only module's `conversion_probe` reaches them directly.
"""

import enum
import math
import random

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


probe = velvaroot_testprobes.conversion_probe


def roundtrip(value):
    """(the engine kinds the value became, the value converted back to Python)."""
    return probe("prop", value)


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 2.5


class Colour(enum.IntEnum):
    RED = 3


class Text(str):
    pass


class Items(list):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "value, kinds, back",
    [
        (None, "Null", None),
        (True, "Bool", True),
        (False, "Bool", False),
        (1, "Int", 1),
        (-1, "Int", -1),
        (0, "Int", 0),
        (2**63 - 1, "Int", 2**63 - 1),
        (-(2**63), "Int", -(2**63)),
        # Nothing becomes UInt: beyond the signed range an int is stored as the nearest double.
        (2**63, "Float", float(2**63)),
        (2**64 - 1, "Float", float(2**64 - 1)),
        (-(2**63) - 1, "Float", float(-(2**63) - 1)),
        (1.0, "Float", 1.0),
        (math.inf, "Float", math.inf),
        (-math.inf, "Float", -math.inf),
        ("", "String", ""),
        ("héllo \u2603", "String", "héllo \u2603"),
        (b"\x00\xff", "Bytes", b"\x00\xff"),
        ([], [], []),
        ({}, {}, {}),
        ([True, 1, 1.0, None], ["Bool", "Int", "Float", "Null"], [True, 1, 1.0, None]),
        ({"k": [{"n": b"x"}]}, {"k": [{"n": "Bytes"}]}, {"k": [{"n": b"x"}]}),
        # Subclasses and conversion protocols, in the order of the tests.
        (Colour.RED, "Int", 3),
        (IndexOnly(7), "Int", 7),
        (IndexOnly(2**63), "Float", float(2**63)),
        (FloatOnly(), "Float", 2.5),
        (Text("t"), "String", "t"),
        (Items([1]), ["Int"], [1]),
        (Mapping(a=1), {"a": "Int"}, {"a": 1}),
    ],
)
def test_values_convert_by_kind_and_back(value, kinds, back):
    got_kinds, got_back = roundtrip(value)
    assert got_kinds == kinds
    assert got_back == back
    assert type(got_back) is type(back)


def test_special_floats_survive_unchanged():
    kinds, back = roundtrip(math.nan)
    assert kinds == "Float" and math.isnan(back)
    kinds, back = roundtrip(-0.0)
    assert kinds == "Float" and back == 0.0 and math.copysign(1.0, back) == -1.0


def test_numpy_scalars():
    numpy = pytest.importorskip("numpy")
    assert roundtrip(numpy.bool_(True)) == ("Bool", True)
    assert roundtrip(numpy.bool_(False)) == ("Bool", False)
    assert roundtrip(numpy.int64(-5)) == ("Int", -5)
    assert roundtrip(numpy.float32(0.5)) == ("Float", 0.5)


@pytest.mark.parametrize(
    "value, type_name",
    [
        (10**400, "int"),
        ((1, 2), "tuple"),
        (bytearray(b"x"), "bytearray"),
        (memoryview(b"x"), "memoryview"),
        ({1}, "set"),
        (frozenset(), "frozenset"),
        (1j, "complex"),
        (object(), "object"),
        ("\ud800", "str"),  # a lone surrogate has no UTF-8 form
        ([1, [2, (3,)]], "tuple"),
        ({"a": {"b": {1, 2}}}, "set"),
    ],
)
def test_unsupported_values_are_refused_naming_their_type(value, type_name):
    with pytest.raises(TypeError) as info:
        roundtrip(value)
    assert str(info.value) == f"Unsupported property value type: {type_name}"


@pytest.mark.parametrize("value", [{1: "x"}, [{"a": {2: "x"}}], {"ok": 1, None: 2}, {b"k": 1}])
def test_dict_keys_must_be_str_at_any_depth(value):
    with pytest.raises(TypeError, match=r"object cannot be converted to 'str'$"):
        roundtrip(value)


def test_maps_come_back_in_ascending_byte_order_of_keys():
    _, back = roundtrip({"b": 1, "a": 2, "B": 3, "é": 4, "z": 5, "": 6})
    assert list(back) == ["", "B", "a", "b", "z", "é"]
    props = probe("props", {"zz": {"y": 1, "x": 2}, "aa": 0})
    assert list(props) == ["aa", "zz"]
    assert list(props["zz"]) == ["x", "y"]


def test_absent_props_are_an_empty_map():
    assert probe("props", None) == {}
    assert probe("props", {}) == {}


def nested_list(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


def list_depth(value):
    """Depth of a chain of one-element lists, without recursion (Python's own == would recurse)."""
    depth = 0
    while isinstance(value, list):
        assert len(value) == 1
        value = value[0]
        depth += 1
    assert value == 0
    return depth


def test_nesting_is_bounded():
    kinds, back = roundtrip(nested_list(1022))
    assert list_depth(back) == 1022
    with pytest.raises(ValueError, match="^property value nested deeper than 1022 levels$"):
        roundtrip(nested_list(1023))
    # The map of a property set does not count as a level of its values.
    assert list_depth(probe("props", {"deep": nested_list(1022)})["deep"]) == 1022
    with pytest.raises(ValueError):
        probe("props", {"deep": nested_list(1023)})


def test_self_containing_values_are_refused_not_followed_forever():
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="nested deeper"):
        roundtrip(looped)
    mapping = {}
    mapping["self"] = mapping
    with pytest.raises(ValueError, match="nested deeper"):
        roundtrip(mapping)


def test_dict_changed_while_converting_stops_the_conversion():
    target = {}

    class Grows:
        def __index__(self):
            target["added"] = 1
            return 1

    target["a"] = Grows()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        roundtrip(target)


def test_list_emptied_while_converting_is_read_safely():
    target = []

    class Clears:
        def __index__(self):
            target.clear()
            return 9

    target.extend([Clears(), "freed if not held", "also freed"])
    kinds, back = roundtrip(target)
    # The element being converted stays alive; the conversion stops where the list now ends.
    assert kinds == ["Int"] and back == [9]


def random_value(rng, depth):
    choice = rng.randrange(9 if depth < 4 else 7)
    if choice == 0:
        return None
    if choice == 1:
        return rng.random() < 0.5
    if choice == 2:
        return rng.randint(-(2**63), 2**63 - 1)
    if choice == 3:
        return rng.uniform(-1e300, 1e300)
    if choice == 4:
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0xA0, 0x2FFF)])) for _ in range(5))
    if choice == 5:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
    if choice == 6:
        return rng.randint(-(2**70), 2**70)
    if choice == 7:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_value_key(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def random_value_key(rng):
    return "".join(rng.choice("abAB_é\u2603") for _ in range(rng.randrange(1, 4)))


def expected_back(value):
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**63 else float(value)
    if isinstance(value, list):
        return [expected_back(item) for item in value]
    if isinstance(value, dict):
        return {key: expected_back(value[key]) for key in sorted(value, key=lambda k: k.encode())}
    return value


def same_with_order(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_with_order(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_with_order(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def test_random_values_round_trip():
    seed = random.randrange(2**32)  # printed on failure; put it here to replay a failing run
    rng = random.Random(seed)
    for _ in range(300):
        value = {random_value_key(rng): random_value(rng, 0) for _ in range(rng.randrange(5))}
        back = probe("props", value)
        assert same_with_order(back, expected_back(value)), f"seed {seed}: {value!r} came back as {back!r}"


@pytest.mark.parametrize(
    "reader, value, result",
    [
        ("f32", 3.4028234663852886e38, 3.4028234663852886e38),
        ("f32", -3.4028234663852886e38, -3.4028234663852886e38),
        ("f32", 5, 5.0),
        ("f32", 0.1, 0.10000000149011612),
        ("f32", IndexOnly(3), 3.0),
        ("narrow_int", 0, 0),
        ("narrow_int", 255, 255),
        ("i64", -(2**63), -(2**63)),
        ("i64", IndexOnly(4), 4),
    ],
)
def test_strict_readers_accept(reader, value, result):
    assert probe(reader, value, "weight") == result


@pytest.mark.parametrize(
    "reader, value, error, message",
    [
        ("f32", True, TypeError, "weight must be an integer, not bool"),
        ("f32", 3.5e38, ValueError, "weight must be a finite f32 number"),
        ("f32", math.nan, ValueError, "weight must be a finite f32 number"),
        ("f32", -math.inf, ValueError, "weight must be a finite f32 number"),
        ("f32", "1.0", ValueError, "weight must be a number"),
        ("f32", None, ValueError, "weight must be a number"),
        ("narrow_int", 256, OverflowError, "out of range integral type conversion attempted"),
        ("narrow_int", -1, OverflowError, "out of range integral type conversion attempted"),
        ("narrow_int", False, TypeError, "weight must be an integer, not bool"),
        ("narrow_int", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("i64", True, TypeError, "weight must be an integer, not bool"),
        ("i64", 2**63, OverflowError, None),
    ],
)
def test_strict_readers_refuse(reader, value, error, message):
    with pytest.raises(error) as info:
        probe(reader, value, "weight")
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("word, direction", [("outgoing", "Outgoing"), ("incoming", "Incoming"), ("both", "Both")])
def test_direction_words(word, direction):
    assert probe("direction", word) == direction


@pytest.mark.parametrize("word", ["Outgoing", " both", "both ", "", "out"])
def test_other_direction_words_are_refused(word):
    with pytest.raises(ValueError) as info:
        probe("direction", word)
    assert str(info.value) == f"Invalid direction '{word}'. Must be 'outgoing', 'incoming', or 'both'."
