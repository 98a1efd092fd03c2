// The TOML writer: turns a stream of values, arrays and tables into TOML text in one pass,
// appending to one buffer. Pure C++; it knows nothing of Python.
//
// Positions and open records live on the caller's stack and point to their parents, so a header
// is produced from the chain of positions and nothing is ever inserted or rewritten.
//
// Tables are sections with headers where TOML allows that. Where it does not (an array that
// also holds values, an array inside an array, a top-level array, anything inside an inline
// table) a table is an inline table, and everything inside it stays on its one line.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "toml/datetime.hpp"
#include "toml/shortest.hpp"
#include "toml/text.hpp"

namespace toml {

// MARK: - Settings and output

struct WriterSettings {
  struct ArrayLayout {
    std::size_t indent;
    bool trailing_comma;
  };
  // Which text with a line feed becomes a multi-line string: the layout's own choice (a literal
  // layout makes them wherever the line may break), always, or never.
  enum class Multiline : std::uint8_t { by_layout, always, never };
  struct StringStyle {
    bool literal;
    Multiline multiline = Multiline::by_layout;
  };
  std::optional<ArrayLayout> array_layout;  // absent: arrays on one line
  std::optional<StringStyle> string_style;  // absent: single-line basic strings only

  static WriterSettings compact() { return {}; }
  static WriterSettings pretty() { return {ArrayLayout{4, true}, StringStyle{true}}; }
};

// Where a buffer's bytes live when not on the C heap: memory kept from an earlier write, say,
// whose pages are already mapped.
class BufferStorage {
 public:
  // Storage for at least `capacity` bytes (raised to what it has) that starts with the `size`
  // bytes at `data` (null at first); the old storage is then given up. Null when out of memory.
  virtual char* resize(char* data, std::size_t size, std::size_t& capacity) = 0;

