"""The classes Python code builds itself: traversal cursors and property range bounds and cursors."""

import math

import pytest

from velvaroot import PropertyRangeBound, PropertyRangeCursor, TraversalCursor


class IndexOnly:
    def __index__(self):
        return 12


ANNOTATION = "Invalid range value type annotation '{}'. Must be 'int', 'uint', or 'float'."


def test_traversal_cursor_keeps_its_numbers():
    cursor = TraversalCursor(2, 10)
    assert (cursor.depth, cursor.last_node_id) == (2, 10)
    assert repr(cursor) == "TraversalCursor(depth=2, last_node_id=10)"
    top = TraversalCursor(2**32 - 1, 2**64 - 1)
    assert (top.depth, top.last_node_id) == (2**32 - 1, 2**64 - 1)
    # depth is read like any C integer: a bool passes as 0 or 1; ids take __index__.
    assert TraversalCursor(True, IndexOnly()).depth == 1
    assert TraversalCursor(0, IndexOnly()).last_node_id == 12
    # Every read builds a new object.
    assert cursor.last_node_id == cursor.last_node_id


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1, 1), OverflowError, "out of range integral type conversion attempted"),
        ((2**32, 1), OverflowError, "out of range integral type conversion attempted"),
        ((1, -5), OverflowError, None),
        ((1, 2**64), OverflowError, None),
        (("2", 1), TypeError, "argument 'depth': 'str' object cannot be interpreted as an integer"),
        ((1.5, 1), TypeError, "argument 'depth': 'float' object cannot be interpreted as an integer"),
        ((1, "x"), TypeError, "argument 'last_node_id': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_traversal_cursor_refusals(args, error, message):
    with pytest.raises(error) as info:
        TraversalCursor(*args)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "value, kwargs, attributes, text",
    [
        (5, {"domain": "int"}, (5, True, "int"), "PropertyRangeBound(value=5, inclusive=true, domain='int')"),
        (5, {"domain": "float"}, (5.0, True, "float"), "PropertyRangeBound(value=5.0, inclusive=true, domain='float')"),
        (
            1,
            {"inclusive": False, "domain": "uint"},
            (1, False, "uint"),
            "PropertyRangeBound(value=1, inclusive=false, domain='uint')",
        ),
        (
            2**64 - 1,
            {"domain": "uint"},
            (2**64 - 1, True, "uint"),
            "PropertyRangeBound(value=18446744073709551615, inclusive=true, domain='uint')",
        ),
        (
            1e16,
            {"domain": "float"},
            (1e16, True, "float"),
            "PropertyRangeBound(value=1e+16, inclusive=true, domain='float')",
        ),
        (-(2**63), {"domain": "int"}, (-(2**63), True, "int"), None),
    ],
)
def test_property_range_bound_values(value, kwargs, attributes, text):
    bound = PropertyRangeBound(value, **kwargs)
    assert (bound.value, bound.inclusive, bound.domain) == attributes
    assert type(bound.value) is type(attributes[0])
    if text is not None:
        assert repr(bound) == text


@pytest.mark.parametrize(
    "value, kwargs, error, message",
    [
        (5.5, {"domain": "int"}, TypeError, "'float' object cannot be interpreted as an integer"),
        ("5", {"domain": "int"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ("5", {"domain": "float"}, TypeError, "must be real number, not str"),
        (True, {"domain": "int"}, TypeError, "property range values must be numeric, not bool"),
        (False, {"domain": "float"}, TypeError, "property range values must be numeric, not bool"),
        (-1, {"domain": "uint"}, OverflowError, None),
        (2**63, {"domain": "int"}, OverflowError, None),
        (math.inf, {"domain": "float"}, ValueError, "property range float values must be finite"),
        (math.nan, {"domain": "float"}, ValueError, "property range float values must be finite"),
        (1, {"domain": "Int"}, ValueError, ANNOTATION.format("Int")),
        (1, {"domain": 3}, TypeError, "argument 'domain': 'int' object cannot be converted to 'str'"),
        (
            1,
            {"domain": "int", "inclusive": 1},
            TypeError,
            "argument 'inclusive': 'int' object cannot be converted to 'bool'",
        ),
        # Argument types are checked before the domain word, the domain word before the value.
        ("bad", {"domain": "nope"}, ValueError, ANNOTATION.format("nope")),
        (
            "bad",
            {"domain": "nope", "inclusive": None},
            TypeError,
            "argument 'inclusive': 'NoneType' object cannot be converted to 'bool'",
        ),
    ],
)
def test_property_range_bound_refusals(value, kwargs, error, message):
    with pytest.raises(error) as info:
        PropertyRangeBound(value, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_property_range_cursor():
    cursor = PropertyRangeCursor(2**64 - 1, 7, domain="uint")
    assert (cursor.value, cursor.node_id, cursor.domain) == (2**64 - 1, 7, "uint")
    assert repr(cursor) == "PropertyRangeCursor(value=18446744073709551615, node_id=7, domain='uint')"
    cursor = PropertyRangeCursor(2.5, 0, domain="float")
    assert repr(cursor) == "PropertyRangeCursor(value=2.5, node_id=0, domain='float')"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        # node_id is checked first, then the domain's type, then its word, then the value.
        (("x", -1), {"domain": 5}, OverflowError, None),
        (("x", "id"), {"domain": 5}, TypeError, "argument 'node_id': 'str' object cannot be interpreted as an integer"),
        (("x", 1), {"domain": 5}, TypeError, "argument 'domain': 'int' object cannot be converted to 'str'"),
        (("x", 1), {"domain": "text"}, ValueError, ANNOTATION.format("text")),
        ((True, 1), {"domain": "uint"}, TypeError, "property range values must be numeric, not bool"),
    ],
)
def test_property_range_cursor_refusals(args, kwargs, error, message):
    with pytest.raises(error) as info:
        PropertyRangeCursor(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
