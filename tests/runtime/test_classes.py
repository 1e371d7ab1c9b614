"""Classes built from C++: ABCs, exception classes, dataclasses, string enums."""
import dataclasses
import enum
import functools
import inspect

import pytest


@pytest.fixture
def square(rtt):
    class Square(rtt.Shape):
        def area(self):
            return 4

        async def render(self):
            return "square"

    return Square


def test_abstract_base_refuses_incomplete_subclasses(rtt):
    with pytest.raises(TypeError, match="abstract methods 'area', 'render'"):
        rtt.Shape()

    class OnlyArea(rtt.Shape):
        def area(self):
            return 1

    with pytest.raises(TypeError, match="render"):
        OnlyArea()


def test_python_subclass_drives_cpp_methods(rtt, run, square):
    shape = square()
    assert run(shape.describe()) == "4 square"
    assert shape.kind == "Square"
    assert square.unit() == 1 and shape.unit() == 1
    assert isinstance(square.create(), square)


def test_coroutine_methods_are_coroutine_functions(rtt, square):
    assert inspect.iscoroutinefunction(rtt.Shape.describe)
    assert inspect.iscoroutinefunction(square().describe)
    assert inspect.iscoroutinefunction(rtt.Shape.render)
    assert not inspect.iscoroutinefunction(rtt.Shape.area)

    # Decorators that wrap functions keep working on them.
    @functools.wraps(rtt.Shape.describe)
    async def wrapper(*args):
        return await rtt.Shape.describe(*args)

    assert wrapper.__name__ == "describe" and wrapper.__wrapped__ is rtt.Shape.describe
    assert rtt.Shape.describe.__qualname__ == "Shape.describe"


def test_exception_classes_with_several_bases_and_class_keywords(rtt):
    err = rtt.MissingThingError("no such thing")
    assert isinstance(err, rtt.BaseTestError) and isinstance(err, KeyError)
    assert str(err) == "no such thing"  # not KeyError's quoted form
    assert err.code == "TEST-MISSING" and rtt.BaseTestError.code is None
    assert (rtt.MissingThingError.abstract, rtt.AbstractThingError.abstract) == (False, True)
    with pytest.raises(KeyError):
        raise err

    class Sub(rtt.MissingThingError, abstract=True):
        pass

    assert Sub.abstract is True and Sub.code == "TEST-MISSING"


