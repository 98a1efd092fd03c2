// The module: definition, start-up, and the three exported functions.
#include "src/lib.hpp"

#include <string>

#include "binding/frame.hpp"
#include "src/de.hpp"
#include "src/ser.hpp"

namespace karvo {

using binding::PyErr;
using binding::Ref;
using binding::Result;
using binding::Slots;

namespace {

// MARK: - Process-wide cells

PyObject* MODULE_CELL = nullptr;
PyObject* PARSING_ERROR_CELL = nullptr;
PyObject* SERIALIZATION_ERROR_CELL = nullptr;

PyObject* exception_class(PyObject*& cell, const char* qualified_name) {
  if (cell != nullptr) return cell;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified_name, nullptr, PyExc_ValueError, nullptr);
  if (cls == nullptr) {
    std::string why = PyErr::fetch().text();
    binding::fault("Failed to initialize new exception type.: " + why);
  }
  if (cell == nullptr) {
    cell = cls;
  } else {
    Py_DECREF(cls);
  }
  return cell;
}

}  // namespace

binding::Status claim_interpreter() {
  // Only the main interpreter, which outlives every other, may own the process-wide cells: a
  // sub-interpreter's objects die with it, and an isolated one has an allocator of its own. The
  // check marks nothing, so a refused sub-interpreter leaves the main one free to import later.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    return PyErr::deferred(PyExc_ImportError,
                           "karvo does not support sub-interpreters: it can be imported only in "
                           "the main interpreter");
  }
  return binding::Ok{};
}

PyObject* toml_parsing_error_class() {
  return exception_class(PARSING_ERROR_CELL, "karvo._karvo.TomlParsingError");
}
PyObject* toml_serialization_error_class() {
  return exception_class(SERIALIZATION_ERROR_CELL, "karvo._karvo.TomlSerializationError");
}

namespace {

// MARK: - Entry points

Ref new_str(std::string_view s) {
  return Ref::steal(
      binding::check_api(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

// Sets the error attributes that tomllib.TOMLDecodeError carries; positions in characters, as
// the failure's position has them. `doc_obj` is the caller's own str: no copy of a large
// document.
void set_decode_attributes(PyObject* exc, PyObject* doc_obj, const ParseFailure& f) {
  Ref msg = new_str(f.message);
  Ref pos, lineno, colno;
  if (f.position) {
    pos = Ref::steal(binding::check_api(PyLong_FromSize_t(f.position->char_offset)));
    lineno = Ref::steal(binding::check_api(PyLong_FromSize_t(f.position->line)));
    colno = Ref::steal(binding::check_api(PyLong_FromSize_t(f.position->char_column)));
  }
  struct {
    const char* name;
    PyObject* value;
  } attrs[] = {{"msg", msg.get()},
               {"doc", doc_obj},
               {"pos", pos ? pos.get() : Py_None},
               {"lineno", lineno ? lineno.get() : Py_None},
               {"colno", colno ? colno.get() : Py_None}};
  for (auto& a : attrs) {
    if (PyObject_SetAttrString(exc, a.name, a.value) < 0) PyErr_Clear();
  }
}

}  // namespace

PyErr parse_error(PyObject* doc_obj, const ParseFailure& failure) {
  PyObject* cls = toml_parsing_error_class();
  Ref msg = new_str(failure.text);
  Ref exc = Ref::steal(PyObject_CallOneArg(cls, msg.get()));
  if (!exc) return PyErr::fetch();
  set_decode_attributes(exc.get(), doc_obj, failure);
  PyErr_SetObject(cls, exc.get());
  return PyErr::fetch();
}

namespace {

Result<Ref> deserialize_body(PyObject*, const Slots& slots) {
  // The reader works on views into the argument's UTF-8 text (or, for a very large non-ASCII
  // str, into a private copy of it): a str cannot change, and the caller keeps it alive for the
  // whole call.
  std::optional<Utf8Copy> copy =
      PyUnicode_Check(slots[0]) ? Utf8Copy::of(slots[0]) : std::optional<Utf8Copy>();
  std::string_view text;
  if (copy) {
    text = copy->text();
  } else {
    KARVO_TRY(own, binding::arg_text("toml_data", slots[0]));
    text = own;
  }
  KARVO_TRY(none_value, binding::arg_optional_text("none_value", slots[1]));
  ParseFailure failure;
  Ref result = deserialize_text(text, none_value, failure, {}, copy ? &*copy : nullptr);
  if (result) return result;
  if (failure.raised) return std::move(*failure.raised);  // a signal handler's exception
  return parse_error(slots[0], failure);
}

Result<Ref> serialize_common(const Slots& slots, bool pretty) {
  PyObject* obj = slots[0];  // borrowed from the caller
  KARVO_TRY(none_value, binding::arg_optional_text("none_value", slots[1]));
  std::string error;
  Ref result = serialize_object(obj, none_value, pretty, error);
  if (result) return result;
  if (PyErr_Occurred()) return PyErr::fetch();  // Ctrl-C, or what else a signal handler raised
  return PyErr::deferred(toml_serialization_error_class(), std::move(error));
}

Result<Ref> serialize_body(PyObject*, const Slots& slots) {
  return serialize_common(slots, false);
}
Result<Ref> serialize_pretty_body(PyObject*, const Slots& slots) {
  return serialize_common(slots, true);
}

constexpr binding::ParamSpec DESERIALIZE_SPEC{
    "deserialize", nullptr, {"toml_data", "none_value"}, 2, 0, 1, {}, 0};
constexpr binding::ParamSpec SERIALIZE_SPEC{"serialize", nullptr, {"obj", "none_value"}, 2, 0, 1,
                                            {},          0};
constexpr binding::ParamSpec SERIALIZE_PRETTY_SPEC{
    "serialize_pretty", nullptr, {"obj", "none_value"}, 2, 0, 1, {}, 0};

PyMethodDef DESERIALIZE_DEF{
    "deserialize",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&binding::fastcall<DESERIALIZE_SPEC, deserialize_body>)),
    METH_FASTCALL | METH_KEYWORDS, "deserialize(toml_data, none_value=None)\n--\n\n"};
PyMethodDef SERIALIZE_DEF{"serialize",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              &binding::fastcall<SERIALIZE_SPEC, serialize_body>)),
                          METH_FASTCALL | METH_KEYWORDS, "serialize(obj, none_value=None)\n--\n\n"};
