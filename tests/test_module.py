"""The extension module as the interpreter sees it after import."""

import concurrent.futures
import ctypes
import multiprocessing
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

import karvo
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
    # Named after the module it can be imported from, so that pickle finds it.
    assert cls.__module__ == "karvo._karvo"
    assert f"{cls.__module__}.{cls.__qualname__}" == f"karvo._karvo.{name}"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__bases__ == (ValueError,)
    with pytest.raises(ValueError):
        raise cls("message")


def _raised(call, *args):
    try:
        call(*args)
    except ValueError as exc:
        return exc
    raise AssertionError("no error raised")


DECODE_ATTRIBUTES = ("msg", "doc", "pos", "lineno", "colno")

# Errors of every origin: the reader, the package's UTF-8 check, the writer.
ERRORS = {
    "reader": lambda: _raised(_karvo.deserialize, "a = 1\nb = é"),
    "utf-8": lambda: _raised(karvo.load, __import__("io").BytesIO(b"a = '\xff'")),
    "writer": lambda: _raised(_karvo.serialize, {"a": {1}}),
}


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("origin", ERRORS)
def test_errors_survive_pickling(origin, protocol):
    err = ERRORS[origin]()
    back = pickle.loads(pickle.dumps(err, protocol))
    assert type(back) is type(err)
    assert str(back) == str(err) and back.args == err.args
    for name in DECODE_ATTRIBUTES:
        assert getattr(back, name, "unset") == getattr(err, name, "unset"), name
    if origin != "writer":
        assert back.pos is not None and back.doc[back.pos] in "é\ufffd"


@pytest.mark.parametrize(
    "call, arg, cls",
    [
        (karvo.loads, "a = 1\na = ", karvo.TOMLDecodeError),
        (karvo.dumps, {"a": {1}}, karvo.TomlSerializationTypeError),
    ],
)
def test_errors_cross_a_process_pool(call, arg, cls):
    # A fresh interpreter, not a fork, so that the class is found by its name alone.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        with pytest.raises(cls) as info:
            pool.submit(call, arg).result(timeout=120)
    expected = _raised(call, arg)
    assert type(info.value) is type(expected)
    assert info.value.args == expected.args
    for name in DECODE_ATTRIBUTES:
        assert getattr(info.value, name, "unset") == getattr(expected, name, "unset"), name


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


# Runs `code` in a new sub-interpreter of one kind; None where this Python has no such kind.
SUB_INTERPRETER_RUNNERS = {
    "isolated": """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
def run_sub(code):
    interp = interpreters.create()
    assert interpreters.run_string(interp, code) is None
    interpreters.destroy(interp)
""",
    "legacy": """
import _testcapi
def run_sub(code):
    assert _testcapi.run_in_subinterp(code) == 0
""",
}


def _sub_interpreter_kind_missing(kind):
    probe = {"isolated": "_interpreters' in names or '_xxsubinterpreters", "legacy": "_testcapi"}
    code = (
        "import sys, importlib.util as u; names = {n for n in "
        "('_interpreters', '_xxsubinterpreters', '_testcapi') if u.find_spec(n)}; "
        f"sys.exit(0 if '{probe[kind]}' in names else 1)"
    )
    return subprocess.run([sys.executable, "-c", code]).returncode != 0


@pytest.mark.parametrize("order", ["sub first", "main first"])
@pytest.mark.parametrize("kind", ["isolated", "legacy"])
def test_sub_interpreters_are_refused_and_main_keeps_the_module(tmp_path, kind, order):
    if _sub_interpreter_kind_missing(kind):
        pytest.skip(f"this Python has no {kind} sub-interpreters to test")
    report = tmp_path / "report.txt"
    # Both native modules refuse: the package's import, and _native loaded on its own.
    inner = textwrap.dedent(
        f"""
        def attempt(label, load):
            try:
                load()
            except BaseException as e:
                outcome = type(e).__name__
            else:
                outcome = "imported"
            with open({str(report)!r}, "a") as f:
                f.write(label + " " + outcome + "\\n")

        def package():
            import karvo

        def native():
            import importlib.util
            spec = importlib.util.spec_from_file_location("karvo._native", {_karvo.__file__!r})
            importlib.util.module_from_spec(spec)

        attempt("karvo", package)
        attempt("_native", native)
        """
    )
    main_uses = textwrap.dedent(
        """
        import karvo
        assert karvo.loads("a = 1979-05-27T00:00:00Z")["a"].tzinfo.seconds() == 0
        assert karvo.dumps({"a": [1]}) == "a = [1]\\n"
        assert karvo._native.__name__ == "karvo._native"
        print("main ok")
        """
    )
    steps = ["run_sub(INNER)", "MAIN"] if order == "sub first" else ["MAIN", "run_sub(INNER)", "MAIN"]
    script = SUB_INTERPRETER_RUNNERS[kind] + f"INNER = {inner!r}\nMAIN = {main_uses!r}\n"
    script += "\n".join("exec(MAIN)" if step == "MAIN" else step for step in steps) + "\n"
    # In a child process: a sub-interpreter leaves state behind in the process it ran in, and a
    # fault shows only at the process's exit.
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["main", "ok"] * steps.count("MAIN")
    assert report.read_text().split("\n") == ["karvo ImportError", "_native ImportError", ""]