 protected:
  ~BufferStorage() = default;
};

// A growable byte buffer that only appends. It grows with realloc, which can move large blocks
// by remapping their pages instead of copying and touching them anew; or through its storage,
// which then owns the bytes.
class Buffer {
 public:
  explicit Buffer(std::size_t capacity = 128, BufferStorage* storage = nullptr)
      : storage_(storage) {
    grow_to(capacity > 0 ? capacity : 1);
  }
  ~Buffer() {
    if (storage_ == nullptr) std::free(data_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  Buffer& operator+=(char c) {
    if (size_ == capacity_) [[unlikely]]
      grow(1);
    data_[size_++] = c;
    return *this;
  }
  Buffer& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* p, std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      grow(n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Room for `n` more bytes at the returned pointer; `advance` then counts those written.
  char* reserve(std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      grow(n);
    return data_ + size_;
  }
  void advance(std::size_t n) noexcept { size_ += n; }
  void append(std::size_t n, char c) {
    if (capacity_ - size_ < n) [[unlikely]]
      grow(n);
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  void clear() noexcept { size_ = 0; }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  [[gnu::noinline]] void grow(std::size_t extra) {
    std::size_t want = capacity_ * 2;
    if (want - size_ < extra) want = size_ + extra;
    grow_to(want);
  }
  void grow_to(std::size_t capacity) {
    void* p = storage_ != nullptr ? storage_->resize(data_, size_, capacity)
                                  : std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

  BufferStorage* storage_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The buffer a write appends to, and the first error that ended it.
class Output {
 public:
  explicit Output(const WriterSettings& settings, BufferStorage* storage = nullptr,
                  std::size_t capacity = 128)
      : text(capacity, storage), settings_(settings) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Records the error and returns false, so a failing step can `return out.fail(...)`.
  bool fail(std::string_view message) {
    error.assign(message);
    return false;
  }
  const WriterSettings& settings() const noexcept { return settings_; }

  Buffer text;
  std::string error;

 private:
  const WriterSettings& settings_;
};

inline constexpr std::string_view VALUES_BEFORE_TABLES = "values must be emitted before tables";
// A value after the sections of an array of tables. The walker announces arrays that mix
// tables and values, so only a sequence that changed while it was written gets here.
inline constexpr std::string_view MIXED_ARRAY = "cannot mix tables and values in one array";

// MARK: - Positions and open records

// A table entry is a line of a table section; an inline entry is one `key = value` inside braces.
enum class PositionKind : std::uint8_t { document, table_entry, inline_entry, array_element };
enum class ElementKind : std::uint8_t { undecided, values, tables };

struct OpenTable;
struct OpenArray;

// Where a value will stand. A table-entry or inline-entry position points to its open table
// (whose `key` is the entry's key), an array-element position to its open array.
struct Position {
  PositionKind kind = PositionKind::document;
  OpenTable* table = nullptr;
  OpenArray* array = nullptr;
};

class Writer;

// A table between table begin and table end; made by Writer::begin_table.
struct OpenTable {
  OpenTable() = default;
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;

  // Writes one entry: `write(Writer&)` -> bool puts the value at the entry's position.
  template <class F>
  bool entry(std::string_view entry_key, F&& write);
  // Writes the header of a table section that stayed empty, or an inline table's closing brace.
  bool end();
  bool is_inline() const noexcept { return entry_position.kind == PositionKind::inline_entry; }

  Output* out = nullptr;
  const Position* own = nullptr;  // where the table is the value
  Position entry_position;
  std::string_view key;  // of the entry being written
  bool fresh = true;     // nothing of the table written yet (inline: no entry yet)
  bool sealed = false;   // a header below it was written: no more key/value lines
  // Where a header below it wrote the table's own path ("a.b" above "[a.b.c]"), which every
  // later header below it starts with; path_size 0: none yet.
  std::size_t path_at = 0;
  std::size_t path_size = 0;
};

// An array between array begin and array end; made by Writer::begin_array.
struct OpenArray {
  OpenArray() = default;
  OpenArray(const OpenArray&) = delete;
  OpenArray& operator=(const OpenArray&) = delete;

  // Writes one element: `write(Writer&)` -> bool puts the value at the element's position.
  template <class F>
  bool element(F&& write);
  bool end();

  Output* out = nullptr;
  const Position* own = nullptr;
  Position element_position;
  std::size_t length = 0;  // as announced; chooses the layout
  ElementKind kind = ElementKind::undecided;
  bool fresh = true;           // no element completed yet
  bool opened = false;         // a value array whose prefix and "[" are written
  bool inline_tables = false;  // tables in it are inline: it cannot be an array of tables
  bool one_line = false;       // inside an inline table, where nothing may break the line
  // The "[[path]]" line of an array of tables' last section, where it was written: each later
  // section's header is the same text.
  std::size_t header_at = 0;
  std::size_t header_size = 0;  // 0: none to copy
};

// MARK: - Text pieces

namespace detail {

// 0: written as is; otherwise the letter after the backslash, 'u' for \u00XX.
inline constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t[0x7F] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Eight bytes at a time: whether any is below 0x20, or equal to `a`, `b` or 0x7F. The masks
// of text.hpp are exact up to their first marked byte, so whether any byte is marked is exact.
inline bool any_special8(const char* p, unsigned char a, unsigned char b) {
  const std::uint64_t v = load8(p);
  return (control_bytes(v) | zero_bytes(v ^ (ONES * a)) | zero_bytes(v ^ (ONES * b)) |
          zero_bytes(v ^ (ONES * 0x7F))) != 0;
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The bytes a string form cannot hold as they are: every control character (below 0x20, and
// DEL) and the two given bytes. A word test and, with SSE2, a test of sixteen bytes.
template <unsigned char A, unsigned char B>
struct Specials {
  [[gnu::always_inline]] static bool word(std::uint64_t v) {
    return (control_bytes(v) | zero_bytes(v ^ (ONES * A)) | zero_bytes(v ^ (ONES * B)) |
            zero_bytes(v ^ (ONES * 0x7F))) != 0;
  }
#if KARVO_SSE2
  // A bit per byte of `v`, set where the byte is special.
  [[gnu::always_inline]] static unsigned marks(__m128i v) {
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i marked =
        _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(A))),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(B)))));
    return static_cast<unsigned>(_mm_movemask_epi8(marked));
  }
  [[gnu::always_inline]] static bool block(__m128i v) {
    return marks(v) != 0;
  }
#endif
};

// What a basic string escapes.
using BasicSpecials = Specials<'"', '\\'>;
// What keeps a text from being a one-line literal string (a tab, too, to keep the test short).
using LiteralSpecials = Specials<'\'', '\''>;

// No byte is special: a plain copy.
struct NoSpecials {
  static bool word(std::uint64_t) { return false; }
#if KARVO_SSE2
  static unsigned marks(__m128i) {
    return 0;
  }
  static bool block(__m128i) {
    return false;
  }
#endif
};

// The body of a basic string; a multi-line one keeps its line feeds raw. Inlined where it is
// called: every string and quoted key goes through it.
[[gnu::always_inline]] inline void append_escaped(Buffer& out, std::string_view s, bool multiline) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Written through a pointer into room for the worst case (every byte a \u escape of six),
  // reserved a chunk at a time so that a long text reserves no more than a chunk's worth.
  constexpr std::size_t CHUNK = 4096;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const char* const chunk_end = end - p > static_cast<std::ptrdiff_t>(CHUNK) ? p + CHUNK : end;
    char* const start = out.reserve(6 * static_cast<std::size_t>(chunk_end - p));
    char* d = start;
    // A marked byte, or one of the tail.
    auto escape_next = [&] {
      const unsigned char c = static_cast<unsigned char>(*p++);
      const char e = ESCAPES[c];
      if (e == 0 || (e == 'n' && multiline)) {
        *d++ = static_cast<char>(c);
      } else if (e == 'u') {
        const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        std::memcpy(d, u, 6);
        d += 6;
      } else {
        d[0] = '\\';
        d[1] = e;
        d += 2;
      }
    };
    while (p != chunk_end) {
#if KARVO_SSE2
      if (chunk_end - p >= 16) {
        // Sixteen bytes copied at once, as eight are below.
        const __m128i v = load16(p);
        const unsigned marked = BasicSpecials::marks(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        if (marked == 0) [[likely]] {
          d += 16;
          p += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(marked));
        d += plain;
        p += plain;
        escape_next();
        continue;
      }
#endif
      if (chunk_end - p >= 8) {
        // Eight bytes copied at once; the first marked one among them, if any, is found from
        // the word's mask (exact up to that byte) and handled below.
        const std::uint64_t v = load8(p);
        const std::uint64_t marked = control_bytes(v) | zero_bytes(v ^ (ONES * '"')) |
                                     zero_bytes(v ^ (ONES * '\\')) | zero_bytes(v ^ (ONES * 0x7F));
        std::memcpy(d, p, 8);
        if (marked == 0) [[likely]] {
          d += 8;
          p += 8;
          continue;
        }
        const std::size_t plain = first_marked(marked);
        d += plain;
        p += plain;
      }
      escape_next();
    }
    out.advance(static_cast<std::size_t>(d - start));
  }
}

// Copies `n` bytes from `p` to `d` while looking for a special byte in each word of them; gives
// how many bytes were copied before the word that holds one (all `n` when none). Words overlap at
// the end instead of a byte loop, so no text of four bytes or more is copied one byte at a time,
// and short texts cost no call to memcpy. `d` needs room for `n` bytes only.
template <class S>
[[gnu::always_inline]] inline std::size_t copy_plain(char* d, const char* p, std::size_t n) {
#if KARVO_SSE2
  if (n >= 16) {
    std::size_t i = 0;
    for (; n - i > 16; i += 16) {
      const __m128i v = load16(p + i);
      if (S::block(v)) return i;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    }
    const __m128i v = load16(p + n - 16);
    if (S::block(v)) return i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return n;
  }
  // Shorter texts, the most common, in one test of sixteen bytes: the two words that overlap
  // (eight bytes or more), or the two halves that overlap in the low word (four or more), or
  // the first, middle and last bytes, which are all of one to three.
  if (n >= 8) {
    const std::uint64_t a = load8(p), b = load8(p + n - 8);
    if (S::block(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)))) return 0;
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
    return n;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(a | (std::uint64_t{b} << 32)));
    if ((S::marks(v) & 0xFF) != 0) return 0;
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
    return n;
  }
  if (n == 0) return 0;
  const char first = p[0], middle = p[n / 2], last = p[n - 1];
  const unsigned three = static_cast<unsigned char>(first) |
                         unsigned{static_cast<unsigned char>(middle)} << 8 |
                         unsigned{static_cast<unsigned char>(last)} << 16;
  if ((S::marks(_mm_cvtsi32_si128(static_cast<int>(three))) & 0x7) != 0) return 0;
  d[0] = first;
  d[n / 2] = middle;
  d[n - 1] = last;
  return n;
#else
  if (n >= 8) {
    std::size_t i = 0;
    for (; n - i > 8; i += 8) {
      const std::uint64_t v = load8(p + i);
      if (S::word(v)) return i;
      std::memcpy(d + i, &v, 8);
    }
    const std::uint64_t v = load8(p + n - 8);
    if (S::word(v)) return i;
    std::memcpy(d + n - 8, &v, 8);
    return n;
  }
  if (n >= 4) {
    const std::uint32_t a = load4(p);
    const std::uint32_t b = load4(p + n - 4);
    if (S::word(std::uint64_t{a} | (std::uint64_t{b} << 32))) return 0;
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
    return n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The byte alone in a word of spaces, which nothing marks.
    if (S::word((ONES * ' ' & ~std::uint64_t{0xFF}) | static_cast<unsigned char>(p[i]))) return i;
    d[i] = p[i];
  }
  return n;
#endif
}

