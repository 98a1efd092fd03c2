"""The fixed-offset time zone class attached to offset date-times."""

import inspect
import subprocess
import sys
from datetime import date, datetime, time, timedelta, timezone

import pytest

import karvo


@pytest.fixture(scope="module")
def TzInfo():
    # The class is not a module attribute; it is reached through a value that was read.
    return type(karvo.deserialize("d = 1979-05-27T00:00:00Z")["d"].tzinfo)


DT = datetime(2020, 1, 2, 3, 4, 5)


@pytest.mark.parametrize(
    "hours, minutes, seconds, text",
    [
        (0, 0, 0, "UTC"),
        (5, 30, 19800, "UTC+05:30"),
        (-7, 0, -25200, "UTC-07:00"),
        (-7, 30, -27000, "UTC-07:30"),
        (0, 45, 2700, "UTC+00:45"),
        (12, 0, 43200, "UTC+12:00"),
        (-128, 255, -(128 * 3600 + 255 * 60), "UTC-128:255"),
    ],
)
def test_offset_and_names(TzInfo, hours, minutes, seconds, text):
    tz = TzInfo(hours, minutes)
    assert tz.seconds() == seconds
    assert tz.utcoffset(DT) == timedelta(seconds=seconds)
    assert tz.tzname(None) == tz.tzname(DT) == str(tz) == text
    assert repr(tz) == f"TzInfo({text})"
    assert tz.dst(None) is None


def test_protocol_through_datetime(TzInfo):
    tz = TzInfo(-7, 30)
    value = datetime(1979, 5, 27, 0, 32, tzinfo=tz)
    assert value.utcoffset() == -timedelta(hours=7, minutes=30)
    assert value.tzname() == "UTC-07:30"
    assert value.dst() is None
    assert value.isoformat() == "1979-05-27T00:32:00-07:30"
    assert value.astimezone(timezone.utc) == datetime(1979, 5, 27, 8, 2, tzinfo=timezone.utc)


@pytest.mark.parametrize("arg", [None, DT, 1, "x", object()])
def test_dst_and_tzname_accept_anything(TzInfo, arg):
    tz = TzInfo(1, 0)
    assert tz.dst(arg) is None
    assert tz.dst(_dt=arg) is None
    assert tz.tzname(_dt=arg) == "UTC+01:00"


class DateTimeChild(datetime):
    pass


def test_utcoffset_accepts_datetime_subclass_and_keyword(TzInfo):
    tz = TzInfo(2, 0)
    assert tz.utcoffset(DateTimeChild(2020, 1, 1)) == timedelta(hours=2)
    assert tz.utcoffset(dt=DT) == timedelta(hours=2)


@pytest.mark.parametrize(
    "arg, name",
    [(None, "NoneType"), (date(2020, 1, 1), "date"), (time(1, 2), "time"), (1, "int")],
)
def test_utcoffset_refuses_non_datetime(TzInfo, arg, name):
    with pytest.raises(TypeError) as info:
        TzInfo(1, 0).utcoffset(arg)
    assert str(info.value) == f"argument 'dt': '{name}' object cannot be converted to 'PyDateTime'"


def test_time_with_tzinfo_cannot_report_offset(TzInfo):
    # time asks for utcoffset(None), which the class refuses.
    with pytest.raises(TypeError, match="argument 'dt'"):
        time(1, 2, tzinfo=TzInfo(1, 0)).utcoffset()


def test_day_or_more_is_left_to_datetime(TzInfo):
    tz = TzInfo(24, 0)
    assert tz.utcoffset(DT) == timedelta(hours=24)
    with pytest.raises(ValueError):
        datetime(2020, 1, 1, tzinfo=tz).utcoffset()


@pytest.mark.parametrize(
    "method, call, message",
    [
        ("utcoffset", (), "TzInfo.utcoffset() missing 1 required positional argument: 'dt'"),
        ("tzname", (), "TzInfo.tzname() missing 1 required positional argument: '_dt'"),
        ("dst", (1, 2), "TzInfo.dst() takes 1 positional arguments but 2 were given"),
    ],
)
def test_method_argument_errors(TzInfo, method, call, message):
    with pytest.raises(TypeError) as info:
        getattr(TzInfo(0, 0), method)(*call)
    assert str(info.value) == message


