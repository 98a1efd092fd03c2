// Date-time objects and the fixed-offset time zone class.
#include "src/datetime.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "binding/frame.hpp"

namespace karvo {

using binding::PyErr;
using binding::Ref;
using binding::Result;
using binding::Slots;

namespace {

// MARK: - Process-wide cells

std::atomic<PyDateTime_CAPI*> DATETIME_API{nullptr};
std::atomic<PyTypeObject*> TZINFO_TYPE{nullptr};

// The table for callers that cannot go on without it: a failed import is an internal fault.
PyDateTime_CAPI* require_api() {
  PyDateTime_CAPI* api = datetime_api();
  if (api == nullptr) [[unlikely]] {
    if (PyErr_Occurred()) PyErr_Print();
    binding::fault("failed to import `datetime` C API");
  }
  return api;
}

// A constructor's result, or the error it left pending.
Result<Ref> checked(PyObject* p) {
  if (p == nullptr) return PyErr::fetch();
  return Ref::steal(p);
}

// MARK: - TzInfo instances

struct TzInfoObject {
  PyDateTime_TZInfo base;
  std::int8_t hours;  // carries the sign of the whole offset, except for -00:MM
  std::uint8_t minutes;
  bool negative;  // west of UTC; the only sign that -00:MM has
};

TzInfoObject* as_tzinfo(PyObject* self) {
  return reinterpret_cast<TzInfoObject*>(self);
}

int offset_seconds(const TzInfoObject* tz) {
  int magnitude = (tz->hours < 0 ? -tz->hours : tz->hours) * 3600 + tz->minutes * 60;
  return tz->negative ? -magnitude : magnitude;
}

// "UTC", or "UTC{:+03}:{:02}" with the sign taken from the whole offset.
Ref text_form(const TzInfoObject* tz, const char* prefix, const char* suffix) {
  char buf[40];
  int n;
  if (tz->hours == 0 && tz->minutes == 0) {
    n = std::snprintf(buf, sizeof buf, "%sUTC%s", prefix, suffix);
  } else {
    int h = tz->hours < 0 ? -tz->hours : tz->hours;
    n = std::snprintf(buf, sizeof buf, "%sUTC%c%02d:%02u%s", prefix, tz->negative ? '-' : '+', h,
                      static_cast<unsigned>(tz->minutes), suffix);
  }
  return Ref::steal(binding::check_api(PyUnicode_FromStringAndSize(buf, n)));
}

// Freed instances kept for reuse: a document with many offset date-times makes one zone each,
// and a result dropped gives them all back. Bounded, so that little memory stays behind a call.
// The module keeps the interpreter lock (it declares no Py_MOD_GIL_NOT_USED), so on every build
// only the thread holding the lock reaches the list; a build without the lock would need the list
// per thread (or a lock of its own) before the module could declare that.
constexpr std::size_t SPARE_LIMIT = 1024;
struct SpareZones {
  PyObject* items[SPARE_LIMIT];
  std::size_t count = 0;
};
SpareZones SPARE_ZONES;

void store_fields(PyObject* obj, std::int8_t hours, std::uint8_t minutes, bool negative) {
  TzInfoObject* tz = as_tzinfo(obj);
  tz->hours = hours;
  tz->minutes = minutes;
  // The sign lives in `hours` except where it is 0; a zero offset has no sign.
  tz->negative = hours < 0 || (hours == 0 && negative && minutes != 0);
}

// Allocates through the base type's constructor, then stores the fields.
Result<Ref> allocate(PyTypeObject* cls, std::int8_t hours, std::uint8_t minutes, bool negative) {
  PyDateTime_CAPI* api = require_api();
  newfunc base_new = api->TZInfoType->tp_new;
  if (base_new == nullptr) binding::fault("the tzinfo base type has no constructor");
  Ref obj;
  if (base_new == PyType_GenericNew) {
    // What that constructor does, without its argument tuple: one per date-time read adds up.
    obj = Ref::steal(cls->tp_alloc(cls, 0));
  } else {
    Ref no_args = Ref::steal(binding::check_api(PyTuple_New(0)));
    obj = Ref::steal(base_new(cls, no_args.get(), nullptr));
  }
  if (!obj) return PyErr::fetch();
  store_fields(obj.get(), hours, minutes, negative);
  return obj;
}

// The receiver of a method must be a TzInfo.
binding::Status check_receiver(PyObject* self) {
  PyTypeObject* cls = TZINFO_TYPE.load(std::memory_order_acquire);
  if (cls != nullptr && PyObject_TypeCheck(self, cls)) return binding::Ok{};
  return binding::conversion_error(self, "TzInfo");
}

// MARK: - Methods and slots

PyObject* seconds_entry(PyObject* self, PyObject*) noexcept {
  return binding::run_frame([&]() -> Result<Ref> {
    KARVO_CHECK(check_receiver(self));
    return Ref::steal(binding::check_api(PyLong_FromLong(offset_seconds(as_tzinfo(self)))));
  });
}

Result<Ref> utcoffset_body(PyObject* self, const Slots& slots) {
  KARVO_CHECK(check_receiver(self));
  PyDateTime_CAPI* api = require_api();
  if (!PyObject_TypeCheck(slots[0], api->DateTimeType))
    return binding::argument_error("dt", binding::conversion_error(slots[0], "PyDateTime"));
  return checked(api->Delta_FromDelta(0, offset_seconds(as_tzinfo(self)), 0, 1, api->DeltaType));
}

Result<Ref> tzname_body(PyObject* self, const Slots&) {
  KARVO_CHECK(check_receiver(self));
  return text_form(as_tzinfo(self), "", "");
}

Result<Ref> dst_body(PyObject* self, const Slots&) {
  KARVO_CHECK(check_receiver(self));
  return Ref::borrow(Py_None);
}

// Instances are immutable, so a copy is the instance itself.
PyObject* copy_entry(PyObject* self, PyObject*) noexcept {
  return binding::run_frame([&]() -> Result<Ref> { return Ref::borrow(self); });
}

// Pickling refers to the class through the package, since the class is no module attribute.
PyObject* reduce_entry(PyObject* self, PyObject*) noexcept {
  return binding::run_frame([&]() -> Result<Ref> {
    const TzInfoObject* tz = as_tzinfo(self);
    Ref package = Ref::steal(PyImport_ImportModule("karvo"));
    if (!package) return PyErr::fetch();
    Ref restore = Ref::steal(PyObject_GetAttrString(package.get(), "_restore_tzinfo"));
    if (!restore) return PyErr::fetch();
    return Ref::steal(binding::check_api(Py_BuildValue(
        "O(iiO)", restore.get(), tz->hours, tz->minutes, tz->negative ? Py_True : Py_False)));
  });
}

PyObject* str_entry(PyObject* self) noexcept {
  return binding::run_frame([&]() -> Result<Ref> { return text_form(as_tzinfo(self), "", ""); });
}

PyObject* repr_entry(PyObject* self) noexcept {
  return binding::run_frame(
      [&]() -> Result<Ref> { return text_form(as_tzinfo(self), "TzInfo(", ")"); });
}

// One field of the constructor: an integer (or __index__) read as a 64-bit C long, then
// range-checked. A long long, since a C long has 32 bits on Windows, where values between 2^31
// and 2^63 would otherwise miss the range message; beyond 64 bits the interpreter's own text
// for a C long, as on the other platforms.
Result<long> read_field(const char* param, PyObject* obj, long low, long high) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return binding::argument_error(param, PyErr::fetch());
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0)
    return PyErr::deferred(PyExc_OverflowError, "Python int too large to convert to C long");
  if (value == -1 && PyErr_Occurred()) return binding::argument_error(param, PyErr::fetch());
  if (value < low || value > high)
    return PyErr::deferred(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<long>(value);
}

constexpr binding::ParamSpec NEW_SPEC{"__new__", "TzInfo", {"hours", "minutes"}, 2, 0, 2, {}, 0};
constexpr binding::ParamSpec UTCOFFSET_SPEC{"utcoffset", "TzInfo", {"dt"}, 1, 0, 1, {}, 0};
constexpr binding::ParamSpec TZNAME_SPEC{"tzname", "TzInfo", {"_dt"}, 1, 0, 1, {}, 0};
constexpr binding::ParamSpec DST_SPEC{"dst", "TzInfo", {"_dt"}, 1, 0, 1, {}, 0};

PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return binding::run_frame([&]() -> Result<Ref> {
    Slots slots;
    KARVO_CHECK(binding::bind_tuple(NEW_SPEC, args, kwargs, slots));
    KARVO_TRY(hours, read_field("hours", slots[0], -128, 127));
    KARVO_TRY(minutes, read_field("minutes", slots[1], 0, 255));
    return allocate(cls, static_cast<std::int8_t>(hours), static_cast<std::uint8_t>(minutes),
                    hours < 0);
  });
}

