// karvo._native.loads(s, /, *, parse_float=float, toml_version="1.1", none_value=None): the
// package's karvo.loads itself, so that a call costs no Python frame; karvo.load reads through
// it. The core is the one deserialize uses.
#include <cstdint>
#include <cstdio>
#include <string>

#include "binding/frame.hpp"
#include "src/de.hpp"
#include "src/lib.hpp"
#include "src/native.hpp"
#include "toml/reader.hpp"
#include "toml/utf8.hpp"

namespace karvo {

using binding::PyErr;
using binding::Ref;
using binding::Result;
using binding::Slots;

namespace {

// True for TOML 1.1, false for 1.0; anything else is a ValueError naming the two.
Result<bool> toml_version_arg(PyObject* v) {
  if (PyUnicode_Check(v)) {
    if (PyUnicode_CompareWithASCIIString(v, "1.1") == 0) return true;
    if (PyUnicode_CompareWithASCIIString(v, "1.0") == 0) return false;
  }
  Ref repr = Ref::steal(PyObject_Repr(v));
  if (!repr) return PyErr::fetch();
  KARVO_TRY(shown, binding::utf8_view(repr.get()));
  return PyErr::deferred(PyExc_ValueError,
                         "toml_version must be '1.0' or '1.1', not " + std::string(shown));
}

// A str that holds a lone surrogate has no UTF-8 text. It is reported as a parse error at the
// first such character, over its text with the surrogates passed through (three bytes each, as
// any other character of the Basic Multilingual Plane), so that positions count as usual.
PyErr lone_surrogate_error(PyObject* doc_obj) {
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(doc_obj, "utf-8", "surrogatepass"));
  if (!bytes) return PyErr::fetch();
  const std::string_view text(PyBytes_AS_STRING(bytes.get()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  // A surrogate U+D800..U+DFFF is ED A0..BF xx; ED 80..9F xx is an ordinary character.
  std::size_t at = 0;
  while (at + 2 < text.size() && !(static_cast<unsigned char>(text[at]) == 0xED &&
                                   static_cast<unsigned char>(text[at + 1]) >= 0xA0))
    ++at;
  if (at + 2 >= text.size()) binding::fault("a str refused as UTF-8 holds no lone surrogate");
  const std::uint32_t code = 0xD000u | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", code);
  toml::ReadError error{toml::ErrorKind::LoneSurrogate,
                        std::string("lone surrogate found: `\\u{") + hex + "}`",
                        at,
                        {}};
  ParseFailure failure;
  failure.position = toml::locate(text, at);
  failure.text = error.render(failure.position);
  failure.message = std::move(error.message);
  return parse_error(doc_obj, failure);
}

// The TypeError for a document that is not a str, with a hint for bytes.
PyErr not_a_str(PyObject* doc_obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(doc_obj)), "__name__"));
  if (!name) return PyErr::fetch();
  Result<std::string_view> shown = binding::utf8_view(name.get());
  if (!shown.ok()) return std::move(shown).error();
  std::string msg = "loads() takes a str, not '" + std::string(shown.value()) + "'";
  if (PyBytes_Check(doc_obj) || PyByteArray_Check(doc_obj))
    msg += "; decode bytes first or use load()";
  return PyErr::deferred(PyExc_TypeError, std::move(msg));
}

// Reads `text` with the options in slots 1 to 3 (parse_float, toml_version, none_value; null if
// omitted), checked in that order after the document. A parse error is raised over the document
// str that `doc` gives: the argument itself, or one made only when it is needed.
template <typename Doc>
Result<Ref> read_with_options(std::string_view text, const Slots& slots, bool toml_1_1, Doc doc,
                              Utf8Copy* copy = nullptr) {
  KARVO_TRY(none_value, binding::arg_optional_text("none_value", slots[3]));
  LoadOptions options;
  options.toml_1_1 = toml_1_1;
  // float itself takes the reader's own conversion, the path of deserialize.
  PyObject* parse_float = slots[1];
  if (parse_float != nullptr && parse_float != reinterpret_cast<PyObject*>(&PyFloat_Type))
    options.parse_float = parse_float;
  ParseFailure failure;
  Ref result = deserialize_text(text, none_value, failure, options, copy);
  if (result) return result;
  if (failure.raised) return std::move(*failure.raised);
  KARVO_TRY(doc_obj, doc());
  return parse_error(doc_obj.get(), failure);
}

Result<bool> toml_version_slot(const Slots& slots) {
  if (slots[2] == nullptr) return true;
  return toml_version_arg(slots[2]);
}

