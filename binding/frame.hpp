// The call frame: every entry from the interpreter runs its body here. The body's outcome (a
// value or a Python error) becomes a new reference or a raised exception, and an internal fault
// becomes the internal-fault exception; nothing unwinds into the interpreter.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>

#include "binding/args.hpp"
#include "binding/error.hpp"

namespace binding {

namespace detail {

[[noreturn]] inline void abort_in_frame() noexcept {
  std::fputs("karvo: fatal: a fault escaped while the call frame handled another fault\n", stderr);
  std::abort();
}

// Raises the internal-fault exception with `message`; returns null for the entry to hand back.
inline PyObject* raise_fault(const std::string& message) noexcept {
  try {
    PyObject* cls = internal_fault_class();
    if (cls == nullptr) return nullptr;  // its creation left an error pending
    const std::string& text = message.empty() ? std::string("internal fault") : message;
    Ref msg =
        Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (msg) PyErr_SetObject(cls, msg.get());
  } catch (...) {
    abort_in_frame();
  }
  return nullptr;
}

}  // namespace detail

// Runs `body` (returning Result<Ref>) and converts its outcome for the C API.
template <class Body>
PyObject* run_frame(Body&& body) noexcept {
  try {
    Result<Ref> r = body();
    if (r.ok()) return std::move(r).value().release();
    std::move(r).error().restore();
    return nullptr;
  } catch (InternalFault& f) {
    return detail::raise_fault(f.message);
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return detail::raise_fault("unknown internal fault");
  }
}

// Fast call with keywords through a parameter description. `Fn(self, slots)` -> Result<Ref>.
template <const ParamSpec& Spec, Result<Ref> (*Fn)(PyObject*, const Slots&)>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
  return run_frame([&]() -> Result<Ref> {
    Slots slots;
    KARVO_CHECK(bind_fastcall(Spec, args, nargs, kwnames, slots));
    return Fn(self, slots);
  });
}

// Deallocation: no caller to report to, so a fault goes to the unraisable hook.
template <class Body>
void run_dealloc_frame(PyObject* obj, Body&& body) noexcept {
  try {
    body();
  } catch (InternalFault& f) {
    detail::raise_fault(f.message);
    PyErr_WriteUnraisable(obj);
  } catch (...) {
    detail::raise_fault("unknown internal fault");
    PyErr_WriteUnraisable(obj);
  }
}

}  // namespace binding