// A text between two `quote`s at `d`, which has room for its size and the two quotes: gives
// how many bytes of it were copied before a word with a byte that S marks. When that is all of
// them the closing quote is written too; otherwise the opening quote and that many bytes are.
template <class S>
[[gnu::always_inline]] inline std::size_t put_quoted(char* d, std::string_view s, char quote) {
  d[0] = quote;
  const std::size_t plain = copy_plain<S>(d + 1, s.data(), s.size());
  if (plain == s.size()) d[plain + 1] = quote;
  return plain;
}

// The rest of a basic string whose opening quote and first `plain` bytes are written.
inline void append_basic_rest(Buffer& out, std::string_view s, std::size_t plain) {
  append_escaped(out, s.substr(plain), false);
  out += '"';
}

// A basic string with its quotes. Most texts need no escape: they are copied while they are
// scanned, after one reservation; from the first word with a special byte on, the escaping loop
// takes over.
inline void append_basic(Buffer& out, std::string_view s) {
  const std::size_t n = s.size();
  const std::size_t plain = put_quoted<BasicSpecials>(out.reserve(n + 2), s, '"');
  if (plain == n) [[likely]] {
    out.advance(n + 2);
    return;
  }
  out.advance(plain + 1);
  append_basic_rest(out, s, plain);
}

// Whether the key can stand bare. The lookups are combined without a branch between them,
// over groups that overlap rather than a loop over the last few characters: keys are short,
// and a branch per character cost more than the lookups.
[[gnu::always_inline]] inline bool bare_key(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  // As unsigned, so that the lookups combine with plain ANDs.
  const auto b = [](unsigned char c) { return unsigned{BARE[c]}; };
  if (n >= 8) {
    for (std::size_t i = 0;; i += 8) {
      const unsigned char* q = p + std::min(i, n - 8);  // the last eight overlap those before
      if ((b(q[0]) & b(q[1]) & b(q[2]) & b(q[3]) & b(q[4]) & b(q[5]) & b(q[6]) & b(q[7])) == 0)
        return false;
      if (i + 8 >= n) return true;
    }
  }
  if (n >= 4) {
    return (b(p[0]) & b(p[1]) & b(p[2]) & b(p[3]) & b(p[n - 4]) & b(p[n - 3]) & b(p[n - 2]) &
            b(p[n - 1])) != 0;
  }
  if (n == 0) return false;
  return (b(p[0]) & b(p[n / 2]) & b(p[n - 1])) != 0;  // every character of one to three
}

inline void append_key(Buffer& out, std::string_view key) {
  if (bare_key(key)) {
    out.append(key);
  } else {
    append_basic(out, key);
  }
}

// "key = " of a bare key at `d`, which has room for it; gives its end.
inline char* put_key_equals(char* d, std::string_view key) {
  copy_plain<NoSpecials>(d, key.data(), key.size());
  std::memcpy(d + key.size(), " = ", 3);
  return d + key.size() + 3;
}

// "key = ", after one reservation for a bare key.
inline void append_key_equals(Buffer& out, std::string_view key) {
  if (bare_key(key)) [[likely]] {
    char* const d = out.reserve(key.size() + 3);
    out.advance(static_cast<std::size_t>(put_key_equals(d, key) - d));
  } else {
    append_basic(out, key);
    out += " = ";
  }
}

// How a text is written as a string: what comes before and after its characters, and how they go
// between: as they are, or escaped as in a basic string, where a multi-line one keeps its line
// feeds raw.
struct StringForm {
  enum class Body : std::uint8_t { raw, escaped, escaped_lines };
  std::string_view open;
  std::string_view close;
  Body body;
};
inline constexpr StringForm BASIC_FORM{"\"", "\"", StringForm::Body::escaped};
// A reader drops the line feed after three opening quotes.
inline constexpr StringForm BASIC_LINES_FORM{"\"\"\"\n", "\"\"\"", StringForm::Body::escaped_lines};

// What the choice of a string's form needs to know of its text.
struct TextTraits {
  // A literal string can hold it: no control character but tab and line feed, no DEL, no run of
  // three apostrophes and no apostrophe at the end.
  bool literal = true;
  bool newline = false;
  bool quote = false;  // an apostrophe
};

// The pretty layout's string: a literal one where it can hold the text (with three quotes
// around an apostrophe; multi-line around a line feed), otherwise a basic one, multi-line around
// a line feed. Unless `multiline_allowed`, a text with a line feed is a single-line basic string.
inline StringForm pretty_form(const TextTraits& t, bool multiline_allowed) {
  using Body = StringForm::Body;
  if (t.newline && !multiline_allowed) return BASIC_FORM;
  if (t.literal) {
    if (t.newline) return {"'''\n", "'''", Body::raw};
    if (t.quote) return {"'''", "'''", Body::raw};
    return {"'", "'", Body::raw};
  }
  return t.newline ? BASIC_LINES_FORM : BASIC_FORM;
}

// A basic string, multi-line when the text holds a line feed. Every character but the line feed
// is escaped as in a single-line string, so quotes, backslashes and carriage returns read back.
inline StringForm basic_lines_form(const TextTraits& t) {
  return t.newline ? BASIC_LINES_FORM : BASIC_FORM;
}

inline void append_form(Buffer& out, std::string_view s, const StringForm& form) {
  if (form.body == StringForm::Body::escaped) {
    append_basic(out, s);
    return;
  }
  out += form.open;
  if (form.body == StringForm::Body::raw) {
    out += s;
  } else {
    append_escaped(out, s, true);
  }
  out += form.close;
}

// What the UTF-8 text `s` is to the choice of its form.
inline TextTraits text_traits(std::string_view s) {
  TextTraits t;
  int quote_run = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    // A word with no quote and no control character changes nothing but the quote run.
    if (end - p >= 8 && !any_special8(p, '\'', '\'')) {
      p += 8;
      quote_run = 0;
      continue;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\'') {
        t.quote = true;
        if (++quote_run >= 3) t.literal = false;
        continue;
      }
      quote_run = 0;
      if (c == '\n') {
        t.newline = true;
      } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
        t.literal = false;
      }
    }
  }
  if (!s.empty() && s.back() == '\'') t.literal = false;
  return t;
}

// A literal string of a text with no quote and no control character, the pretty layout's
// commonest string, copied as it is scanned; false, with nothing written, for any other text.
inline bool append_plain_literal(Buffer& out, std::string_view s) {
  if (put_quoted<LiteralSpecials>(out.reserve(s.size() + 2), s, '\'') != s.size()) return false;
  out.advance(s.size() + 2);
  return true;
}

