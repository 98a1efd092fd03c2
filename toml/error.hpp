// The one error of a failed read, where it stands in the text, and the sink that keeps the first
// one. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toml {

// What went wrong, beside the message text: callers branch on this, never on the text.
enum class ErrorKind : std::uint8_t {
  // Reading phase: the text is not a TOML document.
  UnexpectedEof,             // "unexpected eof encountered"
  Expected,                  // "expected {}, found {}"
  UnexpectedCharacter,       // "unexpected character found: `{}`"
  UnterminatedString,        // "unterminated string"
  NewlineInString,           // "newline in string found"
  InvalidStringCharacter,    // "invalid character in string: `{}`"
  InvalidEscape,             // "invalid escape character in string: `{}`"
  InvalidHexEscape,          // "invalid hex escape character in string: `{}`"
  InvalidEscapeValue,        // "invalid escape value: `{}`"
  MultilineKey,              // "multiline strings are not allowed for key"
  InvalidNumber,             // "invalid number"
  InvalidDate,               // "invalid date"
  InvalidValue,              // "invalid TOML value, did you mean to use a quoted string?"
  DottedKeyExtendsNonTable,  // "dotted key attempted to extend non-table type"
  TooDeep,                   // nesting past MAX_DEPTH
  TooLarge,                  // a text of 4 GiB or more
  LoneSurrogate,             // a str with no UTF-8 form (raised by the package's loads)
  // Either phase: the caller's hook stopped the read or the build.
  Interrupted,
  // Building phase: found while the document is walked in building order.
  TableRedefined,         // "redefinition of table `{}`"
  TableRedefinedAsArray,  // "table redefined as array"
  DuplicateKey,           // "duplicate key: `{}`"
  InvalidDateTime,        // "failed to parse datetime"
  Visitor,                // the builder's own failure: for Python, the exception as text
};

// Where an offset stands, worked out once for the message, the exception's attributes and the
// command line. Lines and columns count from 1.
struct Location {
  std::size_t offset;  // bytes from the start of the text
  std::size_t line;
  std::size_t column;       // in bytes, as the message shows it
  std::size_t char_offset;  // in characters, as a Python str counts them
  std::size_t char_column;  // in characters
};
// An offset past the end stands at the end.
Location locate(std::string_view text, std::size_t offset);

struct ReadError {
  ErrorKind kind;
  std::string message;
  std::optional<std::size_t> offset;
  std::vector<std::string> keys_inner_first;  // prepended keys, innermost first

  void prepend_key(std::string_view key) { keys_inner_first.emplace_back(key); }
  void set_offset_if_unset(std::size_t at) {
    if (!offset) offset = at;
  }
  // "{message}[ for key `a.b`][ at line {} column {}]", the position being this error's offset
  // located (or none).
  std::string render(const std::optional<Location>& at) const;
  std::string render(std::string_view text) const {
    return render(offset ? std::optional<Location>(locate(text, *offset)) : std::nullopt);
  }
};

// Keeps the first error of a read or a walk: later ones are dropped, as each failure ends the
// work that met it and the first one is what the caller sees.
class ErrorSink {
 public:
  // Records an error unless one is kept already. Returns false, for `return sink.fail(...)`.
  bool fail(ErrorKind kind, std::string message, std::optional<std::size_t> at = std::nullopt) {
    if (!error_) error_ = ReadError{kind, std::move(message), at, {}};
    return false;
  }
  // Records a whole error, as fail() does.
  bool fail(ReadError error) {
    if (!error_) error_ = std::move(error);
    return false;
  }
  bool failed() const { return error_.has_value(); }
  ReadError& error() { return *error_; }
  [[nodiscard]] std::optional<ReadError> take() {
    std::optional<ReadError> out = std::move(error_);
    error_.reset();
    return out;
  }

 private:
  std::optional<ReadError> error_;
};

}  // namespace toml
