// Reading TOML text into Python objects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "binding/error.hpp"
#include "binding/ref.hpp"
#include "toml/error.hpp"

namespace karvo {

// The package's reading options; the defaults read exactly as deserialize does.
struct LoadOptions {
  bool toml_1_1 = false;  // read TOML 1.1.0 instead of 1.0.0
  // Borrowed. When set, it is called with the literal text of each float, in document order,
  // once the text has been read and before anything is built; its result stands for the float.
  PyObject* parse_float = nullptr;
};

// What a failed read reports.
struct ParseFailure {
  std::string text;     // the rendered message
  std::string message;  // the message alone, without key path and position
  // Where the error stands, in bytes and in characters; none when it has no place.
  std::optional<toml::Location> position;
  // The exception to raise as it is, in place of a parsing error, taken out of the interpreter:
  // one a signal handler raised during the read (Ctrl-C gives KeyboardInterrupt), or one of
  // parse_float's (or tomllib's ValueError for a dict or list it returned).
  std::optional<binding::PyErr> raised;
};

// Reads `text` (the caller's UTF-8 text, borrowed for the call: the tree holds views into it)
// into Python objects. Returns the new object, or a null Ref with `failure` filled; no Python
// exception is left set. Signal handlers run about every megabyte of text read and every few ten
// thousand objects built.
binding::Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                              ParseFailure& failure, const LoadOptions& options = {});

// Returns a new str holding the valid UTF-8 text `s`, which is not all ASCII, made at its exact
// length and narrowest width and filled by a sixteen-byte decoder (the reader's strs and the
// writer's result).
PyObject* new_wide_str(std::string_view s);

}  // namespace karvo
