// karvo._native.loads: placeholder until the package's read options are built.
#include "binding/frame.hpp"
#include "src/native.hpp"

namespace karvo {

namespace {

PyObject* loads_placeholder(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "karvo._native.loads is not built yet");
  return nullptr;
}

}  // namespace

PyMethodDef NATIVE_LOADS_DEF{"loads", &loads_placeholder, METH_NOARGS, nullptr};

}  // namespace karvo
