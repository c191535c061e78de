"""StateTracker: dirtiness judged on the text form of values, the objects it keeps, and the
native benchmark."""

import collections
import decimal
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from support import (Calls, NonStrNameRaising, Raising, ReturnsInt, assert_no_growth,
                     message_of, run_python, unraisable_dropped)

kReplacement3 = "\ufffd" * 3


# ---- helpers ------------------------------------------------------------------------------


def assert_panic(error, message):
    """The module's internal-failure exception: a BaseException that is not an Exception."""
    assert type(error).__name__ == "PanicException"
    assert type(error).__module__ == "_kestrelite_rs"
    assert not isinstance(error, Exception)
    assert str(error) == message


def under_sanitizer():
    return "asan" in os.environ.get("LD_PRELOAD", "")


def state(tracker):
    """Everything a tracker reports, for before/after comparisons."""
    return (tracker.is_dirty(), tracker.dirty_fields(), tracker.get_dirty_changes(),
            tracker.get_current_dict())


class Weakable:
    """A plain object that can be weakly referenced, with a fixed text."""

    def __init__(self, text="w"):
        self.text = text

    def __str__(self):
        return self.text


class OtherRaising(Raising):
    pass


class Counting:
    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        return "counted"


class NameRaisesMeta(type):
    broken = False  # only while a test needs it: pytest's own reports read __name__ too

    @property
    def __name__(cls):
        if NameRaisesMeta.broken:
            raise AttributeError("no name here")
        return type.__dict__["__name__"].__get__(cls)


class NamelessRaising(Raising, metaclass=NameRaisesMeta):
    pass


