// karvo._native.dumps: placeholder until the package's write options are built.
#include "binding/frame.hpp"
#include "src/native.hpp"

namespace karvo {

namespace {

PyObject* dumps_placeholder(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "karvo._native.dumps is not built yet");
  return nullptr;
}

}  // namespace

PyMethodDef NATIVE_DUMPS_DEF{"dumps", &dumps_placeholder, METH_NOARGS, nullptr};

}  // namespace karvo