// "00" .. "99", so that two digits are one copy.
inline constexpr auto DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

inline char* put_pair(char* p, unsigned v) noexcept {
  std::memcpy(p, &DIGIT_PAIRS[2 * v], 2);
  return p + 2;
}

// The digits of `u`, below 10000, at `p`, with no leading zeros; gives their end.
inline char* put_short_number(char* p, unsigned u) noexcept {
  if (u < 100) {
    if (u < 10) {
      *p = static_cast<char>('0' + u);
      return p + 1;
    }
    return put_pair(p, u);
  }
  const unsigned high = u / 100;
  if (high < 10) {
    *p++ = static_cast<char>('0' + high);
  } else {
    p = put_pair(p, high);
  }
  return put_pair(p, u % 100);
}

// An integer's digits at `p`, which has room for 20 bytes; gives their end. Numbers of up to
// eight digits, most of those in documents, from digit pairs; longer ones by to_chars.
inline char* put_integer(char* p, std::int64_t v) noexcept {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0 - u;
  }
  if (u < 10000) return put_short_number(p, static_cast<unsigned>(u));
  if (u < 100000000) {
    const auto low = static_cast<unsigned>(u % 10000);
    p = put_short_number(p, static_cast<unsigned>(u / 10000));
    p = put_pair(p, low / 100);
    return put_pair(p, low % 100);
  }
  return std::to_chars(p, p + 20, u).ptr;
}

inline void append_integer(Buffer& out, std::int64_t v) {
  constexpr std::size_t MAX_DIGITS = 20;  // "-9223372036854775808"
  char* p = out.reserve(MAX_DIGITS);
  out.advance(static_cast<std::size_t>(put_integer(p, v) - p));
}

// The most a float's text and put_float's fixed-width copies take: the 323 zeros after the
// point of the smallest subnormal, sign, "0.", and two copies of 16 bytes, with some to spare.
inline constexpr std::size_t FLOAT_ROOM = 372;

// Writes a float's text at `o`, which has FLOAT_ROOM bytes of room; gives its end. Out of line:
// its digit buffer would otherwise sit in every frame of a recursive caller.
[[gnu::noinline]] inline char* put_float(char* o, double v) {
  auto put = [o](std::string_view text) {
    std::memcpy(o, text.data(), text.size());
    return o + text.size();
  };
  if (std::isnan(v)) return put(std::signbit(v) ? "-nan" : "nan");
  if (std::isinf(v)) return put(v < 0 ? "-inf" : "inf");
  if (v == 0.0) return put(std::signbit(v) ? "-0.0" : "0.0");
  // The shortest digits that read back, laid out positionally. (The fixed form would print
  // every digit of a large value's binary expansion.) The copies below move a fixed 16 bytes
  // from the digits after the first, cheaper than a copy of variable length; the zeroed tail
  // of the array gives them room.
  char digits[48] = {};
  const ShortestText d = shortest_text(v < 0 ? -v : v, digits);
  const char* const p = d.digits;  // at most digits + 16
  const int count = d.count;
  const char* fraction = p + 1;          // the digits after the first
  const int point = count + d.exponent;  // digits before the decimal point
  const int zeros = point <= 0 ? -point : (point >= count ? point - count : 0);
  constexpr std::size_t CHUNK = 16;
  if (std::signbit(v)) *o++ = '-';
  if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(zeros));
    o += zeros;
    *o++ = *p;
    std::memcpy(o, fraction, CHUNK);
    o += count - 1;
  } else if (point >= count) {
    // No fraction digits: exactly the values whose remainder by 1.0 is 0.0, as a fraction
    // digit in the shortest form of an integral value could always be dropped.
    *o++ = *p;
    std::memcpy(o, fraction, CHUNK);
    o += count - 1;
    std::memset(o, '0', static_cast<std::size_t>(zeros));
    o += zeros;
    *o++ = '.';
    *o++ = '0';
  } else {
    *o++ = *p;
    std::memcpy(o, fraction, CHUNK);
    o += point - 1;
    *o++ = '.';
    std::memcpy(o, fraction + point - 1, CHUNK);
    o += count - point;
  }
  return o;
}

inline void append_float(Buffer& out, double v) {
  char* const start = out.reserve(FLOAT_ROOM);
  out.advance(static_cast<std::size_t>(put_float(start, v) - start));
}

// MARK: - Strings written from their characters

// What writing a text given as its characters (a str's code units, not UTF-8) needs, told by one
// look at them: the characters that a basic string's escapes add, and the line feeds among them
// (which a multi-line one keeps); its traits, with `Full`; and whether one is a surrogate, which
// no TOML text holds.
struct UnitScan {
  std::size_t escapes_extra = 0;
  std::size_t newlines = 0;
  TextTraits traits;
  bool surrogate = false;
};

// One character that a special set marks, at `pos` in the text.
template <bool Full>
class UnitScanner {
 public:
  explicit UnitScanner(UnitScan& scan) : scan_(scan) {}
  [[gnu::always_inline]] void unit(std::uint32_t u, std::size_t pos) noexcept {
    if (u >= 0x80) {
      if ((u & 0xFFFFF800u) == 0xD800u) scan_.surrogate = true;
      return;
    }
    if (const char e = ESCAPES[u]; e != 0) scan_.escapes_extra += e == 'u' ? 5u : 1u;
    if constexpr (Full) {
      TextTraits& t = scan_.traits;
      if (u == '\'') {
        // A run goes on where the last apostrophe stood just before.
        run_ = pos == last_quote_ + 1 ? run_ + 1 : 1;
        last_quote_ = pos;
        t.quote = true;
        if (run_ >= 3) t.literal = false;
      } else if (u == '\n') {
        t.newline = true;
        ++scan_.newlines;
      } else if ((u < 0x20 && u != '\t') || u == 0x7F) {
        t.literal = false;
      }
    }
  }

 private:
  UnitScan& scan_;
  std::size_t last_quote_ = ~std::size_t{0} - 1;  // no apostrophe yet
  int run_ = 0;
};

