// Owned Python references: one move-only holder per reference the code owns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace binding {

class Ref {
 public:
  Ref() noexcept = default;
  // Adopts a new reference (may be null).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object (may be null).
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Pairs Py_EnterRecursiveCall with Py_LeaveRecursiveCall so no early return skips the second.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) noexcept
      : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the interpreter's limit was hit; a RecursionError is then pending.
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

}  // namespace binding