class IdentityStr(str):
    """Distinct keys that share their text."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


class OwnStr(str):
    def __str__(self):
        return "not my characters"


# ---- a fresh tracker and the basic transitions ---------------------------------------------


def test_fresh_tracker_reports_nothing(mod):
    t = mod.StateTracker()
    assert state(t) == (False, [], {}, {})
    assert t.get_field("x") is None
    assert t.hydrate_snapshot() is None
    assert state(t) == (False, [], {}, {})


@pytest.mark.parametrize(
    "initial, assignments, dirty",
    [
        ({"a": 1}, [("a", 2)], {"a": 2}),
        ({"a": 1}, [("a", 2), ("a", 1)], {}),
        ({"a": 1}, [("a", 2), ("a", 3)], {"a": 3}),
        ({"a": 1}, [("a", "1")], {}),
        ({"a": 1}, [("a", 1.0)], {"a": 1.0}),
        ({"a": 1}, [("a", True)], {"a": True}),
        ({"a": 0}, [("a", False)], {"a": False}),
        ({"a": None}, [("a", "None")], {}),
        ({"a": "None"}, [("a", None)], {}),
        ({"a": b"x"}, [("a", "b'x'")], {}),
        ({"a": [1, 2]}, [("a", "[1, 2]")], {}),
        ({"a": 1.0}, [("a", decimal.Decimal("1.0"))], {}),
        ({"a": 0.0}, [("a", -0.0)], {"a": -0.0}),
        ({"a": "x"}, [("a", "X")], {"a": "X"}),
        ({"a": "x"}, [("a", OwnStr("x"))], {"a": "not my characters"}),
        ({}, [("new", 5)], {}),
        ({}, [("new", 5), ("new", 6)], {"new": 6}),
        ({"a": 1, "b": 2}, [("b", 3), ("c", 4)], {"b": 3}),
    ],
    ids=[
        "changed", "changed-back", "changed-twice", "int-to-same-text", "int-to-float",
        "int-to-true", "zero-to-false", "none-to-text", "text-to-none", "bytes-to-its-text",
        "list-to-its-text", "float-to-decimal-same-text", "signed-zero", "case-matters",
        "str-subclass-own-str", "new-field-starts-clean", "new-field-then-changed",
        "only-changed-field-reported",
    ],
)
def test_a_field_is_dirty_exactly_when_its_text_differs(mod, initial, assignments, dirty):
    t = mod.StateTracker()
    t.set_initial_state(initial)
    for name, value in assignments:
        assert t.set_field(name, value) is None
    changes = t.get_dirty_changes()
    assert {k: str(v) for k, v in changes.items()} == {k: str(v) for k, v in dirty.items()}
    assert t.dirty_fields() == list(dirty)
    assert t.is_dirty() is bool(dirty)
    last = {}
    for name, value in assignments:
        last[name] = value
    for name, value in last.items():
        assert t.get_field(name) is value


def test_new_field_appears_in_the_current_dict_while_clean(mod):
    t = mod.StateTracker()
    t.set_field("new", 5)
    assert t.is_dirty() is False
    assert t.get_current_dict() == {"new": 5}


def test_hydrate_makes_current_texts_the_baseline(mod):
    t = mod.StateTracker()
    t.set_initial_state({"a": 1, "b": 2})
    t.set_field("a", 10)
    assert t.hydrate_snapshot() is None
    assert state(t) == (False, [], {}, {"a": 10, "b": 2})
    t.set_field("a", 1)  # the value loaded before the snapshot is now a change
    assert t.get_dirty_changes() == {"a": 1}


def test_mutating_a_stored_list_in_place_is_no_change(mod):
    t = mod.StateTracker()
    value = [1, 2]
    t.set_initial_state({"a": value})
    value.append(3)
    assert t.is_dirty() is False
    assert t.get_field("a") is value
    t.set_field("a", value)  # set again: the new text differs from the snapshot
    assert t.dirty_fields() == ["a"]


def test_set_initial_state_replaces_every_field(mod):
    t = mod.StateTracker()
    t.set_initial_state({"a": 1, "b": 2})
    t.set_field("a", 5)
    t.set_field("c", 6)
    assert t.set_initial_state({"b": 3, "d": 4}) is None
    assert state(t) == (False, [], {}, {"b": 3, "d": 4})
    assert t.get_field("a") is None
    t.set_initial_state({})
    assert state(t) == (False, [], {}, {})


def fresh(name):
    """An equal str that is another object."""
    return "".join(list(name))


@pytest.mark.parametrize(
    "new",
    [
        {"alpha": 10, "beta": 20, "gamma": 30},
        {fresh("alpha"): 10, fresh("beta"): 20, fresh("gamma"): 30},
        {"alpha": 10, "beta": 20},
        {"alpha": 10, "beta": 20, "gamma": 30, "delta": 40},
        {"alpha": 10, "omega": 20, "gamma": 30},
        {"gamma": 10, "beta": 20, "alpha": 30},
        {OwnStr("alpha"): 10, "beta": 2, IdentityStr("gamma"): 3},
        {"alpha": 1, "beta": 5, "gamma": 3, "z": 6},
    ],
    ids=["same", "equal-objects", "shorter", "longer", "other-name", "reordered", "subclasses",
         "old-values"],
)
def test_a_row_loaded_over_another_holds_exactly_the_new_row(mod, new):
    t = mod.StateTracker()
    t.set_initial_state({"alpha": 1, "beta": 2, "gamma": 3})
    t.set_field("beta", 5)
    t.set_field("z", 6)
    t.set_initial_state(new)
    assert state(t) == (False, [], {}, {str.__str__(k): v for k, v in new.items()})
    listed = [*t.dirty_fields(), *t.get_current_dict()]
    assert all(type(name) is str for name in listed)
    for name in new:
        t.set_field(name, -1)
    assert t.dirty_fields() == [str.__str__(name) for name in new]
    assert all(type(name) is str for name in [*t.dirty_fields(), *t.get_dirty_changes()])


def test_the_old_row_is_released_before_the_new_one_is_read(mod):
    t = mod.StateTracker()
    data = {"alpha": 1, "beta": 2}

    class Old:
        def __del__(self):
            data["late"] = 3  # a finaliser changing the row about to be read

    t.set_initial_state({"alpha": Old(), "gone": Old()})
    t.set_initial_state(data)
    assert t.get_current_dict() == {"alpha": 1, "beta": 2, "late": 3}


def test_a_long_row_reloaded_in_part_finds_every_field(mod):
    t = mod.StateTracker()
    t.set_initial_state({f"f{i}": i for i in range(20)})
    new = {**{f"f{i}": -i for i in range(12)}, "other": 0, "f15": 15}
    t.set_initial_state(new)
    assert t.get_current_dict() == new
    assert all(t.get_field(name) == value for name, value in new.items())
    assert t.get_field("f19") is None
    t.set_field("f19", 1)
    t.set_field("f3", 0)
    assert t.dirty_fields() == ["f3"]
    assert list(t.get_current_dict()) == [*new, "f19"]


@pytest.mark.parametrize("first, second", [
    ("a" * 20, "b" * 18), ("a" * 20, "c" * 20), ("\u00e9" * 10, "x" * 16),
    ("y" * 16, "short"), ("short", "z" * 15), ("z" * 15, "w" * 16),
])
def test_a_reload_over_the_same_names_keeps_each_text_exact(mod, first, second):
    # The second load rewrites each text where the first one left it, across the 15 bytes a
    # text keeps inline and into the room a longer text had.
    t = mod.StateTracker()
    row = {"k": first, "n" * 16: first, "\u00e9" * 8: first}
    t.set_initial_state(row)
    t.set_field("k", first + "!")
    t.set_initial_state(dict.fromkeys(row, second))
    for name in row:
        t.set_field(name, second)
    assert not t.is_dirty()
    for name in row:
        t.set_field(name, second[:-1])
    assert t.dirty_fields() == list(row)


def test_a_reload_failing_mid_row_keeps_the_fields_before_the_failure(mod):
    t = mod.StateTracker()
    t.set_initial_state({"alpha": 1, "beta": 2, "gamma": 3})
    with pytest.raises(TypeError):
        t.set_initial_state({"alpha": 10, 2: "x", "gamma": 30})
    assert state(t) == (False, [], {}, {"alpha": 10})
    t.set_field("gamma", 3)
    assert list(t.get_current_dict()) == ["alpha", "gamma"]


def test_fields_are_matched_by_exact_name(mod):
    t = mod.StateTracker()
    t.set_initial_state({"name": 1, "caf\u00e9": 2})
    t.set_field("Name", 9)
    t.set_field("cafe\u0301", 9)  # the same word, decomposed: other bytes, another field
    assert t.is_dirty() is False
    assert list(t.get_current_dict()) == ["name", "caf\u00e9", "Name", "cafe\u0301"]


# ---- listing order --------------------------------------------------------------------------


def test_listings_follow_first_storing_order(mod):
    t = mod.StateTracker()
    t.set_initial_state({"m": 0, "c": 0, "x": 0, "a": 0})
    t.set_field("z", 0)
    t.set_field("b", 0)
    for name in ["b", "a", "z", "m", "x", "c"]:  # changed in another order
        t.set_field(name, 1)
    order = ["m", "c", "x", "a", "z", "b"]
    assert t.dirty_fields() == order
    assert list(t.get_dirty_changes()) == order
    assert list(t.get_current_dict()) == order


def test_the_three_listings_agree_on_a_large_tracker(mod):
    t = mod.StateTracker()
    names = [f"f{(i * 7919) % 1000}" for i in range(1000)]
    t.set_initial_state({n: 0 for n in names})
    for i, n in enumerate(names):
        if i % 3:
            t.set_field(n, i)
    dirty = t.dirty_fields()
    assert dirty == list(t.get_dirty_changes())
    assert dirty == [n for n in t.get_current_dict() if n in set(dirty)]
    assert list(t.get_current_dict()) == names


kListingScript = """
    import _kestrelite_rs
    t = _kestrelite_rs.StateTracker()
    t.set_initial_state({f"f{(i * 7919) % 500}": i for i in range(500)})
    for i in range(0, 500, 3):
        t.set_field(f"f{i}", -i)
    t.set_field("new", 0)
    print(t.dirty_fields(), list(t.get_current_dict()))
