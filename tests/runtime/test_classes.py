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
    assert rtt.Point.__module__ == "tolva_computer_use._runtime_testing"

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