void dealloc_entry(PyObject* self) noexcept {
  binding::run_dealloc_frame(self, [&] {
    // Instances of a heap type own a reference to it.
    PyTypeObject* cls = Py_TYPE(self);
    // Only instances of the class itself made by the generic allocation are kept: their memory
    // is what a fresh one would get.
    if (SPARE_ZONES.count < SPARE_LIMIT && cls == TZINFO_TYPE.load(std::memory_order_relaxed) &&
        cls->tp_alloc == PyType_GenericAlloc && cls->tp_free == PyObject_Free &&
        !PyType_IS_GC(cls)) {
      SPARE_ZONES.items[SPARE_ZONES.count++] = self;
    } else {
      cls->tp_free(self);
    }
    Py_DECREF(cls);
  });
}

template <class F>
void* slot_fn(F f) {
  return reinterpret_cast<void*>(f);
}

template <const binding::ParamSpec& Spec, Result<Ref> (*Fn)(PyObject*, const Slots&)>
PyCFunction method_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&binding::fastcall<Spec, Fn>));
}

PyMethodDef TZINFO_METHODS[] = {
    {"seconds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&seconds_entry)),
     METH_NOARGS, "seconds($self)\n--\n\n"},
    {"utcoffset", method_fn<UTCOFFSET_SPEC, utcoffset_body>(), METH_FASTCALL | METH_KEYWORDS,
     "utcoffset($self, dt)\n--\n\n"},
    {"tzname", method_fn<TZNAME_SPEC, tzname_body>(), METH_FASTCALL | METH_KEYWORDS,
     "tzname($self, _dt)\n--\n\n"},
    {"dst", method_fn<DST_SPEC, dst_body>(), METH_FASTCALL | METH_KEYWORDS,
     "dst($self, _dt)\n--\n\n"},
    {"__copy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&copy_entry)),
     METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&copy_entry)),
     METH_O, nullptr},
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reduce_entry)),
     METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