"""


def test_listings_are_the_same_in_processes_with_their_own_seeds(mod):
    # The interpreter's hashing is held fixed: the two processes differ only in the seed each
    # draws for the module's tables.
    runs = [run_python(mod, kListingScript, PYTHONHASHSEED="0") for _ in range(2)]
    assert runs[0] == runs[1]
    names = [f"f{(i * 7919) % 500}" for i in range(500)]
    dirty = [n for n in names if int(n[1:]) % 3 == 0 and n != "f0"]  # -0 is 0: unchanged
    assert runs[0] == f"{dirty} {names + ['new']}\n"


# ---- text form ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, same_text",
    [
        ("\ud800", kReplacement3),
        ("a\udcffb", "a" + kReplacement3 + "b"),
        ("\ud83d\ude00", kReplacement3 * 2),  # a surrogate pair in a str is two lone ones
        (Calls(lambda: None, "x\udfffy"), "x" + kReplacement3 + "y"),
    ],
    ids=["lone-high", "lone-low-inside", "pair-as-two", "from-str-method"],
)
def test_lone_surrogates_become_three_replacement_characters(mod, value, same_text):
    t = mod.StateTracker()
    t.set_initial_state({"f": value})
    t.set_field("f", same_text)
    assert t.is_dirty() is False
    t.set_field("f", "\ufffd")
    assert t.is_dirty() is True


@pytest.mark.parametrize("make", [Raising, lambda: Raising(KeyError("k"))],
                         ids=["value-error", "key-error"])
def test_a_raising_str_goes_to_the_hook_and_gives_the_unprintable_text(mod, unraisable, make):
    t = mod.StateTracker()
    value = make()
    with unraisable() as seen:
        assert t.set_field("f", value) is None
    assert seen == [(type(value.error), value.error, value)]
    assert t.get_field("f") is value
    t.set_field("f", "<unprintable Raising object>")
    assert t.is_dirty() is False


def test_ints_past_the_int_to_str_limit_compare_by_their_exact_digits(mod):
    big = 10**5000  # more digits than the interpreter's default limit of 4300
    t = mod.StateTracker()
    t.set_initial_state({"changed": big, "same": big})
    t.set_field("changed", big + 1)
    t.set_field("same", 10**5000)
    assert t.dirty_fields() == ["changed"]


def test_two_unprintable_values_of_one_type_count_unchanged(mod, unraisable):
    t = mod.StateTracker()
    first, second, other = Raising(), Raising(), OtherRaising()
    with unraisable() as seen:
        t.set_initial_state({"f": first})
        t.set_field("f", second)
        assert t.is_dirty() is False
        t.set_field("f", other)
        assert t.dirty_fields() == ["f"]
    assert [obj for _, _, obj in seen] == [first, second, other]


def test_a_str_returning_no_str_counts_as_raising(mod, unraisable):
    t = mod.StateTracker()
    value = ReturnsInt()
    with unraisable() as seen:
        t.set_initial_state({"f": value})
    assert len(seen) == 1
    exc_type, exc_value, obj = seen[0]
    assert exc_type is TypeError
    # The interpreter's own text, whose wording changed in 3.15.
    assert str(exc_value) == message_of(lambda: str(value))
    assert obj is value
    t.set_field("f", "<unprintable ReturnsInt object>")
    assert t.is_dirty() is False


@pytest.mark.parametrize("cls", [NamelessRaising, NonStrNameRaising],
                         ids=["name-raises", "name-not-str"])
def test_a_type_without_readable_name_gives_the_bare_unprintable_text(mod, unraisable, cls):
    t = mod.StateTracker()
    value = cls()
    NameRaisesMeta.broken = True
    try:
        with unraisable() as seen:
            t.set_initial_state({"f": value})
            # No error is left pending by the failed name lookup.
            held = t.get_field("f")
    finally:
        NameRaisesMeta.broken = False
    assert held is value
    assert [obj for _, _, obj in seen] == [value]
    t.set_field("f", "<unprintable object>")
    assert t.is_dirty() is False


def test_a_panic_raised_inside_str_goes_to_the_hook(mod, unraisable):
    t = mod.StateTracker()
    value = Calls(lambda: mod.StateTracker.benchmark_pure_rust(2**63))
    with unraisable() as seen:
        t.set_field("f", value)
    assert len(seen) == 1
    assert_panic(seen[0][1], "capacity overflow")
    assert seen[0][2] is value
    t.set_field("f", "<unprintable Calls object>")
    assert t.is_dirty() is False


# ---- re-entrant use -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outer",
    ["set_field", "set_initial_state"],
)
@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda t: t.set_field("other", 1), "Already borrowed"),
        (lambda t: t.set_initial_state({}), "Already borrowed"),
        (lambda t: t.hydrate_snapshot(), "Already borrowed"),
        (lambda t: t.get_field("f"), "Already mutably borrowed"),
        (lambda t: t.is_dirty(), "Already mutably borrowed"),
        (lambda t: t.dirty_fields(), "Already mutably borrowed"),
        (lambda t: t.get_dirty_changes(), "Already mutably borrowed"),
        (lambda t: t.get_current_dict(), "Already mutably borrowed"),
    ],
    ids=["set_field", "set_initial_state", "hydrate_snapshot", "get_field", "is_dirty",
         "dirty_fields", "get_dirty_changes", "get_current_dict"],
)
def test_str_calling_back_into_the_tracker_is_refused(mod, unraisable, outer, inner, message):
    t = mod.StateTracker()
    value = Calls(lambda: inner(t))
    with unraisable() as seen:
        if outer == "set_field":
            t.set_field("f", value)
        else:
            t.set_initial_state({"f": value})
    assert len(seen) == 1
    exc_type, exc_value, obj = seen[0]
    assert (exc_type, str(exc_value), obj) == (RuntimeError, message, value)
    assert t.get_current_dict() == {"f": value}
    t.set_field("f", "<unprintable Calls object>")
    assert t.is_dirty() is False


def test_a_finaliser_run_by_replacement_meets_the_exclusive_hold(mod):
    t = mod.StateTracker()
    outcomes = []

    class Finalised:
        def __del__(self):
            try:
                t.get_field("a")
            except RuntimeError as error:
                outcomes.append(str(error))

    t.set_field("a", Finalised())
    t.set_field("a", 2)
    assert outcomes == ["Already mutably borrowed"]
    t.set_initial_state({"a": Finalised()})
    t.set_initial_state({})
    assert outcomes == ["Already mutably borrowed"] * 2
    assert t.get_current_dict() == {}


# ---- set_initial_state: what it accepts and how it fails ------------------------------------


class LyingDict(dict):
    def items(self):
        raise AssertionError("items() must not be used")

    def keys(self):
        raise AssertionError("keys() must not be used")

    def __iter__(self):
        raise AssertionError("__iter__ must not be used")

    def __getitem__(self, key):
        raise AssertionError("__getitem__ must not be used")

    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "make",
    [
        lambda: LyingDict(a=1, b=2),
        lambda: collections.OrderedDict([("a", 1), ("b", 2)]),
        lambda: collections.defaultdict(lambda: pytest.fail("factory called"), a=1, b=2),
    ],
    ids=["overridden-iteration", "ordered", "default-factory"],
)
def test_dict_subclasses_are_read_from_their_own_storage(mod, make):
    t = mod.StateTracker()
    t.set_initial_state(make())
    assert t.get_current_dict() == {"a": 1, "b": 2}
    assert t.is_dirty() is False


@pytest.mark.parametrize(
    "data, message",
    [
        ([("a", 1)], "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        ((("a", 1),), "argument 'data': 'tuple' object cannot be converted to 'PyDict'"),
        (None, "argument 'data': 'NoneType' object cannot be converted to 'PyDict'"),
        ("a", "argument 'data': 'str' object cannot be converted to 'PyDict'"),
        (collections.ChainMap({"a": 1}),
         "argument 'data': 'ChainMap' object cannot be converted to 'PyDict'"),
        (type("Mapping", (), {"keys": lambda s: [], "__getitem__": lambda s, k: 0})(),
         "argument 'data': 'Mapping' object cannot be converted to 'PyDict'"),
    ],
    ids=["list", "tuple", "none", "str", "chain-map", "mapping-like"],
)
def test_set_initial_state_refuses_a_non_dict_and_keeps_the_fields(mod, data, message):
    t = mod.StateTracker()
    t.set_initial_state({"a": 1})
    t.set_field("a", 2)
    before = state(t)
    with pytest.raises(TypeError) as excinfo:
        t.set_initial_state(data)
    assert str(excinfo.value) == message
    assert state(t) == before


@pytest.mark.parametrize(
    "key, error_type",
    [(2, TypeError), (b"k", TypeError), (("t",), TypeError), ("\ud800", UnicodeEncodeError)],
    ids=["int", "bytes", "tuple", "lone-surrogate"],
)
def test_a_bad_key_fails_unprefixed_after_the_earlier_entries(mod, key, error_type):
    t = mod.StateTracker()
    t.set_initial_state({"old": 1})
    if error_type is TypeError:
        expected = f"'{type(key).__qualname__}' object cannot be converted to 'PyString'"
    else:
        with pytest.raises(UnicodeEncodeError) as reference:
            key.encode("utf-8")
        expected = str(reference.value)
    with pytest.raises(error_type) as excinfo:
        t.set_initial_state({"a": 1, key: "b", "c": 3})
    assert type(excinfo.value) is error_type
    assert str(excinfo.value) == expected
    assert state(t) == (False, [], {}, {"a": 1})


def test_keys_of_one_text_share_a_field_in_its_first_place(mod):
    t = mod.StateTracker()
    first, second = IdentityStr("a"), IdentityStr("a")
    old, new = Weakable("1"), Weakable("2")
    dead = weakref.ref(old)
    data = {first: old, "b": 0, second: new}
    assert len(data) == 3
    t.set_initial_state(data)
    del old
    data.clear()
    assert list(t.get_current_dict()) == ["a", "b"]
    assert t.get_field("a") is new
    assert dead() is None
    t.set_field("a", "2")
    assert t.is_dirty() is False


def test_a_dict_growing_during_the_walk_is_a_panic(mod):
    t = mod.StateTracker()
    data = {"a": 1, "b": None, "c": 3}
    data["b"] = Calls(lambda: data.__setitem__("x", 0))
    with pytest.raises(BaseException) as excinfo:
        t.set_initial_state(data)
    assert_panic(excinfo.value, "dictionary changed size during iteration")
    assert t.get_current_dict() == {"a": 1, "b": data["b"]}
    t.set_field("after", 1)  # the exclusive hold was released
    assert t.get_field("after") == 1


def test_a_dict_shrinking_during_the_walk_is_a_panic(mod):
    t = mod.StateTracker()
    data = {"a": None, "b": 2, "c": 3}
    data["a"] = Calls(lambda: data.pop("c"))
    with pytest.raises(BaseException) as excinfo:
        t.set_initial_state(data)
    assert_panic(excinfo.value, "dictionary changed size during iteration")
    assert list(t.get_current_dict()) == ["a"]


def test_a_dict_changing_keys_at_equal_size_is_a_panic(mod):
    t = mod.StateTracker()
    data = {"a": 1, "b": None, "c": 3}

    def swap():
        del data["a"]
        data["z"] = 0

    data["b"] = Calls(swap)
    with pytest.raises(BaseException) as excinfo:
        t.set_initial_state(data)
    assert_panic(excinfo.value, "dictionary keys changed during iteration")
    # The walk saw the four entries before it noticed.
    assert t.get_current_dict() == {"a": 1, "b": data["b"], "c": 3, "z": 0}


# ---- arguments ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error_type, message",
    [
        (lambda t, v: t.set_field(1, v), TypeError,
         "argument 'field': 'int' object cannot be converted to 'PyString'"),
        (lambda t, v: t.set_field(None, v), TypeError,
         "argument 'field': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda t, v: t.set_field(b"a", v), TypeError,
         "argument 'field': 'bytes' object cannot be converted to 'PyString'"),
        (lambda t, v: t.set_field("\udc80", v), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
        (lambda t, v: t.set_field("a"), TypeError,
         "StateTracker.set_field() missing 1 required positional argument: 'value'"),
        (lambda t, v: t.set_field("a", v, 3), TypeError,
         "StateTracker.set_field() takes 2 positional arguments but 3 were given"),
        (lambda t, v: t.set_field("a", v, field="b"), TypeError,
         "StateTracker.set_field() got multiple values for argument 'field'"),
    ],
    ids=["int", "none", "bytes", "lone-surrogate", "missing-value", "too-many",
         "given-twice"],
)
def test_set_field_refuses_bad_arguments_before_reading_the_value(mod, call, error_type,
                                                                  message):
    t = mod.StateTracker()
    t.set_initial_state({"a": 1})
    value = Counting()
    with pytest.raises(error_type) as excinfo:
        call(t, value)
    assert type(excinfo.value) is error_type
    assert str(excinfo.value) == message
    assert value.calls == 0
    assert state(t) == (False, [], {}, {"a": 1})


@pytest.mark.parametrize(
    "field, message",
    [(1, "argument 'field': 'int' object cannot be converted to 'PyString'"),
     (["a"], "argument 'field': 'list' object cannot be converted to 'PyString'")],
)
def test_get_field_refuses_a_non_str_name(mod, field, message):
    t = mod.StateTracker()
    with pytest.raises(TypeError) as excinfo:
        t.get_field(field)
    assert str(excinfo.value) == message


def test_parameters_may_be_given_by_keyword(mod):
    t = mod.StateTracker()
    t.set_initial_state(data={"a": 1})
    t.set_field(value=2, field="a")
    assert t.get_field(field="a") == 2
    assert t.dirty_fields() == ["a"]


@pytest.mark.parametrize(
    "method, signature",
    [("set_initial_state", "($self, data)"), ("set_field", "($self, field, value)"),
     ("get_field", "($self, field)"), ("is_dirty", "($self)"), ("dirty_fields", "($self)"),
     ("get_dirty_changes", "($self)"), ("hydrate_snapshot", "($self)"),
     ("get_current_dict", "($self)"), ("benchmark_pure_rust", "(count)")],
)
def test_methods_carry_their_text_signature(mod, method, signature):
    assert getattr(mod.StateTracker, method).__text_signature__ == signature


@pytest.mark.parametrize("method", ["is_dirty", "dirty_fields", "get_dirty_changes",
                                    "hydrate_snapshot", "get_current_dict"])
def test_methods_without_parameters_refuse_arguments(mod, method):
    with pytest.raises(TypeError) as excinfo:
        getattr(mod.StateTracker(), method)(1)
    assert str(excinfo.value) == f"StateTracker.{method}() takes no arguments (1 given)"


# ---- identity and references ----------------------------------------------------------------


def test_the_stored_object_itself_is_handed_out(mod):
    t = mod.StateTracker()
    loaded, changed, unhashable = object(), object(), [1]
    t.set_initial_state({"a": loaded, "b": unhashable})
    assert t.get_field("a") is loaded
    assert t.get_field("b") is unhashable
    assert t.get_current_dict()["b"] is unhashable
    t.set_field("a", changed)
    assert t.get_field("a") is changed
    assert t.get_dirty_changes()["a"] is changed
    assert t.get_current_dict()["a"] is changed


def test_a_stored_none_reads_like_an_absent_field(mod):
    t = mod.StateTracker()
    t.set_field("a", None)
    assert t.get_field("a") is None
    assert t.get_field("missing") is None
    assert t.get_current_dict() == {"a": None}


def test_the_tracker_holds_one_reference_per_field(mod):
    t = mod.StateTracker()
    value = Weakable()
    alone = sys.getrefcount(value)
    t.set_field("a", value)
    held = sys.getrefcount(value)
    assert held == alone + 1
    for _ in range(100):
        t.get_field("a")
        t.get_current_dict()
        t.hydrate_snapshot()
    after_reads = sys.getrefcount(value)
    assert after_reads == held
    t.set_field("a", value)  # the same object again: still one reference
    again = sys.getrefcount(value)
    assert again == held


@pytest.mark.parametrize(
    "release",
    [
        lambda t: t.set_field("a", 2),
        lambda t: t.set_initial_state({}),
        lambda t: t.set_initial_state({"a": 1}),
    ],
    ids=["replaced", "cleared", "reloaded"],
)
def test_a_value_is_released_when_it_leaves_the_tracker(mod, release):
    t = mod.StateTracker()
    value = Weakable()
    ref = weakref.ref(value)
    t.set_initial_state({"a": value, "b": 0})
    del value
    gc.collect()
    assert ref() is not None
    release(t)
    assert ref() is None


def test_every_value_is_released_when_the_tracker_dies(mod):
    t = mod.StateTracker()
    values = [Weakable() for _ in range(20)]
    refs = [weakref.ref(v) for v in values]
    t.set_initial_state({f"f{i}": v for i, v in enumerate(values[:10])})
    for i, v in enumerate(values[10:]):
        t.set_field(f"g{i}", v)
    del values, v
    assert all(r() is not None for r in refs)
    del t
    assert [r() for r in refs] == [None] * 20


def test_the_snapshot_object_is_not_kept(mod):
    t = mod.StateTracker()
    loaded = Weakable("1")
    ref = weakref.ref(loaded)
    t.set_initial_state({"a": loaded})
    del loaded
    t.set_field("a", 1)
    assert ref() is None
    assert t.is_dirty() is False  # the loaded text survives the object


@pytest.mark.parametrize(
    "action",
    [
        lambda m, t: t.set_initial_state({"a": object(), "b": [1], "c": "x"}),
        lambda m, t: t.set_field("a", object()),
        # The reads hand out a fresh object each time, so a reference they leak keeps it alive.
        lambda m, t: (t.set_field("b", [0]), t.get_field("b")),
        lambda m, t: (t.set_field("b", [0]), t.dirty_fields(), t.get_dirty_changes(),
                      t.get_current_dict()),
        lambda m, t: t.hydrate_snapshot(),
        lambda m, t: t.set_field("r", Raising()),
        lambda m, t: t.set_field("s", "\udc80"),
        lambda m, t: pytest.raises(TypeError, t.set_initial_state, {"a": 1, 2: 3}),
        lambda m, t: pytest.raises(TypeError, t.set_field, 1, 2),
        lambda m, t: m.StateTracker().set_initial_state({"a": 1, "b": [2], "c": "x" * 40}),
        lambda m, t: m.StateTracker.benchmark_pure_rust(3),
    ],
    ids=["load", "replace", "read", "list", "hydrate", "unprintable", "surrogate",
         "bad-key", "bad-field", "tracker-life", "benchmark"],
)
def test_repeated_calls_do_not_grow_memory(mod, action):
    t = mod.StateTracker()
    t.set_initial_state({"a": 1, "b": 2})
    t.set_field("b", 3)
    with unraisable_dropped():
        assert_no_growth(lambda: action(mod, t))


# ---- against a model ------------------------------------------------------------------------


class ModelTracker:
    """The tracker's rules in plain Python: texts are str(), fields keep first-storing order."""

    def __init__(self):
        self.fields = {}

    def set_initial_state(self, data):
        self.fields = {k: [str(v), str(v), v] for k, v in data.items()}

    def set_field(self, name, value):
        if name in self.fields:
            self.fields[name][1:] = [str(value), value]
        else:
            self.fields[name] = [str(value), str(value), value]

    def hydrate_snapshot(self):
        for entry in self.fields.values():
            entry[0] = entry[1]


