// Python errors as values, internal faults, and the texts made of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/ref.hpp"

namespace binding {

// A Python exception to raise: either one the interpreter already made (fetched whole), or a
// deferred class plus message that becomes an instance only when raised or inspected.
class PyErr {
 public:
  // Takes the pending exception. None pending gives SystemError "attempted to fetch exception but
  // none was set". An internal fault raised back through Python continues as an internal fault.
  static PyErr fetch();
  // `type` is borrowed; the class must outlive the error (process-wide classes do).
  static PyErr deferred(PyObject* type, std::string message);

  PyErr(PyErr&&) noexcept = default;
  PyErr& operator=(PyErr&&) noexcept = default;

  // Sets the exception as the interpreter's pending one.
  void restore() &&;
  // The exception's class (borrowed).
  PyObject* type() const noexcept;
  // The exception instance (borrowed); creates it for a deferred error.
  PyObject* value();
  // "{qualified type name}: {str()}", with "<exception str() failed>" when str() raises.
  std::string text();
  // str() of the exception, with the same fallback.
  std::string str();

 private:
  PyErr() = default;
  void normalize();

  Ref type_;
  Ref value_;
  Ref traceback_;
  std::string message_;
  bool deferred_ = false;
};

// An impossible condition; it travels (by unwinding) to the call frame, which raises the
// internal-fault exception. Nothing else in the code unwinds.
struct InternalFault {
  std::string message;
};

// Writes a notice to standard error and starts an internal fault.
[[noreturn]] void fault(std::string message, const char* where = __builtin_FUNCTION());
// The interpreter could not create a basic object: print its error, then fault with
// "Python API call failed".
[[noreturn]] void api_failure(const char* where = __builtin_FUNCTION());

// Checks the result of a C API constructor that must not fail.
inline PyObject* check_api(PyObject* p, const char* where = __builtin_FUNCTION()) {
  if (p == nullptr) [[unlikely]]
    api_failure(where);
  return p;
}

// The process-wide internal-fault class (derived from BaseException), created at first need.
PyObject* internal_fault_class();

// Qualified name of an object's type, read from its __qualname__.
std::string type_qualname(PyObject* obj);

// Result of a fallible step: a value or a Python error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(PyErr err) : v_(std::in_place_index<1>, std::move(err)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  PyErr& error() & { return std::get<1>(v_); }
  PyErr&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, PyErr> v_;
};

// The value of a step that succeeds with nothing to hand over.
struct Ok {};
// Outcome of a fallible step with no value: Ok, or a Python error. The one status shape of
// binding/ and src/ (`return Ok{};`, `KARVO_CHECK(step())`).
using Status = Result<Ok>;

// UTF-8 text of a str (a view into the str), or the interpreter's error.
Result<std::string_view> utf8_view(PyObject* str);

// "'{}' object cannot be converted to '{}'" as a deferred TypeError.
PyErr conversion_error(PyObject* obj, const char* expected);

// Text of a Python error met inside a call: "{qualname}: {str}"; the error is consumed.
std::string error_text(PyErr&& err);

}  // namespace binding

// Early return of the error of a Result-producing expression.
#define KARVO_TRY(var, expr)                                      \
  auto var##_result = (expr);                                     \
  if (!var##_result.ok()) return std::move(var##_result).error(); \
  auto var = std::move(var##_result).value()

// Early return of the error of a Result-producing expression whose value is not needed.
#define KARVO_CHECK(expr)                                                       \
  do {                                                                          \
    auto karvo_check_result = (expr);                                           \
    if (!karvo_check_result.ok()) return std::move(karvo_check_result).error(); \
  } while (0)