char TZINFO_DOC[] = "TzInfo(hours, minutes)\n--\n\n";

PyType_Slot TZINFO_SLOTS[] = {
    {Py_tp_doc, TZINFO_DOC},
    {Py_tp_new, slot_fn(&new_entry)},
    {Py_tp_dealloc, slot_fn(&dealloc_entry)},
    {Py_tp_repr, slot_fn(&repr_entry)},
    {Py_tp_str, slot_fn(&str_entry)},
    {Py_tp_methods, TZINFO_METHODS},
    {0, nullptr},
};

// No base-type flag: the class cannot be subclassed.
PyType_Spec TZINFO_SPEC = {"karvo._karvo.TzInfo", sizeof(TzInfoObject), 0, Py_TPFLAGS_DEFAULT,
                           TZINFO_SLOTS};

// The class, created at its first use.
PyTypeObject* tzinfo_type() {
  PyTypeObject* cls = TZINFO_TYPE.load(std::memory_order_acquire);
  if (cls != nullptr) return cls;
  PyDateTime_CAPI* api = require_api();
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(api->TZInfoType)));
  PyObject* created = bases ? PyType_FromSpecWithBases(&TZINFO_SPEC, bases.get()) : nullptr;
  if (created == nullptr) {
    if (PyErr_Occurred()) PyErr_Print();
    binding::fault("failed to create type object for TzInfo");
  }
#if PY_VERSION_HEX < 0x030A0000
  // 3.9 copies a spec's doc without its signature line, and the class's __text_signature__ is
  // read from that copy; give it the whole text, as later versions keep. The type frees its doc
  // with PyObject_Free.
  auto* type = reinterpret_cast<PyTypeObject*>(created);
  void* doc = PyObject_Malloc(sizeof TZINFO_DOC);
  if (doc == nullptr) {
    Py_DECREF(created);
    binding::fault("failed to create type object for TzInfo");
  }
  std::memcpy(doc, TZINFO_DOC, sizeof TZINFO_DOC);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = static_cast<const char*>(doc);
#endif
  // Checked once for the class, so that instances need no check of their own.
  if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(created), api->TZInfoType)) {
    Py_DECREF(created);
    binding::fault("TzInfo instance is not a tzinfo");
  }
  PyTypeObject* expected = nullptr;
  if (!TZINFO_TYPE.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(created),
                                           std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

}  // namespace

// MARK: - Interface

PyDateTime_CAPI* import_datetime_api() {
  if (PyObject* module = PyImport_ImportModule("datetime")) {
    Py_DECREF(module);
  } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    return nullptr;
  } else {
    PyErr_Clear();  // the capsule import meets the same failure and reports it
  }
  return static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
}

PyDateTime_CAPI* datetime_api() {
  PyDateTime_CAPI* api = DATETIME_API.load(std::memory_order_acquire);
  if (api != nullptr) return api;
  api = import_datetime_api();
  if (api == nullptr) return nullptr;
  // The import can let other threads run; the first pointer stored wins (it is the same table).
  PyDateTime_CAPI* expected = nullptr;
  if (!DATETIME_API.compare_exchange_strong(expected, api, std::memory_order_acq_rel))
    return expected;
  return api;
}