#if KARVO_SSE2
// The sixteen units at `p` as bytes: a unit below 0x100 as it is, a wider one as 0xFF, which no
// special set marks. Sets `surrogates` where one is a surrogate (in one bit or more of it).
template <class Char>
[[gnu::always_inline]] inline __m128i unit_bytes16(const Char* p, unsigned& surrogates) noexcept {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  if constexpr (sizeof(Char) == 1) {
    surrogates = 0;
    return _mm_loadu_si128(v);
  } else if constexpr (sizeof(Char) == 2) {
    // Each unit at most 0x100 (x less what exceeds 0x100, SSE2 having no unsigned minimum of
    // 16 bits), so that the signed saturation makes every wider one 0xFF.
    const __m128i wide = _mm_set1_epi16(0x0100);
    auto fold = [&](__m128i x) { return _mm_sub_epi16(x, _mm_subs_epu16(x, wide)); };
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i first = _mm_set1_epi16(static_cast<short>(0xD800));
    surrogates = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(a, top), first),
                                       _mm_cmpeq_epi16(_mm_and_si128(b, top), first))));
    return _mm_packus_epi16(fold(a), fold(b));
  } else {
    // Code points end at 0x10FFFF: positive to both saturations.
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
    const __m128i top = _mm_set1_epi32(static_cast<int>(0xFFFFF800u));
    const __m128i first = _mm_set1_epi32(0xD800);
    auto surrogate = [&](__m128i x) { return _mm_cmpeq_epi32(_mm_and_si128(x, top), first); };
    surrogates = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(surrogate(a), surrogate(b)), _mm_or_si128(surrogate(c), surrogate(d)))));
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
}

// Scans the sixteen units at `p`, which stand at `pos` in the text, those of the lanes in
// `lanes` only. Specials are few: one step for each.
template <bool Full, class Char>
[[gnu::always_inline]] inline void scan_units16(const Char* p, std::size_t pos, unsigned lanes,
                                                UnitScanner<Full>& scanner,
                                                UnitScan& scan) noexcept {
  unsigned surrogates;
  const __m128i bytes = unit_bytes16(p, surrogates);
  if (surrogates != 0) scan.surrogate = true;
  unsigned marked = BasicSpecials::marks(bytes);
  if constexpr (Full) marked |= LiteralSpecials::marks(bytes);
  for (unsigned m = marked & lanes; m != 0; m &= m - 1) {
    const auto lane = static_cast<std::size_t>(std::countr_zero(m));
    scanner.unit(static_cast<std::uint32_t>(p[lane]), pos + lane);
  }
}
#endif

// Looks at the `n` units at `p` (a str's code units: std::uint8_t, std::uint16_t or
// std::uint32_t): for a basic string, or with `Full` for any form.
template <bool Full, class Char>
inline UnitScan scan_units(const Char* p, std::size_t n) noexcept {
  UnitScan scan;
  UnitScanner<Full> scanner(scan);
#if KARVO_SSE2
  if (n >= 16) {
    std::size_t i = 0;
    for (; n - i > 16; i += 16) scan_units16(p + i, i, 0xFFFF, scanner, scan);
    // The last sixteen, which overlap those before: only the lanes past them count.
    scan_units16(p + n - 16, n - 16, 0xFFFFu << (16 - (n - i)) & 0xFFFF, scanner, scan);
  } else {
    // A short text in one block, after a copy padded with a letter that nothing marks.
    Char block[16];
    for (Char& c : block) c = 'a';
    std::memcpy(block, p, n * sizeof(Char));
    scan_units16(block, 0, 0xFFFF, scanner, scan);
  }
#else
  for (std::size_t i = 0; i < n; ++i) scanner.unit(static_cast<std::uint32_t>(p[i]), i);
#endif
  if (Full && n != 0 && p[n - 1] == '\'') scan.traits.literal = false;
  return scan;
}

