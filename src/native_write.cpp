// karvo._native.dumps: the package's writing options on top of the walker of serialize.
#include <string>

#include "binding/frame.hpp"
#include "src/lib.hpp"
#include "src/native.hpp"
#include "src/ser.hpp"

namespace karvo {

namespace {

using binding::PyErr;
using binding::Ref;
using binding::Result;
using binding::Slots;

// The package's class for refused types, a TomlSerializationError that is also a TypeError, so
// that code catching TypeError (as other writers raise it) still catches it. It is found on the
// package when an error needs it; without the package the plain class serves.
Ref type_error_class() {
  Ref base = Ref::borrow(toml_serialization_error_class());
  Ref package = Ref::steal(PyImport_ImportModule("karvo"));
  if (!package) {
    PyErr_Clear();
    return base;
  }
  Ref cls = Ref::steal(PyObject_GetAttrString(package.get(), "TomlSerializationTypeError"));
  if (!cls || !PyType_Check(cls.get()) || PyObject_IsSubclass(cls.get(), base.get()) != 1) {
    PyErr_Clear();
    return base;
  }
  return cls;
}

Result<bool> arg_flag(const char* param, PyObject* obj) {
  int truth = PyObject_IsTrue(obj);
  if (truth < 0) return binding::argument_error(param, PyErr::fetch());
  return truth == 1;
}

Result<std::size_t> arg_indent(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return binding::argument_error("indent", PyErr::fetch());
  Py_ssize_t indent = PyLong_AsSsize_t(index.get());
  if (indent == -1 && PyErr_Occurred()) return binding::argument_error("indent", PyErr::fetch());
  if (indent < 0) return PyErr::deferred(PyExc_ValueError, "Indent width must be non-negative");
  return static_cast<std::size_t>(indent);
}

// The exception of a failed write, with the Python exception met on the way as its cause. An
// exception that is not an Exception (KeyboardInterrupt, SystemExit) goes on as it is.
PyErr write_error(WriteFailure failure) {
  if (failure.cause && !PyErr_GivenExceptionMatches(failure.cause->type(), PyExc_Exception)) {
    return std::move(*failure.cause);
  }
  Ref cls = failure.type_error ? type_error_class() : Ref::borrow(toml_serialization_error_class());
  Ref msg = Ref::steal(binding::check_api(PyUnicode_FromStringAndSize(
      failure.text.data(), static_cast<Py_ssize_t>(failure.text.size()))));
  Ref exc = Ref::steal(PyObject_CallOneArg(cls.get(), msg.get()));
  if (!exc) return PyErr::fetch();
  if (failure.cause) {
    PyObject* cause = failure.cause->value();
    if (cause != nullptr) PyException_SetCause(exc.get(), Ref::borrow(cause).release());
  }
  PyErr_SetObject(cls.get(), exc.get());
  return PyErr::fetch();
}

// Whether an optional argument was given as something other than None.
bool given(PyObject* arg) {
  return arg != nullptr && arg != Py_None;
}

// dumps(obj, /, *, pretty=False, none_value=None, indent=4, multiline_strings=None,
// default=None): karvo.dumps itself, so that the package adds no call of its own.
Result<Ref> write_body(const Slots& slots, bool utf8_bytes) {
  WriteOptions options;
  options.utf8_bytes = utf8_bytes;
  options.second_look = true;
  if (slots[1] != nullptr) {
    KARVO_TRY(pretty, arg_flag("pretty", slots[1]));
    options.pretty = pretty;
  }
  KARVO_TRY(none_value, binding::arg_optional_text("none_value", slots[2]));
  options.none_value = none_value;
  if (slots[3] != nullptr) {
    KARVO_TRY(indent, arg_indent(slots[3]));
    options.indent = indent;
  }
  if (given(slots[4])) {
    KARVO_TRY(multiline, arg_flag("multiline_strings", slots[4]));
    options.multiline = multiline ? toml::WriterSettings::Multiline::always
                                  : toml::WriterSettings::Multiline::never;
  }
  if (given(slots[5])) {
    if (!PyCallable_Check(slots[5])) {
      return PyErr::deferred(
          PyExc_TypeError,
          "argument 'default': '" + binding::type_qualname(slots[5]) + "' object is not callable");
    }
    options.default_fn = slots[5];
  }
  WriteFailure failure;
  Ref result = serialize_object(slots[0], options, failure);
  if (result) return result;
  return write_error(std::move(failure));
}

Result<Ref> dumps_body(PyObject*, const Slots& slots) {
  return write_body(slots, false);
}

// The same, giving the UTF-8 bytes: what karvo.dump writes to a binary file or a path, with no
// str made on the way.
Result<Ref> dumps_utf8_body(PyObject*, const Slots& slots) {
  return write_body(slots, true);
}

constexpr binding::ParamSpec DUMPS_SPEC{"dumps",
                                        nullptr,
                                        {"obj"},
                                        1,
                                        1,
                                        1,
                                        {{{"pretty", false},
                                          {"none_value", false},
                                          {"indent", false},
                                          {"multiline_strings", false},
                                          {"default", false}}},
                                        5};

constexpr const char* DUMPS_DOC =
    "dumps(obj, /, *, pretty=False, none_value=None, indent=4, multiline_strings=None, "
    "default=None)\n--\n\n"
    "Write ``obj`` (normally a mapping) as TOML text.\n\n"
    "``pretty`` selects the readable layout (multi-line arrays, literal strings).\n"
    "``None`` is written as ``none_value``, or left out without it. ``indent`` is\n"
    "the number of spaces before each element of a multi-line array (pretty\n"
    "layout). ``multiline_strings`` writes text holding a line feed as a\n"
    "multi-line string (True), never (False), or as the layout does (None: only\n"
    "the pretty layout does).\n\n"
    "Any mapping is written as a table, subclasses of the written types as their\n"
    "base type, and decimal.Decimal as a float with its own digits. ``default``\n"
    "is called with any other object, and its result is written in its place.\n\n"
    "Raises TomlSerializationError; for an object or key of a type that cannot\n"
    "be written, TomlSerializationTypeError, which is also a TypeError.";

}  // namespace

PyMethodDef NATIVE_DUMPS_DEF{"dumps",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                 &binding::fastcall<DUMPS_SPEC, dumps_body>)),
                             METH_FASTCALL | METH_KEYWORDS, DUMPS_DOC};

// Its argument errors name dumps(), which is what karvo.dump was known to call.
PyMethodDef NATIVE_DUMPS_UTF8_DEF{
    "dumps_utf8",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&binding::fastcall<DUMPS_SPEC, dumps_utf8_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    "dumps_utf8(obj, /, *, pretty=False, none_value=None, indent=4, multiline_strings=None, "
    "default=None)\n--\n\n"
    "dumps() as UTF-8 bytes, made without a str in between."};

}  // namespace karvo
