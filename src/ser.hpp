// Writing Python objects as TOML text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace karvo {

// Writes `obj` (borrowed) as TOML in the compact or the pretty layout. Returns the new str, or a
// null Ref with `error` holding the writer's message and no Python exception left set. When a
// signal handler raised (KeyboardInterrupt for Ctrl-C), the null Ref comes with that exception
// pending and `error` empty: it is to reach the caller as it is.
binding::Ref serialize_object(PyObject* obj, std::optional<std::string_view> none_value,
                              bool pretty, std::string& error);

}  // namespace karvo