// Writes the `n` units at `p` at `o` as characters of type Out, at least as wide, in the body
// `body` of a string form. Gives the end.
template <class In, class Out>
inline Out* put_units(const In* p, std::size_t n, StringForm::Body body, Out* o) noexcept {
  if (body == StringForm::Body::raw) return widen_units(p, n, o);
  const bool lines = body == StringForm::Body::escaped_lines;
  static constexpr char HEX[] = "0123456789ABCDEF";
  const In* const end = p + n;
  auto escape_next = [&] {
    const auto u = static_cast<std::uint32_t>(*p++);
    const char e = u < 0x80 ? ESCAPES[u] : 0;
    if (e == 0 || (e == 'n' && lines)) {
      *o++ = static_cast<Out>(u);
    } else if (e == 'u') {
      const char text[6] = {'\\', 'u', '0', '0', HEX[u >> 4], HEX[u & 0xF]};
      for (const char c : text) *o++ = static_cast<Out>(c);
    } else {
      *o++ = static_cast<Out>('\\');
      *o++ = static_cast<Out>(e);
    }
  };
#if KARVO_SSE2
  // Sixteen units copied at once up to the first special among them. The room is there: the
  // sixteen units left take sixteen characters or more.
  while (end - p >= 16) {
    unsigned surrogates;
    const unsigned marked = BasicSpecials::marks(unit_bytes16(p, surrogates));
    widen_units(p, 16, o);
    if (marked == 0) [[likely]] {
      p += 16;
      o += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(std::countr_zero(marked));
    p += plain;
    o += plain;
    escape_next();
  }
#endif
  while (p != end) escape_next();
  return o;
}

// MARK: - Headers and key prefixes

// Whether a value at `pos` is inside an inline table, so on the inline table's line.
inline bool on_one_line(const Position& pos) {
  switch (pos.kind) {
    case PositionKind::inline_entry:
      return true;
    case PositionKind::array_element:
      return pos.array->one_line;
    default:
      return false;
  }
}

// Whether a table at `pos` must be inline: everywhere but a table entry, the document and an
// array that can still be an array of tables.
inline bool needs_inline_table(const Position& pos) {
  switch (pos.kind) {
    case PositionKind::inline_entry:
      return true;
    case PositionKind::array_element:
      return pos.array->inline_tables || pos.array->kind == ElementKind::values;
    default:
      return false;
  }
}

inline bool settle_kind(Output& out, const Position& pos, ElementKind want) {
  if (pos.kind != PositionKind::array_element) return true;
  OpenArray& a = *pos.array;
  if (a.kind == want) return true;
  // Tables after values are inline tables, which count as values: only a value after the
  // sections of an array of tables is left.
  if (a.kind != ElementKind::undecided) return out.fail(MIXED_ARRAY);
  a.kind = want;
  return true;
}

// Writes the keys from the top level down to `pos`, sealing every table on the way. Returns
// whether anything was written.
inline bool append_key_path(Buffer& text, const Position& pos) {
  const Position* p = &pos;
  if (p->kind == PositionKind::array_element) p = p->array->own;
  if (p->kind != PositionKind::table_entry) return false;
  OpenTable& t = *p->table;
  t.sealed = true;
  if (append_key_path(text, *t.own)) text += '.';
  append_key(text, t.key);
  return true;
}

// The tables of a path of at most PATH_ROOM bare keys, from the innermost up to the first whose
// own path a header before wrote (then `prefix_size` is its size), and the size of the path's
// text ("a.b.c"); false for a path that is longer or has a key that must be quoted.
inline constexpr std::size_t PATH_ROOM = 16;
struct BarePath {
  OpenTable* tables[PATH_ROOM];
  std::size_t depth = 0;
  std::size_t size = 0;
  std::size_t prefix_at = 0;
  std::size_t prefix_size = 0;
};
inline bool bare_path(const Position& pos, BarePath& path) {
  for (const Position* p = &pos;;) {
    if (p->kind == PositionKind::array_element) p = p->array->own;
    if (p->kind != PositionKind::table_entry) break;
    OpenTable& t = *p->table;
    if (path.depth == PATH_ROOM || !bare_key(t.key)) return false;
    path.tables[path.depth++] = &t;
    path.size += t.key.size() + 1;
    if (t.path_size != 0) {
      // The tables above were sealed when it was written.
      path.prefix_at = t.path_at;
      path.prefix_size = t.path_size;
      path.size += t.path_size + 1;
      break;
    }
    p = t.own;
  }
  if (path.size != 0) --path.size;  // the dots between the keys
  return true;
}
// Writes the path at `d`, in `text`'s room, sealing its tables; gives the end. The innermost
// table keeps where its own path went, for the headers after.
inline char* put_bare_path(Buffer& text, char* d, BarePath& path) {
  char* const start = d;
  if (path.prefix_size != 0) {
    std::memcpy(d, text.data() + path.prefix_at, path.prefix_size);
    d += path.prefix_size;
    *d++ = '.';
  }
  for (std::size_t depth = path.depth; depth != 0;) {
    OpenTable& t = *path.tables[--depth];
    t.sealed = true;
    if (depth == 0 && t.path_size == 0 && d != start) {
      t.path_at = static_cast<std::size_t>(start - text.data());
      t.path_size = static_cast<std::size_t>(d - start) - 1;
    }
    copy_plain<NoSpecials>(d, t.key.data(), t.key.size());  // inline: keys are short
    d += t.key.size();
    if (depth != 0) *d++ = '.';
  }
  return d;
}

// Writes the [path] or [[path]] header of `pos`, after any enclosing [[...]] header that an
// array-of-tables element without key/value lines of its own still owes.
inline void append_header(Output& out, const Position& pos) {
  if (pos.kind == PositionKind::document) return;
  Buffer& text = out.text;
  const bool table_array = pos.kind == PositionKind::array_element;
  if (table_array && !pos.array->fresh && pos.array->header_size != 0) {
    // A later section: a blank line and the header already written once.
    const OpenArray& a = *pos.array;
    char* const d = text.reserve(a.header_size + 1);
    *d = '\n';
    std::memcpy(d + 1, text.data() + a.header_at, a.header_size);  // after reserve: it may move
    text.advance(a.header_size + 1);
    return;
  }

  const Position* p = &pos;
  if (table_array && pos.array->fresh) p = pos.array->own;
  while (p->kind == PositionKind::table_entry && p->table->fresh) {
    p = p->table->own;
    if (p->kind == PositionKind::array_element &&
        p->array->own->kind == PositionKind::table_entry) {
      append_header(out, *p);
      break;
    }
  }

  // A blank line exactly when the directly enclosing table has already written something.
  bool blank;
  if (table_array) {
    const OpenArray& a = *pos.array;
    blank = !a.fresh || (a.own->kind == PositionKind::table_entry && !a.own->table->fresh);
  } else {
    blank = !pos.table->fresh;
  }
  const std::size_t brackets = table_array ? 2 : 1;
  // Most paths are a few bare keys: the whole header after one reservation.
  if (BarePath path; bare_path(pos, path)) [[likely]] {
    char* d = text.reserve(path.size + 6);  // room for "\n[[", "]]\n" whichever are written
    char* const start = d;
    *d = '\n';
    d += blank ? 1 : 0;
    std::memcpy(d, "[[", 2);
    d = put_bare_path(text, d + brackets, path);
    std::memcpy(d, "]]\n", 3);
    d += brackets;
    *d++ = '\n';
    if (table_array) {
      pos.array->header_at = text.size() + (blank ? 1 : 0);
      pos.array->header_size = static_cast<std::size_t>(d - start) - (blank ? 1 : 0);
    }
    text.advance(static_cast<std::size_t>(d - start));
    return;
  }
  if (blank) text += '\n';
  text += table_array ? "[[" : "[";
  append_key_path(text, pos);
  text += table_array ? "]]\n" : "]\n";
}

// What stands before a value's own text: the header the table still owes and "key = ", or an
// array's separator (and, for its first element, the array's own prefix).
inline bool append_key_prefix(Output& out, const Position& pos) {
  switch (pos.kind) {
    case PositionKind::document:
      return true;
    case PositionKind::table_entry: {
      OpenTable& t = *pos.table;
      if (t.sealed) return out.fail(VALUES_BEFORE_TABLES);
      if (t.fresh) {
        append_header(out, *t.own);
        t.fresh = false;
      }
      append_key_equals(out.text, t.key);
      return true;
    }
    case PositionKind::inline_entry: {
      if (!pos.table->fresh) out.text += ", ";
      append_key_equals(out.text, pos.table->key);
      return true;
    }
    case PositionKind::array_element: {
      OpenArray& a = *pos.array;
      if (!a.opened) {
        if (!append_key_prefix(out, *a.own)) return false;
        out.text += '[';
        a.opened = true;
      }
      const auto& layout = out.settings().array_layout;
      if (a.length < 2 || !layout || a.one_line) {
        if (!a.fresh) out.text += ", ";
      } else {
        out.text += a.fresh ? "\n" : ",\n";
        out.text.append(layout->indent, ' ');
      }
      return true;
    }
  }
  return true;
}

}  // namespace detail

// MARK: - Date-time text