# Texts and names of 13 to 18 characters (up to 36 bytes) cross the 15 bytes a text keeps
# inline, with shared prefixes so that equal and nearly equal texts meet on both sides of it.
names = st.one_of(st.text(alphabet="abcd\u00e9", min_size=1, max_size=2),
                  st.sampled_from(["n" * 15, "n" * 16, "n" * 15 + "\u00e9"]))
values = st.one_of(
    st.integers(), st.booleans(), st.none(), st.floats(), st.text(max_size=3),
    st.text(alphabet="x\u00e9", min_size=13, max_size=18),
    st.sampled_from(["x" * 15, "x" * 16, "x" * 15 + "y", "x" * 14 + "\u00e9"]),
    st.lists(st.integers(0, 3), max_size=2), st.sampled_from(["1", "True", "None", "1.0"]),
)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("load"), st.dictionaries(names, values, max_size=5)),
        st.tuples(st.just("set"), names, values),
        st.tuples(st.just("hydrate")),
    ),
    max_size=25,
)


@given(operations)
def test_the_tracker_answers_like_the_model(mod, ops):
    t, model = mod.StateTracker(), ModelTracker()
    for op in ops:
        if op[0] == "load":
            t.set_initial_state(op[1])
            model.set_initial_state(op[1])
        elif op[0] == "set":
            t.set_field(op[1], op[2])
            model.set_field(op[1], op[2])
        else:
            t.hydrate_snapshot()
            model.hydrate_snapshot()
        dirty = [k for k, (snap, cur, _) in model.fields.items() if snap != cur]
        assert t.dirty_fields() == dirty
        assert t.is_dirty() is bool(dirty)
        changes = t.get_dirty_changes()
        assert list(changes) == dirty
        assert all(changes[k] is model.fields[k][2] for k in dirty)
        current = t.get_current_dict()
        assert list(current) == list(model.fields)
        assert all(current[k] is e[2] for k, e in model.fields.items())


