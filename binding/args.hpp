// Argument binding from a parameter description, with the interpreter's TypeError wording.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "binding/error.hpp"

namespace binding {

constexpr std::size_t MAX_PARAMS = 6;

struct KeywordParam {
  const char* name;
  bool required;
};

// One static record per callable.
struct ParamSpec {
  const char* function_name;
  const char* class_name;  // null for module functions
  std::array<const char*, MAX_PARAMS> positional;
  std::size_t n_positional;
  std::size_t n_positional_only;
  std::size_t n_required;
  std::array<KeywordParam, MAX_PARAMS> keyword_only;
  std::size_t n_keyword_only;
};

// One borrowed argument per parameter, positional ones first; null where omitted.
using Slots = std::array<PyObject*, MAX_PARAMS>;

// Binds a fast call: on failure returns the TypeError to raise.
Status bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Slots& slots);
// Binds a classic call (argument tuple and keyword dict), as a type's __new__ receives it.
Status bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, Slots& slots);

// Error for a failed conversion of the argument of `param`: a TypeError is reworded as
// "argument '{}': {}" keeping its cause; any other error passes unchanged.
PyErr argument_error(const char* param, PyErr err);

// The common conversion of a text parameter: `str` or a subclass, as a UTF-8 view.
Result<std::string_view> arg_text(const char* param, PyObject* obj);
// As arg_text, with None (or an omitted argument) giving no text.
Result<std::optional<std::string_view>> arg_optional_text(const char* param, PyObject* obj);

}  // namespace binding