namespace detail {

// Every field at its usual width: what a Python object or a document's literal gives. Anything
// wider (a record made by hand) is printed by append_text, one digit at a time.
inline bool datetime_fits_pairs(const TomlDateTime& dt) noexcept {
  if (dt.date && (dt.date->year > 9999 || dt.date->month > 99 || dt.date->day > 99)) return false;
  if (dt.time && (dt.time->hour > 99 || dt.time->minute > 99 || dt.time->second > 99 ||
                  dt.time->nanosecond > 999999999))
    return false;
  return !dt.offset ||
         (dt.offset->hours > -100 && dt.offset->hours < 100 && dt.offset->minutes < 100);
}

// append_text's print form, written in place from digit pairs after one reservation. Kept out of
// line: inlined into the walker it crowded out the string paths (5-11% slower writes of
// string-heavy documents).
[[gnu::noinline]] inline void append_datetime(Buffer& out, const TomlDateTime& dt) {
  if (!datetime_fits_pairs(dt)) [[unlikely]] {
    append_text(out, dt);
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+HH:MM"
  constexpr std::size_t LONGEST = 35;
  char* const start = out.reserve(LONGEST);
  char* p = start;
  if (dt.date) {
    p = put_pair(p, dt.date->year / 100u);
    p = put_pair(p, dt.date->year % 100u);
    *p++ = '-';
    p = put_pair(p, dt.date->month);
    *p++ = '-';
    p = put_pair(p, dt.date->day);
  }
  if (dt.time) {
    if (dt.date) *p++ = 'T';
    p = put_pair(p, dt.time->hour);
    *p++ = ':';
    p = put_pair(p, dt.time->minute);
    *p++ = ':';
    p = put_pair(p, dt.time->second);
    if (std::uint32_t ns = dt.time->nanosecond; ns != 0) {
      // Nine digits, less the trailing zeros (there is a non-zero one).
      *p++ = '.';
      *p = static_cast<char>('0' + ns / 100000000u);
      ns %= 100000000u;
      put_pair(p + 1, ns / 1000000u);
      put_pair(p + 3, ns / 10000u % 100u);
      put_pair(p + 5, ns / 100u % 100u);
      put_pair(p + 7, ns % 100u);
      p += 9;
      while (p[-1] == '0') --p;
    }
  }
  if (dt.offset) {
    if (dt.offset->z) {
      *p++ = 'Z';
    } else {
      const int h = dt.offset->hours;
      *p++ = (h < 0 || (h == 0 && dt.offset->negative)) ? '-' : '+';
      p = put_pair(p, static_cast<unsigned>(h < 0 ? -h : h));
      *p++ = ':';
      p = put_pair(p, dt.offset->minutes);
    }
  }
  out.advance(static_cast<std::size_t>(p - start));
}

}  // namespace detail

// MARK: - Writer

// The writer at one position. Every operation returns false after recording the error in the
// output; the first error ends the write.
class Writer {
 public:
  Writer(Output& out, const Position& pos) noexcept : out_(&out), pos_(&pos) {}

  [[nodiscard]] bool write_integer(std::int64_t v) {
    constexpr std::size_t MAX_DIGITS = 20;  // "-9223372036854775808"
    if (const Line line = begin_line(MAX_DIGITS); line.value != nullptr) [[likely]] {
      char* const end = detail::put_integer(line.value, v);
      end_line(line, static_cast<std::size_t>(end - line.value));
      return true;
    }
    if (!begin_value()) return false;
    detail::append_integer(out_->text, v);
    return end_value();
  }
  [[nodiscard]] bool write_boolean(bool v) {
    if (const Line line = begin_line(5); line.value != nullptr) [[likely]] {
      std::memcpy(line.value, v ? "true" : "false", 5);
      end_line(line, v ? 4 : 5);
      return true;
    }
    if (!begin_value()) return false;
    out_->text += v ? "true" : "false";
    return end_value();
  }
  [[nodiscard]] bool write_float(double v) {
    if (const Line line = begin_line(detail::FLOAT_ROOM); line.value != nullptr) [[likely]] {
      end_line(line, static_cast<std::size_t>(detail::put_float(line.value, v) - line.value));
      return true;
    }
    if (!begin_value()) return false;
    detail::append_float(out_->text, v);
    return end_value();
  }
  // The common lines here, the rest out of line: kept small, the call saves fewer registers
  // (those saves were a tenth of writing a short text).
  [[nodiscard]] bool write_string(std::string_view s) {
    const auto& style = out_->settings().string_style;
    if (!style) {
      // Most lines are a bare key and a text without escapes: one reservation for all of it.
      const std::size_t n = s.size();
      if (const Line line = begin_line(n + 2); line.value != nullptr) [[likely]] {
        const std::size_t plain = detail::put_quoted<detail::BasicSpecials>(line.value, s, '"');
        if (plain == n) [[likely]] {
          end_line(line, n + 2);
          return true;
        }
        return escape_rest(line, s, plain);
      }
    } else if (style->literal && style->multiline == WriterSettings::Multiline::by_layout) {
      // The same for a literal string; any other text takes the general path, which writes the
      // prefix again where nothing was counted.
      const std::size_t n = s.size();
      if (const Line line = begin_line(n + 2); line.value != nullptr) [[likely]] {
        if (detail::put_quoted<detail::LiteralSpecials>(line.value, s, '\'') == n) [[likely]] {
          end_line(line, n + 2);
          return true;
        }
      }
    }
    return write_any_string(s);
  }
  // Whether every text takes a basic string here, whatever it holds: then its traits need no
  // look.
  bool strings_basic() const noexcept {
    const auto& style = out_->settings().string_style;
    return !style || (!style->literal && style->multiline == WriterSettings::Multiline::never);
  }
  // The form that write_string gives here to a text of the traits `t`.
  detail::StringForm string_form(const detail::TextTraits& t) const noexcept {
    using Multiline = WriterSettings::Multiline;
    const auto& style = out_->settings().string_style;
    if (!style) return detail::BASIC_FORM;
    if (style->literal) {
      // By the layout's rule a multi-line string is made wherever the line may break.
      return detail::pretty_form(t, style->multiline == Multiline::by_layout
                                        ? !detail::on_one_line(*pos_)
                                        : style->multiline == Multiline::always);
    }
    return style->multiline == Multiline::always ? detail::basic_lines_form(t) : detail::BASIC_FORM;
  }
  // A string in the form `form` whose characters the caller puts in itself when it makes the
  // result (a str's characters, with no UTF-8 made of them): writes what comes before and after
  // them and gives in `at` the offset between.
  [[nodiscard]] bool write_string_slot(const detail::StringForm& form, std::size_t& at) {
    const std::size_t open = form.open.size(), room = open + form.close.size();
    if (const Line line = begin_line(room); line.value != nullptr) [[likely]] {
      std::memcpy(line.value, form.open.data(), open);
      std::memcpy(line.value + open, form.close.data(), form.close.size());
      at = out_->text.size() + line.prefix + open;
      end_line(line, room);
      return true;
    }
    if (!begin_value()) return false;
    out_->text += form.open;
    at = out_->text.size();
    out_->text += form.close;
    return end_value();
  }
  // A float given as its TOML text (a decimal number's own digits), written as it is.
  [[nodiscard]] bool write_float_text(std::string_view text) {
    if (!begin_value()) return false;
    out_->text += text;
    return end_value();
  }
  [[nodiscard]] bool write_datetime(const TomlDateTime& dt) {
    if (!begin_value()) return false;
    detail::append_datetime(out_->text, dt);
    return end_value();
  }