def test_method_unexpected_keyword(TzInfo):
    with pytest.raises(TypeError) as info:
        TzInfo(0, 0).dst(dt=None)
    assert str(info.value) == "TzInfo.dst() got an unexpected keyword argument 'dt'"


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


def test_constructor_by_keyword_and_index(TzInfo):
    for tz in (TzInfo(hours=-3, minutes=15), TzInfo(minutes=15, hours=-3), TzInfo(-3, minutes=15),
               TzInfo(Index(-3), Index(15))):
        assert tz.seconds() == -(3 * 3600 + 15 * 60)
        assert str(tz) == "UTC-03:15"
    assert TzInfo(True, False).seconds() == 3600


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1,), {}, TypeError, "TzInfo.__new__() missing 1 required positional argument: 'minutes'"),
        ((), {}, TypeError,
         "TzInfo.__new__() missing 2 required positional arguments: 'hours' and 'minutes'"),
        ((), {"minutes": 0}, TypeError,
         "TzInfo.__new__() missing 1 required positional argument: 'hours'"),
        ((1, 2, 3), {}, TypeError, "TzInfo.__new__() takes 2 positional arguments but 3 were given"),
        ((1,), {"hours": 1}, TypeError, "TzInfo.__new__() got multiple values for argument 'hours'"),
        ((1, 0), {"second": 0}, TypeError,
         "TzInfo.__new__() got an unexpected keyword argument 'second'"),
        ((128, 0), {}, OverflowError, "out of range integral type conversion attempted"),
        ((-129, 0), {}, OverflowError, "out of range integral type conversion attempted"),
        ((0, -1), {}, OverflowError, "out of range integral type conversion attempted"),
        ((0, 256), {}, OverflowError, "out of range integral type conversion attempted"),
        # Within 64 bits the range message, on every platform (a C long has 32 on Windows).
        ((2**31, 0), {}, OverflowError, "out of range integral type conversion attempted"),
        ((0, -(2**63)), {}, OverflowError, "out of range integral type conversion attempted"),
        ((2**63 - 1, 0), {}, OverflowError, "out of range integral type conversion attempted"),
        ((2**63, 0), {}, OverflowError, "Python int too large to convert to C long"),
        ((2**70, 0), {}, OverflowError, "Python int too large to convert to C long"),
        ((0, -(2**70)), {}, OverflowError, "Python int too large to convert to C long"),
        (("1", 0), {}, TypeError, "argument 'hours': 'str' object cannot be interpreted as an integer"),
        ((0, 1.5), {}, TypeError,
         "argument 'minutes': 'float' object cannot be interpreted as an integer"),
        ((None,), {"minutes": 0}, TypeError,
         "argument 'hours': 'NoneType' object cannot be interpreted as an integer"),
        # hours is tested before minutes is looked at
        ((128, "x"), {}, OverflowError, "out of range integral type conversion attempted"),
        (("x", 256), {}, TypeError,
         "argument 'hours': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_constructor_errors(TzInfo, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        TzInfo(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_minutes_not_read_when_hours_refused(TzInfo):
    minutes = Index(0)
    with pytest.raises(OverflowError):
        TzInfo(Index(200), minutes)
    assert minutes.calls == 0


def test_index_error_keeps_its_class(TzInfo):
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="^boom$"):
        TzInfo(Broken(), 0)


def test_not_subclassable(TzInfo):
    with pytest.raises(TypeError):

        class Child(TzInfo):
            pass


def test_identity_equality(TzInfo):
    a, b = TzInfo(1, 0), TzInfo(1, 0)
    assert a == a and a != b
    assert hash(a) == hash(a)
    # Aware datetimes still compare by their instants.
    assert datetime(2020, 1, 1, 1, tzinfo=a) == datetime(2020, 1, 1, 1, tzinfo=b)
    assert datetime(2020, 1, 1, 1, tzinfo=a) == datetime(2020, 1, 1, 0, tzinfo=timezone.utc)


