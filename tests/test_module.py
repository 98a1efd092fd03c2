"""The extension module as the interpreter sees it after import."""

import ctypes
import json
import subprocess
import sys
import textwrap
import types

import pytest

from karvo import _karvo

ALL = [
    "TomlParsingError",
    "TomlSerializationError",
    "__version__",
    "VERSION",
    "deserialize",
    "serialize",
    "serialize_pretty",
]

# Attributes the import machinery sets on every extension module.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_all_lists_the_attributes_in_order():
    assert _karvo.__all__ == ALL
    assert type(_karvo.__all__) is list


def test_module_has_no_other_attributes():
    assert set(vars(_karvo)) - IMPORT_ATTRIBUTES == set(ALL) | {"__all__"}
    with pytest.raises(AttributeError):
        _karvo.TzInfo


def test_star_import_binds_exactly_all():
    namespace = {}
    exec("from karvo._karvo import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {name: getattr(_karvo, name) for name in ALL}


def test_module_doc_is_empty_text():
    assert _karvo.__doc__ == ""


def test_version_attributes_are_equal_separate_texts():
    assert type(_karvo.__version__) is str and type(_karvo.VERSION) is str
    assert _karvo.__version__ == _karvo.VERSION == "0.12.0"
    assert _karvo.__version__ is not _karvo.VERSION


@pytest.mark.parametrize("name", ["TomlParsingError", "TomlSerializationError"])
def test_exception_class(name):
    cls = getattr(_karvo, name)
    assert cls.__module__ == "_karvo"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__bases__ == (ValueError,)
    with pytest.raises(ValueError):
        raise cls("message")


def test_parsing_error_carries_the_message_as_its_only_argument():
    with pytest.raises(_karvo.TomlParsingError) as info:
        _karvo.deserialize("a = ")
    assert type(info.value) is _karvo.TomlParsingError
    assert len(info.value.args) == 1
    assert str(info.value) == info.value.args[0] != ""


def test_serialization_error_carries_the_message_as_its_only_argument():
    with pytest.raises(_karvo.TomlSerializationError) as info:
        _karvo.serialize({"a": {1, 2}})
    assert type(info.value) is _karvo.TomlSerializationError
    assert info.value.args == ("{1, 2} (set) is not serializable to TOML",)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("deserialize", "(toml_data, none_value=None)"),
        ("serialize", "(obj, none_value=None)"),
        ("serialize_pretty", "(obj, none_value=None)"),
    ],
)
def test_function_object(name, signature):
    fn = getattr(_karvo, name)
    assert type(fn) is types.BuiltinFunctionType
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None
    assert fn.__module__ is None
    assert fn.__self__ is None


def test_second_initialisation_returns_the_same_module():
    init = ctypes.PyDLL(_karvo.__file__).PyInit__karvo
    init.argtypes = []
    init.restype = ctypes.py_object
    before = sys.getrefcount(_karvo)
    for _ in range(5):
        assert init() is _karvo
    # Each call hands out one new reference, which ctypes takes over.
    assert sys.getrefcount(_karvo) == before
    assert _karvo.__all__ == ALL


def test_sub_interpreter_import_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi.run_in_subinterp is missing")
    report = tmp_path / "report.json"
    inner = textwrap.dedent(
        f"""
        import json
        try:
            import karvo._karvo
        except BaseException as e:
            outcome = [type(e).__name__, str(e)]
        else:
            outcome = ["imported", ""]
        with open({str(report)!r}, "w") as f:
            json.dump(outcome, f)
        """
    )
    outer = textwrap.dedent(
        f"""
        import _testcapi
        from karvo import _karvo
        _testcapi.run_in_subinterp({inner!r})
        assert _karvo.deserialize.__name__ == "deserialize"
        print(_karvo.__all__)
        """
    )
    # In a child process: a sub-interpreter leaves state behind in the process it ran in.
    done = subprocess.run(
        [sys.executable, "-c", outer], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(ALL)
    kind, message = json.loads(report.read_text())
    assert kind == "ImportError"
    assert "sub-interpreters" in message