// Slots: s, then the keyword-only parse_float, toml_version and none_value (null if omitted).
Result<Ref> loads_body(PyObject*, const Slots& slots) {
  PyObject* doc_obj = slots[0];  // borrowed, as every slot
  if (!PyUnicode_Check(doc_obj)) return not_a_str(doc_obj);
  KARVO_TRY(toml_1_1, toml_version_slot(slots));
  if (std::optional<Utf8Copy> copy = Utf8Copy::of(doc_obj)) {
    return read_with_options(
        copy->text(), slots, toml_1_1, [doc_obj]() -> Result<Ref> { return Ref::borrow(doc_obj); },
        &*copy);
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(doc_obj, &size);
  if (data == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return PyErr::fetch();
    PyErr_Clear();
    return lone_surrogate_error(doc_obj);
  }
  const std::string_view text(data, static_cast<std::size_t>(size));
  return read_with_options(text, slots, toml_1_1,
                           [doc_obj]() -> Result<Ref> { return Ref::borrow(doc_obj); });
}

// karvo.load's reading of bytes: the file's own UTF-8, with no str decoded from it and encoded
// back (for a non-ASCII text those two cost as much as the read, and hold the text twice more).
// Bytes that are not valid UTF-8 give None, and the package reports them as it reports a failed
// decoding; anything else is what loads gives for the decoded text, errors included.
Result<Ref> load_utf8_body(PyObject*, const Slots& slots) {
  PyObject* data_obj = slots[0];
  if (!PyBytes_Check(data_obj)) {
    return PyErr::deferred(PyExc_TypeError, "_load_utf8() takes bytes");
  }
  const std::string_view text(PyBytes_AS_STRING(data_obj),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(data_obj)));
  if (!toml::valid_utf8(text)) return Ref::borrow(Py_None);
  KARVO_TRY(toml_1_1, toml_version_slot(slots));
  return read_with_options(text, slots, toml_1_1, [text]() -> Result<Ref> {
    PyObject* str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str == nullptr) return PyErr::fetch();
    return Ref::steal(str);
  });
}

constexpr binding::ParamSpec LOADS_SPEC{
    "loads",
    nullptr,
    {"s"},
    1,
    1,
    1,
    {{{"parse_float", false}, {"toml_version", false}, {"none_value", false}}},
    3};

constexpr binding::ParamSpec LOAD_UTF8_SPEC{
    "_load_utf8",
    nullptr,
    {"data"},
    1,
    1,
    1,
    {{{"parse_float", false}, {"toml_version", false}, {"none_value", false}}},
    3};

// For tests: sets one of the private copy's lengths from a non-negative int; returns the old one.
template <std::size_t (*SET)(std::size_t)>
PyObject* set_copy_length(PyObject*, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the length must not be negative");
    return nullptr;
  }
  return PyLong_FromSize_t(SET(static_cast<std::size_t>(n)));
}

}  // namespace

PyMethodDef NATIVE_SET_UTF8_RELEASE_LAG_DEF{
    "_set_utf8_release_lag", &set_copy_length<&Utf8Copy::set_release_lag>, METH_O,
    "_set_utf8_release_lag(n, /)\n\n"
    "For tests: a private UTF-8 copy's text is given back from n bytes behind the furthest text\n"
    "the building walk has asked for (from 2**40 on, all of it before the walk, as on systems\n"
    "whose pages cannot go one by one); returns the previous n."};

PyMethodDef NATIVE_SET_UTF8_COPY_MIN_DEF{
    "_set_utf8_copy_min", &set_copy_length<&Utf8Copy::set_min_length>, METH_O,
    "_set_utf8_copy_min(n, /)\n\n"
    "For tests: non-ASCII strs of at least n characters are read through a private UTF-8 copy\n"
    "(freed before the objects are built); returns the previous n."};

// The docstring names the signature in its first line: the default float cannot be told in the
// form that inspect reads for a built-in function.
PyMethodDef NATIVE_LOADS_DEF{
    "loads",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&binding::fastcall<LOADS_SPEC, loads_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    "loads(s, /, *, parse_float=float, toml_version='1.1', none_value=None)\n\n"
    "Read the TOML document s (a str) into a dict.\n\n"
    "toml_version is '1.1' (TOML 1.1.0, the default) or '1.0' (TOML 1.0.0 exactly, as\n"
    "deserialize reads). parse_float is called with the text of every float literal, as\n"
    "written, and its result stands for the float. Every string value equal to none_value\n"
    "becomes None. Raises TomlParsingError (also named TOMLDecodeError)."};

PyMethodDef NATIVE_LOAD_UTF8_DEF{
    "_load_utf8",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&binding::fastcall<LOAD_UTF8_SPEC, load_utf8_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    "_load_utf8(data, /, *, parse_float=float, toml_version='1.1', none_value=None)\n\n"
    "karvo.load's reading of bytes: as loads(data.decode()), or None when data is not UTF-8."};

}  // namespace karvo
