// Writing Python objects as TOML text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace karvo {

// Writes `obj` (borrowed) as TOML in the compact or the pretty layout. Returns the new str, or a
// null Ref with `error` holding the writer's message; no Python exception is left set.
binding::Ref serialize_object(PyObject* obj, std::optional<std::string_view> none_value,
                              bool pretty, std::string& error);

}  // namespace karvo
