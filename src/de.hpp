// Reading TOML text into Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The UTF-8 form of a document str in a buffer of the read's own, made for a large str that is
// not ASCII and has none cached by the interpreter. Once the text is read, the objects are made
// from it while the building walk goes forward, and its pages behind the walk are given back
// (where the system can: elsewhere the buffer goes whole before the objects are made); a text
// behind them is taken from the str's own characters. The str is left without a UTF-8 form as
// large as itself. So a large non-ASCII text is not held a second time while its objects are
// made, nor after.
class Utf8Copy {
 public:
  // The copy of `str` (borrowed: the caller holds it through the read), or none when the str
  // should be read through its own UTF-8 form: small, ASCII, one cached already, or holding a
  // lone surrogate (which the caller's path reports as it always has).
  static std::optional<Utf8Copy> of(PyObject* str);
  // Sets the shortest str the copy is made for (tests do); returns the old length.
  static std::size_t set_min_length(std::size_t n);
  // Sets how far behind the building walk the text is kept (tests do); returns the old one. From
  // NO_RELEASE on, the copy goes whole before the objects are made, as where its pages cannot
  // go one by one.
  static constexpr std::size_t NO_RELEASE = std::size_t{1} << 40;
  static std::size_t set_release_lag(std::size_t n);
  static std::size_t release_lag();

  Utf8Copy(Utf8Copy&& other) noexcept
      : str_(other.str_),
        bytes_(std::exchange(other.bytes_, nullptr)),
        size_(other.size_),
        mapped_(other.mapped_),
        released_(other.released_),
        starts_(std::move(other.starts_)) {}
  Utf8Copy(const Utf8Copy&) = delete;
  Utf8Copy& operator=(const Utf8Copy&) = delete;
  ~Utf8Copy() { release(); }

  std::string_view text() const { return {bytes_, size_}; }
  PyObject* str() const { return str_; }
  // Where every toml::UnitText::BLOCK-th character of the str starts in the copy.
  std::vector<std::uint64_t> take_starts() { return std::move(starts_); }
  // Whether release_below gives memory back: else the whole copy should go with release().
  bool releases_pages() const { return mapped_ != 0; }
  // Gives back the pages wholly below byte `offset`, never read again.
  void release_below(std::size_t offset);
  void release();

 private:
  Utf8Copy(PyObject* str, char* bytes, std::size_t size, std::size_t mapped,
           std::vector<std::uint64_t> starts)
      : str_(str), bytes_(bytes), size_(size), mapped_(mapped), starts_(std::move(starts)) {}
  PyObject* str_;
  char* bytes_;
  std::size_t size_;
  std::size_t mapped_;        // bytes mapped for it (page-aligned), or 0: from malloc
  std::size_t released_ = 0;  // bytes at the start already given back
  std::vector<std::uint64_t> starts_;
};

// Reads `text` (the caller's UTF-8 text, borrowed for the call: the tree holds views into it)
// into Python objects. Returns the new object, or a null Ref with `failure` filled; no Python
// exception is left set. Signal handlers run about every megabyte of text read and every few ten
// thousand objects built. With `copy`, `text` is its text, which goes as the objects are made.
binding::Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                              ParseFailure& failure, const LoadOptions& options = {},
                              Utf8Copy* copy = nullptr);

// Returns a new str holding the valid UTF-8 text `s`, which is not all ASCII, made at its exact
// length and narrowest width and filled by a sixteen-byte decoder (the reader's strs and the
// writer's result).
PyObject* new_wide_str(std::string_view s);

}  // namespace karvo
