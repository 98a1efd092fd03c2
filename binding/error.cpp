/*
 * Carries Python exceptions as C++ values and starts internal faults. An error begins either
 * fetched from the interpreter or deferred as a class and message; asking for its value or text
 * turns the deferred form into an instance, and restoring it hands it back to the interpreter.
 * Faults travel separately, as a thrown C++ exception, and fetching recognises one that passed
 * through Python and throws it again. The text helpers clear the errors they meet and use fallback
 * wording, so building a message leaves no new exception pending.
 */
#include "binding/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace binding {

namespace {

// Null until first needed. The reference is kept for reuse, and fetch() skips its fault test while
// this is null.
PyObject* INTERNAL_FAULT_CLASS = nullptr;

constexpr const char* INTERNAL_FAULT_DOC =
    "Reports an internal fault of karvo: a condition its code treats as impossible.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it normally "
    "propagates to the top level and ends the interpreter.";

// Returns a new str, or null with the interpreter's error cleared.
PyObject* str_or_null(PyObject* obj) {
  PyObject* s = PyObject_Str(obj);
  if (s == nullptr) PyErr_Clear();
  return s;
}

std::string utf8_or(PyObject* str, const char* fallback) {
  if (str == nullptr || !PyUnicode_Check(str)) return fallback;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) {
    PyErr_Clear();
    // Lone surrogates: show them as U+FFFD rather than failing the message.
    Ref b = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "replace"));
    if (!b) {
      PyErr_Clear();
      return fallback;
    }
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
  }
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

PyObject* internal_fault_class() {
  if (INTERNAL_FAULT_CLASS == nullptr) {
    PyObject* cls = PyErr_NewExceptionWithDoc("karvo._karvo.InternalFault", INTERNAL_FAULT_DOC,
                                              PyExc_BaseException, nullptr);
    if (cls == nullptr) return nullptr;
    // Creating the class can let other code run and fill the global first. The first class stored
    // wins, so that type checks against it keep working.
    if (INTERNAL_FAULT_CLASS == nullptr) {
      INTERNAL_FAULT_CLASS = cls;
    } else {
      Py_DECREF(cls);
    }
  }
  return INTERNAL_FAULT_CLASS;
}

void fault(std::string message, const char* where) {
  // Printed before the throw because the message is moved into the exception on the next line.
  std::fprintf(stderr, "karvo: internal fault in %s: %s\n", where, message.c_str());
  throw InternalFault{std::move(message)};
}

void api_failure(const char* where) {
  // PyErr_Print also clears the error, so it does not linger while the fault unwinds.
  if (PyErr_Occurred()) PyErr_Print();
  fault("Python API call failed", where);
}

std::string type_qualname(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  // Attribute lookup on the type can fail or give something other than a str; both cases end in
  // the same placeholder.
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return utf8_or(name.get(), "<failed to extract type name>");
}

// Creates no Python object, only a reference to `type`. The message must be UTF-8, since it is
// decoded as such when the error is raised or inspected.
PyErr PyErr::deferred(PyObject* type, std::string message) {
  PyErr e;
  e.type_ = Ref::borrow(type);
  e.message_ = std::move(message);
  e.deferred_ = true;
  return e;
}

PyErr PyErr::fetch() {
  PyErr e;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr)
    return deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
  e.value_ = Ref::steal(exc);
  e.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
#else
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr)
    return deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
  // PyErr_Fetch may return a bare class or a message as the value. Normalizing makes it an
  // instance, which value() and the fault check rely on.
  PyErr_NormalizeException(&t, &v, &tb);
  // The traceback is fetched separately, so it is attached to the instance for code that sees only
  // the value.
  if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.traceback_ = Ref::steal(tb);
#endif
  // An internal fault that came back through Python code stays an internal fault.
  if (INTERNAL_FAULT_CLASS != nullptr && e.value_ &&
      PyObject_TypeCheck(e.value_.get(), reinterpret_cast<PyTypeObject*>(INTERNAL_FAULT_CLASS))) {
    // The text is taken first because restore() below empties `e`.
    std::string message = e.str();
    std::fprintf(stderr, "karvo: an internal fault was raised through Python code:\n");
    Ref value = Ref::borrow(e.value_.get());
    std::move(e).restore();
    PyErr_PrintEx(0);
    fault(std::move(message));
  }
  return e;
}

PyObject* PyErr::type() const noexcept {
  return type_.get();
}

void PyErr::normalize() {
  if (!deferred_) return;
  deferred_ = false;
  // Bringing a deferred error into its final form lets other threads run meanwhile.
  PyThreadState* saved = PyEval_SaveThread();
  PyGILState_STATE gil = PyGILState_Ensure();
  Ref msg = Ref::steal(
      PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
  PyObject* value = msg ? PyObject_CallOneArg(type_.get(), msg.get()) : nullptr;
  PyGILState_Release(gil);
  PyEval_RestoreThread(saved);
  // Creating the instance failed, so this error becomes the one that was raised meanwhile; its
  // class may differ from the deferred one.
  if (value == nullptr) {
    *this = fetch();
    return;
  }
  value_ = Ref::steal(value);
}

PyObject* PyErr::value() {
  normalize();
  return value_.get();
}

void PyErr::restore() && {
  if (deferred_) {
    // No instance is built here: PyErr_SetObject gets the class and the message and leaves the
    // rest to the interpreter.
    Ref msg = Ref::steal(
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!msg) return;  // the interpreter's MemoryError is pending instead
    PyErr_SetObject(type_.get(), msg.get());
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on the instance alone is handed over, so the separate reference to its class is
  // dropped.
  type_ = Ref();
  PyErr_SetRaisedException(value_.release());
#else
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
}

std::string PyErr::str() {
  PyObject* v = value();
  Ref s = Ref::steal(v ? str_or_null(v) : nullptr);
  if (!s) return "<exception str() failed>";
  return utf8_or(s.get(), "<exception str() failed>");
}

std::string PyErr::text() {
  // Must run before the name is read: str() may create the instance, and a failure there replaces
  // type_ as well. Name and body then describe the same exception.
  std::string body = str();
  Ref name = Ref::steal(PyObject_GetAttrString(type_.get(), "__qualname__"));
  std::string out;
  if (name) {
    out = utf8_or(name.get(), "<unknown>");
  } else {
    PyErr_Clear();
    out = reinterpret_cast<PyTypeObject*>(type_.get())->tp_name;
  }
  out += ": ";
  out += body;
  return out;
}

std::string error_text(PyErr&& err) {
  // Moving into a local releases the exception when this returns, not when the caller's object
  // dies.
  PyErr e = std::move(err);
  return e.text();
}

// For the integer 5 and "PyString" the text is "'int' object cannot be converted to 'PyString'".
PyErr conversion_error(PyObject* obj, const char* expected) {
  std::string msg = "'";
  msg += type_qualname(obj);
  msg += "' object cannot be converted to '";
  msg += expected;
  msg += "'";
  return PyErr::deferred(PyExc_TypeError, std::move(msg));
}

// The bytes belong to `str`, which caches its UTF-8 form, so the view must not outlive it. On
// failure the pending exception is moved into the result and cleared from the interpreter.
Result<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) return PyErr::fetch();
  return std::string_view(p, static_cast<size_t>(n));
}

}  // namespace binding
