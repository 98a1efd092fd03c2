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

// The calling thread's count of native recursion, the one Py_EnterRecursiveCall keeps. Where
// the thread state shows that count (3.11 to 3.13, as their own inline forms of the two calls
// read it), a level costs a decrement of it, and the function is called only where the count
// is spent, so that the interpreter itself decides and raises the RecursionError there; on
// 3.13 each call looks the thread state up through thread-local storage, which cost as much as
// the rest of a nested write's containers. Elsewhere every level calls the functions. The
// thread state is looked up once, by the constructor, on the thread that runs the whole walk.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(USE_STACKCHECK) && \
    !defined(Py_LIMITED_API)
#define KARVO_INLINE_RECURSION_COUNT 1
#else
#define KARVO_INLINE_RECURSION_COUNT 0
#endif

class RecursionCount {
 public:
  RecursionCount() noexcept
#if KARVO_INLINE_RECURSION_COUNT
      : tstate_(PyThreadState_Get())
#endif
  {
  }
  RecursionCount(const RecursionCount&) = delete;
  RecursionCount& operator=(const RecursionCount&) = delete;

  // False when the interpreter's limit was hit; a RecursionError is then pending and the level
  // was not entered.
  [[gnu::always_inline]] bool enter(const char* where) noexcept {
#if KARVO_INLINE_RECURSION_COUNT
    int& left = remaining();
    if (left > 0) [[likely]] {
      --left;
      return true;
    }
#endif
    return Py_EnterRecursiveCall(where) == 0;
  }
  [[gnu::always_inline]] void leave() noexcept {
#if KARVO_INLINE_RECURSION_COUNT
    ++remaining();
#else
    Py_LeaveRecursiveCall();
#endif
  }

 private:
#if KARVO_INLINE_RECURSION_COUNT
  int& remaining() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return tstate_->c_recursion_remaining;
#else
    return tstate_->recursion_remaining;
#endif
  }
  PyThreadState* tstate_;
#endif
};

// Pairs the entering of a level with its leaving, so no early return skips the second.
class RecursionGuard {
 public:
  RecursionGuard(RecursionCount& count, const char* where) noexcept
      : count_(count), entered_(count.enter(where)) {}
  ~RecursionGuard() {
    if (entered_) count_.leave();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the interpreter's limit was hit; a RecursionError is then pending.
  bool entered() const noexcept { return entered_; }

 private:
  RecursionCount& count_;
  bool entered_;
};

}  // namespace binding
