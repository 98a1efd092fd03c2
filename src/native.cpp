// Definition and start-up of karvo._native (see src/native.hpp).
#include "src/native.hpp"

#include "binding/frame.hpp"
#include "src/lib.hpp"

namespace karvo {

namespace {

PyModuleDef NATIVE_MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_native",  // m_name
    "Native options of the karvo package; use karvo.loads and karvo.dumps.",
    0,        // m_size
    nullptr,  // m_methods: attached below
    nullptr,  // m_slots: single-phase initialisation, as _karvo
    nullptr,
    nullptr,
    nullptr,
};

PyObject* NATIVE_MODULE_CELL = nullptr;

binding::Result<binding::Ref> native_init_body() {
  KARVO_CHECK(claim_interpreter());
  // A repeated init hands out the same module object under a new reference, so the functions are
  // made once.
  if (NATIVE_MODULE_CELL != nullptr) return binding::Ref::borrow(NATIVE_MODULE_CELL);
  binding::Ref module = binding::Ref::steal(PyModule_Create(&NATIVE_MODULE_DEF));
  if (!module) return binding::PyErr::fetch();
  // A function object keeps a pointer to its definition, so each of these must have static
  // storage.
  for (PyMethodDef* def :
       {&NATIVE_LOADS_DEF, &NATIVE_LOAD_UTF8_DEF, &NATIVE_DUMPS_DEF, &NATIVE_DUMPS_UTF8_DEF,
        &NATIVE_SET_UTF8_COPY_MIN_DEF, &NATIVE_SET_UTF8_RELEASE_LAG_DEF}) {
    binding::Ref fn = binding::Ref::steal(PyCMethod_New(def, nullptr, nullptr, nullptr));
    if (!fn || PyObject_SetAttrString(module.get(), def->ml_name, fn.get()) < 0) {
      return binding::PyErr::fetch();
    }
  }
  // Filled only once every function is attached: a failure above leaves the cell null, and a later
  // import starts afresh.
  NATIVE_MODULE_CELL = module.release();
  return binding::Ref::borrow(NATIVE_MODULE_CELL);
}

}  // namespace

}  // namespace karvo

// The import system looks up PyInit_ followed by the module name, hence two underscores before
// native.
PyMODINIT_FUNC PyInit__native() {
  return binding::run_frame([] { return karvo::native_init_body(); });
}
