// The module's process-wide classes, shared by the entry points.
#pragma once

#include <string_view>

#include "binding/error.hpp"

namespace karvo {

struct ParseFailure;

// Each returns the class (borrowed, kept for the life of the process), creating it on first need.
PyObject* toml_parsing_error_class();
PyObject* toml_serialization_error_class();

// Refuses every interpreter but the main one, which owns the module's process-wide state; each
// native module's init function calls it before anything else.
binding::Status claim_interpreter();

// The TomlParsingError of a failed read of the str `doc_obj`, with the attributes of tomllib's
// TOMLDecodeError (msg, doc, pos, lineno, colno).
binding::PyErr parse_error(PyObject* doc_obj, const ParseFailure& failure);

}  // namespace karvo
