// Writing Python objects as TOML.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "binding/error.hpp"
#include "binding/ref.hpp"
#include "toml/writer.hpp"

namespace karvo {

// Writes `obj` (borrowed) as TOML in the compact or the pretty layout. Returns the new str, or a
// null Ref with `error` holding the writer's message and no Python exception left set. When a
// signal handler raised (KeyboardInterrupt for Ctrl-C), the null Ref comes with that exception
// pending and `error` empty: it is to reach the caller as it is.
binding::Ref serialize_object(PyObject* obj, std::optional<std::string_view> none_value,
                              bool pretty, std::string& error);

// The package's writing options. The defaults are those of serialize: exact types only.
struct WriteOptions {
  std::optional<std::string_view> none_value;  // borrowed for the call
  bool pretty = false;
  std::size_t indent = 4;  // of the elements of a multi-line array (pretty layout)
  toml::WriterSettings::Multiline multiline = toml::WriterSettings::Multiline::by_layout;
  // A second look at objects of no known exact type: mappings, subclasses of the known types,
  // decimal numbers, then `default_fn` (borrowed; null for none).
  bool second_look = false;
  PyObject* default_fn = nullptr;
  // The result as UTF-8 bytes, for a binary file, rather than a str.
  bool utf8_bytes = false;
};

// Why a write failed.
struct WriteFailure {
  std::string text;
  // The refusal concerns a value's or key's type (or a TypeError met on the way).
  bool type_error = false;
  // The Python exception met on the way, if that was the cause.
  std::optional<binding::PyErr> cause;
};

binding::Ref serialize_object(PyObject* obj, const WriteOptions& options, WriteFailure& failure);

}  // namespace karvo
