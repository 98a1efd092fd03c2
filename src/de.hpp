// Reading TOML text into Python objects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "binding/error.hpp"
#include "binding/ref.hpp"

namespace karvo {

// What a failed read reports.
struct ParseFailure {
  std::string text;                   // the rendered message
  std::string message;                // the message alone, without key path and position
  std::optional<std::size_t> offset;  // byte offset into the document
  std::size_t line = 0;               // 1-based, when offset is set
  std::size_t column = 0;             // 1-based, in bytes, when offset is set
  // Set when a signal handler raised during the read (Ctrl-C gives KeyboardInterrupt): the
  // exception to raise in place of a parsing error, taken out of the interpreter.
  std::optional<binding::PyErr> raised;
};

// Reads `text` (the owned UTF-8 copy) into Python objects. Returns the new object, or a null
// Ref with `failure` filled; no Python exception is left set. Signal handlers run about every
// megabyte of text read and every few ten thousand objects built.
binding::Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                              ParseFailure& failure);

}  // namespace karvo