def test_class_properties(TzInfo):
    from datetime import tzinfo

    assert TzInfo.__module__ == "karvo._karvo"
    assert TzInfo.__qualname__ == TzInfo.__name__ == "TzInfo"
    assert TzInfo.__bases__ == (tzinfo,)
    assert TzInfo.__text_signature__ == "(hours, minutes)"
    assert str(inspect.signature(TzInfo)) == "(hours, minutes)"
    assert not TzInfo.__doc__
    assert not hasattr(karvo._karvo, "TzInfo")
    assert TzInfo.seconds.__text_signature__ == "($self)"
    assert TzInfo.utcoffset.__text_signature__ == "($self, dt)"
    assert TzInfo.tzname.__text_signature__ == "($self, _dt)"
    assert TzInfo.dst.__text_signature__ == "($self, _dt)"
    assert str(inspect.signature(TzInfo(0, 0).utcoffset)) == "(dt)"
    assert isinstance(TzInfo(0, 0), tzinfo)


def test_package_exports_the_class(TzInfo):
    assert karvo.TzInfo is TzInfo
    from karvo import TzInfo as imported

    assert imported is TzInfo
    assert "TzInfo" in karvo.__all__ and "TzInfo" in dir(karvo)
    assert isinstance(karvo.loads("d = 2000-01-01T00:00:00+01:00")["d"].tzinfo, karvo.TzInfo)
    assert not isinstance(timezone.utc, karvo.TzInfo)
    with pytest.raises(AttributeError, match="no attribute 'Tzinfo'"):
        karvo.Tzinfo


def test_package_class_before_any_value_is_read():
    # The class is made on the first request, in a process that has read nothing yet.
    code = (
        "import sys, karvo; assert 'datetime' not in sys.modules; "
        "tz = karvo.TzInfo(-7, 30); "
        "assert type(karvo.loads('d = 2000-01-01T00:00:00Z')['d'].tzinfo) is karvo.TzInfo; "
        "print(tz, hasattr(karvo._karvo, 'TzInfo'))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "UTC-07:30 False\n", "")


def test_instances_are_immutable(TzInfo):
    tz = TzInfo(1, 0)
    with pytest.raises(AttributeError):
        tz.hours = 2


def test_instances_release_their_class(TzInfo):
    before = sys.getrefcount(TzInfo)
    for _ in range(1000):
        TzInfo(1, 0)
    karvo.deserialize("d = 1979-05-27T00:00:00+01:00")
    assert sys.getrefcount(TzInfo) == before


def test_read_negative_zero_hour_offset_keeps_sign():
    value = karvo.deserialize("d = 1979-05-27T00:32:00-00:30")["d"]
    tz = value.tzinfo
    assert tz.seconds() == -1800
    assert tz.utcoffset(value) == value.utcoffset() == -timedelta(minutes=30)
    assert tz.tzname(None) == str(tz) == "UTC-00:30"
    assert repr(tz) == "TzInfo(UTC-00:30)"
    assert value.isoformat() == "1979-05-27T00:32:00-00:30"
    assert value.astimezone(timezone.utc) == datetime(1979, 5, 27, 1, 2, tzinfo=timezone.utc)


def test_read_negative_zero_offset_is_utc():
    tz = karvo.deserialize("d = 1979-05-27T00:32:00-00:00")["d"].tzinfo
    assert tz.seconds() == 0
    assert str(tz) == "UTC"


@pytest.mark.parametrize("offset", ["-07:30", "-00:30", "+05:45", "Z", "+00:00"])
def test_copy_and_pickle_keep_the_offset(offset):
    import copy
    import pickle

    value = karvo.loads(f"d = 1979-05-27T07:32:00{offset}")["d"]
    assert copy.deepcopy(value).tzinfo is value.tzinfo  # immutable: a copy is the instance
    assert copy.copy(value.tzinfo) is value.tzinfo
    restored = pickle.loads(pickle.dumps(value))
    assert restored == value and restored.utcoffset() == value.utcoffset()
    assert type(restored.tzinfo) is type(value.tzinfo)
    assert restored.tzinfo.tzname(None) == value.tzinfo.tzname(None)
