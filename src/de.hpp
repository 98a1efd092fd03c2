// Reading TOML text into Python objects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace karvo {

// What a failed read reports.
struct ParseFailure {
  std::string text;                   // the rendered message
  std::string message;                // the message alone, without key path and position
  std::optional<std::size_t> offset;  // byte offset into the document
  std::size_t line = 0;               // 1-based, when offset is set
  std::size_t column = 0;             // 1-based, in bytes, when offset is set
};

// Reads `text` (the owned UTF-8 copy) into Python objects. Returns the new object, or a null
// Ref with `failure` filled; no Python exception is left set.
binding::Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                              ParseFailure& failure);

}  // namespace karvo
