"""How calls bind their arguments, report wrong calls, and contain internal faults."""

import json
import subprocess
import sys
import textwrap

import pytest

from karvo import _karvo

deserialize = _karvo.deserialize
serialize = _karvo.serialize
serialize_pretty = _karvo.serialize_pretty


def time_zone_class():
    # Not a module attribute: reached through a date-time that carries an offset.
    value = deserialize("t = 1979-05-27T07:32:00+05:30")["t"]
    return type(value.tzinfo)


WRONG_CALLS = [
    ("deserialize()", "deserialize() missing 1 required positional argument: 'toml_data'"),
    ("serialize()", "serialize() missing 1 required positional argument: 'obj'"),
    (
        "serialize_pretty(none_value=None)",
        "serialize_pretty() missing 1 required positional argument: 'obj'",
    ),
    (
        "deserialize('', None, 1)",
        "deserialize() takes from 1 to 2 positional arguments but 3 were given",
    ),
    # Surplus positional arguments are reported before any keyword is looked at.
    (
        "deserialize('', None, 1, bogus=1)",
        "deserialize() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (
        "serialize({}, None, 1, 2)",
        "serialize() takes from 1 to 2 positional arguments but 4 were given",
    ),
    ("deserialize('', toml_data='')", "deserialize() got multiple values for argument 'toml_data'"),
    (
        "deserialize('', None, none_value=None)",
        "deserialize() got multiple values for argument 'none_value'",
    ),
    ("serialize_pretty({}, obj={})", "serialize_pretty() got multiple values for argument 'obj'"),
    (
        "deserialize('', nonevalue=None)",
        "deserialize() got an unexpected keyword argument 'nonevalue'",
    ),
    (
        "deserialize('', None_value=None)",
        "deserialize() got an unexpected keyword argument 'None_value'",
    ),
    # Keywords are taken in call order: the first bad one wins, not the first by name.
    ("deserialize('', b=1, a=2)", "deserialize() got an unexpected keyword argument 'b'"),
    ("deserialize('', x=1, toml_data='')", "deserialize() got an unexpected keyword argument 'x'"),
    (
        "deserialize('', toml_data='', x=1)",
        "deserialize() got multiple values for argument 'toml_data'",
    ),
    # Keywords are checked before missing arguments.
    ("deserialize(bogus=1)", "deserialize() got an unexpected keyword argument 'bogus'"),
    # A name that cannot be encoded never matches; it is shown with U+FFFD.
    (
        "deserialize('', **{'none_value\\ud800': None})",
        "deserialize() got an unexpected keyword argument 'none_value\ufffd'",
    ),
]

# The only callables whose required count equals their positional count, and the only ones
# with two required parameters.
TIME_ZONE_WRONG_CALLS = [
    ("tz()", "TzInfo.__new__() missing 2 required positional arguments: 'hours' and 'minutes'"),
    ("tz(minutes=0)", "TzInfo.__new__() missing 1 required positional argument: 'hours'"),
    ("tz(1, 0, 0)", "TzInfo.__new__() takes 2 positional arguments but 3 were given"),
    ("tz(1, 0, minute=0)", "TzInfo.__new__() got an unexpected keyword argument 'minute'"),
    (
        "tz(1, 0).utcoffset(None, None)",
        "TzInfo.utcoffset() takes 1 positional arguments but 2 were given",
    ),
    ("tz(1, 0).dst()", "TzInfo.dst() missing 1 required positional argument: '_dt'"),
    ("tz(1, 0).tzname(dt=None)", "TzInfo.tzname() got an unexpected keyword argument 'dt'"),
]


@pytest.mark.parametrize("call, message", WRONG_CALLS)
def test_wrong_call(call, message):
    with pytest.raises(TypeError) as info:
        eval(call)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", TIME_ZONE_WRONG_CALLS)
def test_wrong_call_of_time_zone_class(call, message):
    tz = time_zone_class()  # noqa: F841 (used by the call text)
    with pytest.raises(TypeError) as info:
        eval(call)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        "deserialize('a = \"nil\"\\nb = 1\\n', 'nil')",
        "deserialize('a = \"nil\"\\nb = 1\\n', none_value='nil')",
        "deserialize(toml_data='a = \"nil\"\\nb = 1\\n', none_value='nil')",
        "deserialize(none_value='nil', toml_data='a = \"nil\"\\nb = 1\\n')",
    ],
)
def test_arguments_by_position_or_keyword(call):
    assert eval(call) == {"a": None, "b": 1}


def _conversion_message(param, type_name):
    return f"argument '{param}': '{type_name}' object cannot be converted to 'PyString'"