# ---- the native benchmark -------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.StateTracker.benchmark_pure_rust(0),
        lambda m: m.StateTracker.benchmark_pure_rust(1),
        lambda m: m.StateTracker.benchmark_pure_rust(10),
        lambda m: m.StateTracker().benchmark_pure_rust(10),
        lambda m: m.StateTracker.benchmark_pure_rust(count=10),
        lambda m: m.StateTracker.benchmark_pure_rust(True),
        lambda m: m.StateTracker.benchmark_pure_rust(Index(3)),
    ],
    ids=["zero", "one", "ten", "on-an-instance", "by-keyword", "bool", "index"],
)
def test_benchmark_returns_elapsed_seconds(mod, call):
    seconds = call(mod)
    assert type(seconds) is float
    assert 0.0 <= seconds < 60.0


def test_benchmark_time_grows_with_the_count(mod):
    empty = min(mod.StateTracker.benchmark_pure_rust(0) for _ in range(5))
    busy = mod.StateTracker.benchmark_pure_rust(100_000)
    assert busy > empty
    assert busy > 1e-4  # 100 000 trackers of four fields cannot be built in 0.1 ms


def test_benchmark_leaves_trackers_alone(mod):
    t = mod.StateTracker()
    t.set_initial_state({"id": 0, "age": 25})
    t.set_field("age", 26)
    before = state(t)
    t.benchmark_pure_rust(50)
    assert state(t) == before