  // Opens `array` (a fresh record) for `length` elements at this position. `mixed` says that
  // it holds tables and values both, so its tables must be inline; `values`, that its first
  // element (if any) is no table, so it is a value array whatever follows.
  [[nodiscard]] bool begin_array(OpenArray& array, std::size_t length, bool mixed = false,
                                 bool values = false) {
    if (!detail::settle_kind(*out_, *pos_, ElementKind::values)) return false;
    array.out = out_;
    array.own = pos_;
    array.element_position = Position{PositionKind::array_element, nullptr, &array};
    array.length = length;
    // An array of tables needs a key path of its own, which only a table section's entry has.
    array.inline_tables = mixed || pos_->kind != PositionKind::table_entry;
    array.one_line = detail::on_one_line(*pos_);
    if (array.inline_tables || values) {
      // A value array for sure: its prefix and "[" now, so that its first element takes the
      // short path as the others do, and an array inside it finds it open.
      array.kind = ElementKind::values;
      if (!detail::append_key_prefix(*out_, *pos_)) return false;
      out_->text += '[';
      array.opened = true;
    }
    return true;
  }
  // Opens `table` (a fresh record) at this position: a section, or an inline table where a
  // section cannot stand (then `table.is_inline()`).
  [[nodiscard]] bool begin_table(OpenTable& table) {
    table.out = out_;
    table.own = pos_;
    if (detail::needs_inline_table(*pos_)) {
      if (!begin_value()) return false;
      out_->text += '{';
      table.entry_position = Position{PositionKind::inline_entry, &table, nullptr};
      return true;
    }
    if (!detail::settle_kind(*out_, *pos_, ElementKind::tables)) return false;
    table.entry_position = Position{PositionKind::table_entry, &table, nullptr};
    return true;
  }

  Output& output() const noexcept { return *out_; }

 private:
  // A value at a table entry with a bare key, or an array element after the first, after one
  // reservation of room for its value and a line feed: `value` is where the value goes (null
  // where the general path must take it), after the `prefix` bytes of "key = " or the
  // separator, not yet counted as written. A line feed written after the value counts only
  // where `newline` is 1 (a table entry's line). Inlined into each value's writer: a call
  // here cost about 4% of a small document's write.
  struct Line {
    char* value;
    std::size_t prefix;
    std::size_t newline;
  };
  [[gnu::always_inline]] Line begin_line(std::size_t room) {
    if (pos_->kind == PositionKind::array_element) return begin_element(room);
    if (pos_->kind == PositionKind::inline_entry) return begin_inline_entry(room);
    if (pos_->kind != PositionKind::table_entry) return {nullptr, 0, 0};
    OpenTable& t = *pos_->table;
    if (t.sealed || !detail::bare_key(t.key)) [[unlikely]]
      return {nullptr, 0, 0};
    if (t.fresh) {
      detail::append_header(*out_, *t.own);
      t.fresh = false;
    }
    const std::size_t k = t.key.size();
    char* const d = out_->text.reserve(k + 3 + room + 1);
    return {detail::put_key_equals(d, t.key), k + 3, 1};
  }
  [[gnu::always_inline]] Line begin_inline_entry(std::size_t room) {
    const OpenTable& t = *pos_->table;
    if (!detail::bare_key(t.key)) [[unlikely]]
      return {nullptr, 0, 0};
    const std::size_t k = t.key.size();
    const std::size_t comma = t.fresh ? 0 : 2;
    char* const d = out_->text.reserve(comma + k + 3 + room + 1);
    std::memcpy(d, ", ", 2);  // counted only after the first entry
    return {detail::put_key_equals(d + comma, t.key), comma + k + 3, 0};
  }
  [[gnu::always_inline]] Line begin_element(std::size_t room) {
    const OpenArray& a = *pos_->array;
    if (!a.opened) return {nullptr, 0, 0};
    const auto& layout = out_->settings().array_layout;
    if (a.length < 2 || !layout || a.one_line) {
      const std::size_t comma = a.fresh ? 0 : 2;
      char* const d = out_->text.reserve(2 + room + 1);
      std::memcpy(d, ", ", 2);  // counted only after the first element
      return {d + comma, comma, 0};
    }
    const std::size_t comma = a.fresh ? 0 : 1;
    const std::size_t prefix = comma + 1 + layout->indent;
    char* const d = out_->text.reserve(prefix + room + 1);
    std::memcpy(d, ",\n", 2);
    d[comma] = '\n';
    std::memset(d + comma + 1, ' ', layout->indent);
    return {d + prefix, prefix, 0};
  }
  // Counts a value of `size` bytes written at `line`, with its line feed where it has one.
  void end_line(const Line& line, std::size_t size) {
    line.value[size] = '\n';
    out_->text.advance(line.prefix + size + line.newline);
  }

  bool begin_value() {
    return detail::settle_kind(*out_, *pos_, ElementKind::values) &&
           detail::append_key_prefix(*out_, *pos_);
  }
  bool end_value() {
    if (pos_->kind == PositionKind::table_entry) out_->text += '\n';
    return true;
  }
  // A basic string whose prefix, opening quote and first `plain` bytes are at `line`.
  [[gnu::noinline]] bool escape_rest(const Line& line, std::string_view s, std::size_t plain) {
    out_->text.advance(line.prefix + 1 + plain);
    detail::append_basic_rest(out_->text, s, plain);
    return end_value();
  }
  // Any string by the general path, in the form that string_form chooses.
  [[gnu::noinline]] bool write_any_string(std::string_view s) {
    if (!begin_value()) return false;
    Buffer& text = out_->text;
    if (strings_basic()) {
      detail::append_basic(text, s);
    } else if (!out_->settings().string_style->literal || !detail::append_plain_literal(text, s)) {
      detail::append_form(text, s, string_form(detail::text_traits(s)));
    }
    return end_value();
  }

  Output* out_;
  const Position* pos_;
};

template <class F>
bool OpenTable::entry(std::string_view entry_key, F&& write) {
  key = entry_key;
  Writer w(*out, entry_position);
  if (!write(w)) return false;
  fresh = false;
  return true;
}

inline bool OpenTable::end() {
  if (is_inline()) {
    out->text += '}';  // never at a table entry: a dict there is a section
  } else if (fresh) {
    detail::append_header(*out, *own);
  }
  return true;
}

template <class F>
bool OpenArray::element(F&& write) {
  Writer w(*out, element_position);
  if (!write(w)) return false;
  fresh = false;
  return true;
}

inline bool OpenArray::end() {
  Buffer& text = out->text;
  switch (kind) {
    case ElementKind::tables:
      return true;  // the elements were written as sections
    case ElementKind::values: {
      const auto& layout = out->settings().array_layout;
      if (length < 2 || !layout || one_line || fresh) {
        text += ']';
      } else {
        text += layout->trailing_comma ? ",\n]" : "\n]";
      }
      break;
    }
    case ElementKind::undecided:
      if (!detail::settle_kind(*out, *own, ElementKind::values)) return false;
      if (!detail::append_key_prefix(*out, *own)) return false;
      text += "[]";
      break;
  }
  if (own->kind == PositionKind::table_entry) text += '\n';
  return true;
}

}  // namespace toml