Result<Ref> new_tzinfo(std::int8_t hours, std::uint8_t minutes, bool negative) {
  PyTypeObject* cls = tzinfo_type();
  if (SPARE_ZONES.count != 0) {
    // A spare is memory the class's own allocation gave out, its fields all set below: it
    // needs only its header made again, which takes a new reference to the class.
    PyObject* obj = SPARE_ZONES.items[--SPARE_ZONES.count];
    PyObject_Init(obj, cls);
    store_fields(obj, hours, minutes, negative);
    return Ref::steal(obj);
  }
  return allocate(cls, hours, minutes, negative);
}

#if PY_VERSION_HEX >= 0x030C0000
// The version tag that TzInfo's class had when its utcoffset was last found to be its own, or 0.
// Any change to the class or its bases takes its tag away, and from 3.12 on a tag is never given
// twice, so while the class keeps this one the method is still its own and need not be looked up
// again (a lookup finds the type cache through the thread state: on 3.13 it was an eighth of a
// date-time write). Before 3.12 tags can come round again; the lookup is made every time there.
std::atomic<unsigned int> OWN_UTCOFFSET_TAG{0};

// Read as an atomic would be (std::atomic_ref is missing from the C++ libraries of older
// compilers that build karvo).
unsigned int version_tag(PyTypeObject* cls) {
#if defined(__GNUC__) || defined(__clang__)
  return __atomic_load_n(&cls->tp_version_tag, __ATOMIC_ACQUIRE);
#else
  return *static_cast<volatile unsigned int*>(&cls->tp_version_tag);
#endif
}
#endif

bool own_offset_seconds(PyObject* tz, PyObject* utcoffset_name, int& seconds) {
  PyTypeObject* cls = TZINFO_TYPE.load(std::memory_order_acquire);
  // The class is a heap type: code can replace its utcoffset or its attribute lookup. Only its
  // own method is known to answer from the fields (it does not look at the datetime).
  if (cls == nullptr || Py_TYPE(tz) != cls || cls->tp_getattro != PyObject_GenericGetAttr)
    return false;
#if PY_VERSION_HEX >= 0x030C0000
  const unsigned int tag = version_tag(cls);
  if (tag == 0 || tag != OWN_UTCOFFSET_TAG.load(std::memory_order_relaxed)) {
#endif
    PyObject* method = _PyType_Lookup(cls, utcoffset_name);  // borrowed
    if (method == nullptr || Py_TYPE(method) != &PyMethodDescr_Type ||
        reinterpret_cast<PyMethodDescrObject*>(method)->d_method != &TZINFO_METHODS[1])
      return false;
#if PY_VERSION_HEX >= 0x030C0000
    // Kept only where the class had the same tag before the lookup as after it, so that the
    // method found belongs to that tag (a class with no tag yet gets one from the lookup, and
    // the next call keeps it).
    if (tag != 0 && version_tag(cls) == tag)
      OWN_UTCOFFSET_TAG.store(tag, std::memory_order_relaxed);
  }
#endif
  seconds = offset_seconds(as_tzinfo(tz));
  return true;
}

Result<Ref> make_datetime(const toml::TomlDateTime& record) {
  PyDateTime_CAPI* api = datetime_api();
  if (api == nullptr) {
    // An offset needs a TzInfo, which cannot exist without the table; but Ctrl-C that ends the
    // import is the caller's interrupt, which goes on as it is.
    if (record.date && record.time && record.offset &&
        !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
      require_api();
    return PyErr::fetch();
  }
  if (record.date) {
    const toml::TomlDate& d = *record.date;
    if (!record.time) return checked(api->Date_FromDate(d.year, d.month, d.day, api->DateType));
    const toml::TomlTime& t = *record.time;
    Ref zone;
    if (record.offset) {
      const toml::TomlOffset& o = *record.offset;
      KARVO_TRY(tz, o.z ? new_tzinfo(0, 0, false) : new_tzinfo(o.hours, o.minutes, o.negative));
      zone = std::move(tz);
    }
    return checked(api->DateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute, t.second,
                                                 static_cast<int>(t.nanosecond / 1000),
                                                 zone ? zone.get() : Py_None, api->DateTimeType));
  }
  if (record.time) {
    const toml::TomlTime& t = *record.time;
    return checked(api->Time_FromTime(
        t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000), Py_None, api->TimeType));
  }
  binding::fault("invalid TomlDateTime: either time or date (or both) are required");
}

}  // namespace karvo