def test_dataclass_semantics(rtt):
    a, b = rtt.Point(1), rtt.Point(1)
    a.tags.append("x")
    assert b.tags == []  # a fresh default per instance
    assert repr(rtt.Point(1, 2, [], "hidden")) == "Point(x=1, y=2, tags=[])"
    assert rtt.Point(1, secret="s1") == rtt.Point(1, secret="s2")  # left out of comparisons
    assert dataclasses.asdict(rtt.Point(1, 2)) == {"x": 1, "y": 2, "tags": [], "secret": None}
    assert dataclasses.replace(rtt.Point(1), y=5).y == 5
    assert rtt.Point(3, 4).norm() == 7
    assert rtt.Point.__module__ == "tolva_testing.runtime"

    frozen = rtt.FrozenPoint(1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        frozen.x = 2
    assert hash(frozen) == hash(rtt.FrozenPoint(1))


def test_string_enums(rtt):
    assert issubclass(rtt.Color, enum.StrEnum)
    assert rtt.Color.RED == "RED" and rtt.Color("GREEN") is rtt.Color.GREEN
    assert rtt.Disposition("snapshot") is rtt.Disposition.SNAPSHOT
    with pytest.raises(ValueError):
        rtt.Disposition("keep")


def test_cpp_functions_have_signatures(rtt, square):
    """inspect.signature works on C++ functions and methods, bound or not."""
    assert str(inspect.signature(rtt.Shape.describe)) == "(arg0)"
    assert str(inspect.signature(square().describe)) == "()"
    params = inspect.signature(rtt.add_one).parameters
    assert list(params) == ["arg0"]


# ---- functions declared by their Python signature -------------------------------------------------


def py_every_kind(a, b=2, /, c="x", *args, d, e=None, **kwargs):
    return (a, b, c, args, d, e, kwargs)


def _outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except TypeError as error:
        # The function's own name leads Python's message; compare what follows it.
        return ("TypeError", str(error).split("() ", 1)[1])


@pytest.mark.parametrize(("args", "kwargs"), [
    ((1,), {"d": 4}),
    ((1, 2, 3, 4, 5), {"d": 6, "z": 7}),
    ((1,), {"c": "y", "d": 4, "e": 5}),
    ((), {"d": 4}),                       # missing a positional-only argument
    ((1,), {}),                           # missing the keyword-only one
    ((1, 2), {"c": 3, "d": 4}),
    ((1, 2, 3), {"c": 3, "d": 4}),        # c twice
    ((1,), {"a": 1, "d": 4}),             # a positional-only name as a keyword goes to **kwargs
    ((None, None, None), {"d": None}),    # None is accepted everywhere
])
def test_binding_follows_python(rtt, args, kwargs):
    assert _outcome(rtt.every_kind, args, kwargs) == _outcome(py_every_kind, args, kwargs)


def py_plain(x, y=1.5, flag=True, label="it's", none=None):
    return (x, y, flag, label, none)


@pytest.mark.parametrize(("args", "kwargs"), [
    ((0,), {}),
    ((0, 1, 2, 3, 4, 5), {}),             # too many positional arguments
    ((), {}),                             # missing x
    ((), {"y": 2}),
    ((0,), {"colour": "red"}),            # unexpected keyword
    ((), {"x": 0, "label": "l"}),
])
def test_literal_defaults_and_errors_follow_python(rtt, args, kwargs):
    assert _outcome(rtt.plain, args, kwargs) == _outcome(py_plain, args, kwargs)


def test_signature_doc_and_defaults_seen_by_inspect(rtt):
    assert str(inspect.signature(rtt.plain)) == str(inspect.signature(py_plain))
    assert str(inspect.signature(rtt.every_kind)) == str(inspect.signature(py_every_kind))
    assert rtt.plain.__doc__ == "Five parameters, four with literal defaults."
    # A default no literal can spell is supplied apart and shown as "...".
    assert rtt.with_default_object("ab") == ["a", "b"]
    assert str(inspect.signature(rtt.with_default_object)) == "(value, *, factory=Ellipsis)"


@pytest.mark.parametrize(("text", "complaint"), [
    ("a, a", "duplicate parameter 'a'"),
    ("a=1, b", "parameter without a default follows parameter with a default"),
    ("a, b=[]", "no literal"),
    ("a, 1b", "'1b' is not a parameter name"),
    ("**a, b", "nothing may follow **kwargs"),
    ("a", "names 1 parameters, the C++ callable takes 2"),
])
def test_malformed_signatures_are_refused_when_defined(rtt, text, complaint):
    with pytest.raises(TypeError) as refused:
        rtt.define_with(text)
    assert complaint in str(refused.value)


def test_class_members_from_signatures(rtt, run):
    calls = []

    def record(fn):
        def wrapper(self, value):
            calls.append(value)
            return fn(self, value)
        return wrapper

    mover_cls = rtt.make_mover(record)
    with pytest.raises(TypeError, match="abstract method 'target'"):
        mover_cls()

    class Mover(mover_cls):
        async def target(self, where):
            return where

    mover = Mover.named("m1")
    assert isinstance(mover, Mover) and mover.name == "m1"
    assert run(mover.move(2, speed=3)) == ("m1", 6, 0)
    assert inspect.iscoroutinefunction(mover_cls.move)
    assert inspect.iscoroutinefunction(mover_cls.target)
    assert str(inspect.signature(mover.move)) == "(x, y=0, *, speed=1)"
    assert mover.decorated(5) == 5 and calls == [5]
    assert mover_cls.target.__doc__ == "Where to go."
    with pytest.raises(NotImplementedError, match="Mover.target"):
        run(mover_cls.target(mover, "x"))
    with pytest.raises(TypeError, match=r"Mover.move\(\) missing 1 required positional argument: 'x'"):
        mover.move()