class _UnnamedMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class _Unnamed(metaclass=_UnnamedMeta):
    pass


def test_conversion_report_uses_the_qualified_type_name():
    class Local:
        pass

    with pytest.raises(TypeError) as info:
        deserialize(Local())
    assert str(info.value) == _conversion_message("toml_data", Local.__qualname__)
    with pytest.raises(TypeError) as info:
        deserialize(_Unnamed())
    assert str(info.value) == _conversion_message("toml_data", "<failed to extract type name>")


@pytest.mark.parametrize(
    "call, param, type_name",
    [
        ("deserialize(b'a = 1')", "toml_data", "bytes"),
        ("deserialize(toml_data=bytearray())", "toml_data", "bytearray"),
        ("deserialize('', 1)", "none_value", "int"),
        ("deserialize(none_value=1, toml_data='')", "none_value", "int"),
        # Parameters convert in order, so the first bad one is the one reported.
        ("deserialize(b'', 1)", "toml_data", "bytes"),
        ("deserialize(none_value=1, toml_data=b'')", "toml_data", "bytes"),
        ("serialize({}, 1)", "none_value", "int"),
        ("serialize_pretty(none_value=1.5, obj={})", "none_value", "float"),
    ],
)
def test_conversion_report(call, param, type_name):
    with pytest.raises(TypeError) as info:
        eval(call)
    assert type(info.value) is TypeError
    assert str(info.value) == _conversion_message(param, type_name)
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "call",
    [
        "deserialize('a = \"\\ud800\"')",
        "deserialize('', '\\udfff')",
        "serialize({}, none_value='\\ud800')",
        "serialize_pretty({}, none_value='\\ud800')",
    ],
)
def test_encoding_error_passes_unchanged(call):
    with pytest.raises(UnicodeEncodeError) as info:
        eval(call)
    assert type(info.value) is UnicodeEncodeError
    assert info.value.reason == "surrogates not allowed"
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "call",
    [
        "deserialize(arg)",
        "deserialize('', arg)",
        "serialize({}, none_value=arg)",
        "deserialize('', arg, arg)",
        "deserialize(arg, toml_data=arg)",
        "deserialize(arg, **{'none_value\\ud800': arg})",
    ],
)
def test_failed_calls_keep_no_reference(call):
    arg = b"x" * 10  # a fresh object, so that only this test counts its references
    before = sys.getrefcount(arg)
    for _ in range(100):
        try:
            eval(call, globals(), {"arg": arg})
        except TypeError:
            pass
    assert sys.getrefcount(arg) == before


# One allocation of the interpreter's is made to fail at a time, at every point of a call. A basic
# object the module cannot create ends the call as an internal fault, which must reach Python as an
# exception outside the Exception hierarchy, and must leave the process sound.
FAULT_PROBE = textwrap.dedent(
    """
    import json
    import sys
    import _testcapi
    from karvo import _karvo

    call = {
        "deserialize": lambda: _karvo.deserialize('alpha = 123456789\\nbeta = "some text"\\n'),
        "serialize": lambda: _karvo.serialize({"alpha": 123456789, "beta": "some text"}),
    }[sys.argv[1]]
    expected = call()
    outcomes = []
    for k in range(80):
        _testcapi.set_nomemory(k, k + 1)
        try:
            try:
                value = call()
            finally:
                _testcapi.remove_mem_hooks()
        except Exception as e:
            outcomes.append(["exception", type(e).__name__])
        except BaseException as e:
            cls = type(e)
            outcomes.append(
                ["fault", cls.__qualname__, cls.__bases__ == (BaseException,), list(e.args)]
            )
        else:
            outcomes.append(["value", value == expected])
    print(json.dumps({"outcomes": outcomes, "after": call() == expected}))
    """
)


@pytest.mark.parametrize("name", ["deserialize", "serialize"])
def test_internal_fault_is_not_an_exception(name):
    pytest.importorskip("_testcapi")
    done = subprocess.run(
        [sys.executable, "-c", FAULT_PROBE, name], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    outcomes = report["outcomes"]
    assert report["after"]
    assert ["value", False] not in outcomes
    # A SystemError would mean a result returned with an exception set, or none set on failure.
    assert ["exception", "SystemError"] not in outcomes
    faults = [o for o in outcomes if o[0] == "fault"]
    assert faults, outcomes
    fault_class = faults[0][1]
    assert ["fault", fault_class, True, ["Python API call failed"]] in faults
    for _, qualname, direct, args in faults:
        assert qualname == fault_class and direct and len(args) == 1, args
