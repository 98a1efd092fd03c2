// The module's process-wide classes, shared by the entry points.
#pragma once

#include "binding/ref.hpp"

namespace karvo {

// Each returns the class (borrowed, kept for the life of the process), creating it on first need.
PyObject* toml_parsing_error_class();
PyObject* toml_serialization_error_class();

}  // namespace karvo