PyMethodDef SERIALIZE_PRETTY_DEF{
    "serialize_pretty",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        &binding::fastcall<SERIALIZE_PRETTY_SPEC, serialize_pretty_body>)),
    METH_FASTCALL | METH_KEYWORDS, "serialize_pretty(obj, none_value=None)\n--\n\n"};

// MARK: - Module definition and start-up

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_karvo",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: attached by the module body
    nullptr,   // m_slots: single-phase initialisation
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

// Adds `value` (stolen) as attribute `name`, recording the name in __all__.
binding::Status add_attribute(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
    PyErr_Clear();
    all = Ref::steal(binding::check_api(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyErr::fetch();
  }
  if (!PyList_Check(all.get())) return binding::conversion_error(all.get(), "PyList");
  Ref name_obj = new_str(name);
  if (PyList_Append(all.get(), name_obj.get()) < 0) {
    binding::fault("could not append __name__ to __all__: " + PyErr::fetch().text());
  }
  if (PyObject_SetAttr(module, name_obj.get(), value.get()) < 0) return PyErr::fetch();
  return binding::Ok{};
}

binding::Status module_body(PyObject* module) {
  KARVO_CHECK(add_attribute(module, "TomlParsingError", Ref::borrow(toml_parsing_error_class())));
  KARVO_CHECK(add_attribute(module, "TomlSerializationError",
                            Ref::borrow(toml_serialization_error_class())));
  // KARVO_VERSION: pyproject.toml's version, given by the build (CMakeLists.txt).
  KARVO_CHECK(add_attribute(module, "__version__", new_str(KARVO_VERSION)));
  KARVO_CHECK(add_attribute(module, "VERSION", new_str(KARVO_VERSION)));
  for (PyMethodDef* def : {&DESERIALIZE_DEF, &SERIALIZE_DEF, &SERIALIZE_PRETTY_DEF}) {
    Ref fn = Ref::steal(PyCMethod_New(def, nullptr, nullptr, nullptr));
    if (!fn) return PyErr::fetch();
    Ref fn_name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!fn_name) return PyErr::fetch();
    KARVO_TRY(name, binding::arg_text("__name__", fn_name.get()));
    std::string name_text(name);
    KARVO_CHECK(add_attribute(module, name_text.c_str(), std::move(fn)));
  }
  return binding::Ok{};
}

Result<Ref> init_body() {
  KARVO_CHECK(claim_interpreter());
  if (MODULE_CELL != nullptr) return Ref::borrow(MODULE_CELL);
  Ref module = Ref::steal(PyModule_Create2(&MODULE_DEF, PYTHON_API_VERSION));
  if (!module) return PyErr::fetch();
  KARVO_CHECK(module_body(module.get()));
  if (MODULE_CELL == nullptr) MODULE_CELL = module.release();
  return Ref::borrow(MODULE_CELL);
}

}  // namespace

}  // namespace karvo

PyMODINIT_FUNC PyInit__karvo() {
  return binding::run_frame([] { return karvo::init_body(); });
}