@pytest.mark.parametrize(
    "count, error_type, message",
    [
        (1.5, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
        ("x", TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
        (None, TypeError,
         "argument 'count': 'NoneType' object cannot be interpreted as an integer"),
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (Index(-5), OverflowError, "can't convert negative int to unsigned"),
        (2**64, OverflowError, "int too big to convert"),
    ],
    ids=["float", "str", "none", "negative", "negative-index", "too-big"],
)
def test_benchmark_refuses_a_bad_count(mod, count, error_type, message):
    with pytest.raises(error_type) as excinfo:
        mod.StateTracker.benchmark_pure_rust(count)
    assert type(excinfo.value) is error_type
    assert str(excinfo.value) == message


@pytest.mark.parametrize("count", [2**63, 2**64 - 1, 2**62])
def test_benchmark_count_beyond_any_list_size_is_a_capacity_panic(mod, count):
    with pytest.raises(BaseException) as excinfo:
        mod.StateTracker.benchmark_pure_rust(count)
    assert_panic(excinfo.value, "capacity overflow")


def test_benchmark_argument_errors_of_matching(mod):
    with pytest.raises(TypeError) as excinfo:
        mod.StateTracker.benchmark_pure_rust()
    assert str(excinfo.value) == (
        "StateTracker.benchmark_pure_rust() missing 1 required positional argument: 'count'")
    with pytest.raises(TypeError) as excinfo:
        mod.StateTracker.benchmark_pure_rust(1, 2)
    assert str(excinfo.value) == (
        "StateTracker.benchmark_pure_rust() takes 1 positional arguments but 2 were given")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime needs far more address space")
@pytest.mark.parametrize("count", [10**9, 10**7], ids=["list-too-big", "trackers-too-many"])
def test_benchmark_out_of_memory_is_a_memory_error(mod, count):
    script = textwrap.dedent(f"""
        import resource
        limit = 2 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        import _kestrelite_rs
        try:
            _kestrelite_rs.StateTracker.benchmark_pure_rust({count})
        except MemoryError as error:
            print("MemoryError", repr(str(error)))
        else:
            print("no error")
        # Everything built before the failure was freed: a small run still works.
        print(type(_kestrelite_rs.StateTracker.benchmark_pure_rust(1000)).__name__)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(mod.__file__))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "MemoryError ''\nfloat\n", "")
