"""The core library's error base, as the kit relies on it."""

import pytest

import tolvallm_core
from tolvallm_core.exceptions import BaseError, DebugInfo


class Concrete(BaseError):
    code = "CORE-CONCRETE"
    default_message = "Something went wrong."


class Missing(BaseError, KeyError):
    code = "CORE-MISSING"
    default_message = "Not there."


class NotInstalled(BaseError, ImportError):
    default_message = "Install it."


class Abstract(BaseError, abstract=True):
    pass


def test_package_and_module_export_the_same_names():
    assert tolvallm_core.BaseError is BaseError
    assert tolvallm_core.DebugInfo is DebugInfo
    assert DebugInfo == dict[str, str]
    assert issubclass(BaseError, Exception)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Something went wrong."),
        ((None,), {}, "Something went wrong."),
        (("Given here.",), {}, "Given here."),
        ((), {"message": "By name."}, "By name."),
        (("",), {}, ""),
    ],
)
def test_message_defaults_to_the_class_message(args, kwargs, message):
    err = Concrete(*args, **kwargs)
    assert err.message == message
    assert str(err) == message


def test_debug_info_is_kept_or_empty():
    info = {"class_name": "Concrete"}
    assert Concrete(debug_info=info).debug_info is info
    first, second = Concrete(), Concrete()
    first.debug_info["k"] = "v"
    assert second.debug_info == {}
    with pytest.raises(TypeError):
        Concrete("m", {"positional": "refused"})


@pytest.mark.parametrize("cls, handler", [(Missing, KeyError), (NotInstalled, ImportError), (Missing, BaseError)])
def test_mixed_in_builtin_bases_catch_it(cls, handler):
    with pytest.raises(handler):
        raise cls("text")


def test_text_form_is_the_message_alone_for_key_errors():
    assert str(Missing("no such id")) == "no such id"
    assert str(Missing()) == "Not there."


def test_import_error_mixin_gets_its_message():
    assert NotInstalled().msg == "Install it."


def test_code_and_default_message_on_classes_and_errors():
    assert (BaseError.code, BaseError.default_message) == (None, None)
    assert (Abstract.code, Abstract.default_message) == (None, None)
    assert Concrete().code == Concrete.code == "CORE-CONCRETE"


def test_abstract_keyword_is_recorded_per_class():
    assert Abstract._abstract is True
    assert Concrete._abstract is False

    class Child(Abstract):
        pass

    assert Child._abstract is False


def test_unknown_class_keyword_is_refused():
    with pytest.raises(TypeError):

        class Odd(BaseError, flavour="sweet"):
            pass


def test_callers_may_set_further_attributes():
    err = Concrete()
    err.resume_token = "token"
    assert err.resume_token == "token"
