// The reader's scanner: the scalars of a TOML document (strings and their escapes, numbers,
// the text of date-time literals), the blanks, comments and line ends between them, and the
// reading phase's errors. The document structure (toml/reader.cpp) is built on it. Private to
// the reader: its hot paths stay in this header so that they inline into the structure's.
#pragma once

#include <locale.h>
#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>  // strtod_l
#endif

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "toml/datetime.hpp"
#include "toml/decimal_double.hpp"
#include "toml/error.hpp"
#include "toml/reader.hpp"
#include "toml/text.hpp"

// Whether std::from_chars reads a double. libstdc++ (11 and later) and MSVC have it and say so;
// libc++ defines the macro only once its <charconv> is complete, and has no floating-point
// from_chars before LLVM 20. Without it the C library's reader, in the "C" locale, stands in.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L && \
    !defined(KARVO_FORCE_STRTOD_FALLBACK)
#define KARVO_FLOAT_FROM_CHARS 1
#else
#define KARVO_FLOAT_FROM_CHARS 0
#endif

namespace toml {

// MARK: - Decimal floats

namespace detail {

// strtod in the "C" locale, whatever the process's locale says the decimal point is.
inline double strtod_c(const char* text, char** end) {
#if defined(_WIN32)
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  if (c_locale != nullptr) return _strtod_l(text, end, c_locale);
#else
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale != locale_t{}) return strtod_l(text, end, c_locale);
#endif
  return std::strtod(text, end);  // no memory for a locale object: the process's own
}

// Significant digits kept of a longer mantissa, and the buffer for the text handed to strtod. A
// double, and every midpoint between two neighbours, has at most 767 significant digits, so
// cutting a mantissa after 800 of them and putting one nonzero digit for whatever nonzero part
// was dropped leaves it on the same side of each: the rounding stays exact, and the C library
// sees a bounded text however long the literal.
inline constexpr std::size_t KEPT_DIGITS = 800;
inline constexpr std::size_t FLOAT_BUFFER = KEPT_DIGITS + 32;

// Writes `text`, a decimal float as from_chars takes it (-?D*(.D*)?([eE][+-]?D+)?, a digit in
// the mantissa), to `out` as
// at most FLOAT_BUFFER - 1 characters and a NUL, with the same value once rounded to a double.
// False for a text of another form (a short one is only told from strtod's other forms, such as
// "inf" or hexadecimal, here; strtod then refuses what it cannot read to the end).
inline bool bounded_float_text(std::string_view text, char (&out)[FLOAT_BUFFER]) {
  const std::size_t n = text.size();
  if (n < FLOAT_BUFFER) {
    if (n == 0 ||
        (text[0] != '-' && text[0] != '.' && !is_digit(static_cast<unsigned char>(text[0]))))
      return false;
    for (char c : text)
      if (!is_digit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
          c != '+' && c != '-')
        return false;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return true;
  }
  std::size_t i = 0, o = 0;
  if (i < n && text[i] == '-') out[o++] = text[i++];
  std::size_t kept = 0;
  bool dropped_nonzero = false;
  std::int64_t exponent = 0;  // of the last digit kept
  auto digit = [&](char c, bool fraction) {
    if (kept == 0 && c == '0') {  // a leading zero
      if (fraction) --exponent;
    } else if (kept < KEPT_DIGITS) {
      out[o++] = c;
      ++kept;
      if (fraction) --exponent;
    } else {
      dropped_nonzero |= c != '0';
      if (!fraction) ++exponent;
    }
  };
  const std::size_t mantissa_at = i;
  while (i < n && is_digit(static_cast<unsigned char>(text[i]))) digit(text[i++], false);
  bool any_digit = i != mantissa_at;
  if (i < n && text[i] == '.') {
    const std::size_t frac_at = ++i;
    while (i < n && is_digit(static_cast<unsigned char>(text[i]))) digit(text[i++], true);
    any_digit |= i != frac_at;
  }
  if (!any_digit) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t exp_at = i;
    // Any exponent this large is out of range whatever the (at most 2^32) digits before it.
    constexpr std::int64_t CAP = std::int64_t{1} << 40;
    std::int64_t e = 0;
    for (; i < n && is_digit(static_cast<unsigned char>(text[i])); ++i)
      if (e < CAP) e = e * 10 + (text[i] - '0');
    if (i == exp_at) return false;
    exponent += negative ? -e : e;
  }
  if (i != n) return false;
  if (kept == 0) {  // zero, of its sign
    out[o++] = '0';
    exponent = 0;
  } else if (dropped_nonzero) {
    out[o++] = '1';
    --exponent;
  }
  // Past these bounds every mantissa of at most 801 digits is out of range.
  exponent = std::clamp<std::int64_t>(exponent, -100000, 100000);
  out[o++] = 'e';
  auto [end, ec] = std::to_chars(out + o, out + FLOAT_BUFFER - 1, exponent);
  (void)ec;
  *end = '\0';
  return true;
}

// The C library's reading of `text`, as read_float below defines it. Out of line: with
// from_chars it serves only values out of range, and its buffer stays out of the scanner's frame.
[[gnu::noinline]] inline bool strtod_float(std::string_view text, double& value) {
  char buffer[FLOAT_BUFFER];
  if (!bounded_float_text(text, buffer)) return false;
  char* end = nullptr;
  const double v = strtod_c(buffer, &end);
  if (*end != '\0' || end == buffer || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace detail

// Reads `text`, a TOML decimal float without underscores or a leading '+', as the nearest
// double. Underflow reads as zero or a subnormal, and a value just above the largest double may
// still round to it: only a result that is not finite is refused (false).
inline bool read_float(std::string_view text, double& value) {
#if KARVO_FLOAT_FROM_CHARS
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) {
    if (ptr != text.data() + text.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
  }
  // Out of range leaves no value behind; the C library tells zero and subnormal from overflow.
  if (ec != std::errc::result_out_of_range) [[unlikely]]
    return false;
#endif
  return detail::strtod_float(text, value);
}

// Whether double arithmetic rounds each operation to a double (not so on x87 without SSE2, whose
// wider registers would round twice): the quick float path relies on it.
inline constexpr bool EXACT_DOUBLE_OPERATIONS = FLT_EVAL_METHOD == 0;
// 10^0 to 10^22: the powers of ten that a double holds exactly.
inline constexpr double EXACT_POWERS_OF_TEN[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// How a character is shown inside a message.
inline std::string show_char(char32_t c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\'':
      return "\\'";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  (void)ec;
  return "\\u{" + std::string(buf, end) + "}";
}

// Control characters that no string may hold (tab is allowed).
inline bool is_string_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}
// Control characters that end a comment.
inline bool is_comment_control(unsigned char c) {
  return c < 0x20 && c != '\t';
}

// What scanning a string yields.
struct StringToken {
  Span span;
  std::uint8_t flags;
  bool multiline;
};

class Scanner {
 protected:
  Scanner(std::string_view text, Document& doc, ReadOptions options, const ReadHook* hook)
      : s_(text),
        n_(text.size()),
        d_(doc),
        toml11_(options.toml_1_1),
        float_text_(options.float_text),
        hook_(hook),
        next_poll_(hook != nullptr ? HOOK_INTERVAL : SIZE_MAX) {}

  std::string_view s_;
  std::size_t n_;
  Document& d_;
  // The read options, tested only where 1.1 forms or float texts part from the 1.0 path.
  const bool toml11_;
  const bool float_text_;
  std::size_t pos_ = 0;
  const ReadHook* hook_;
  std::size_t next_poll_;  // the hook is asked when the reading gets here
  ErrorSink errors_;
  std::string number_text_;  // a float's text without underscores, reused

  // MARK: Errors

  // Out of line and cold: the many places that fail stay small in the hot paths around them.
  [[gnu::cold, gnu::noinline]] bool fail(std::size_t at, ErrorKind kind, const char* message) {
    return errors_.fail(kind, message, at);
  }
  [[gnu::cold, gnu::noinline]] bool fail(std::size_t at, ErrorKind kind, std::string message) {
    return errors_.fail(kind, std::move(message), at);
  }

  // Asks the hook once per interval of text read; false when it stops the read.
  [[nodiscard]] bool poll() {
    if (pos_ < next_poll_) [[likely]]
      return true;
    next_poll_ = pos_ + HOOK_INTERVAL;
    if (hook_->keep_going(hook_->context)) return true;
    next_poll_ = SIZE_MAX;
    return fail(pos_, ErrorKind::Interrupted, "interrupted");
  }

  [[nodiscard]] bool fail_unexpected(std::size_t at) {
    return fail(at, ErrorKind::UnexpectedCharacter,
                "unexpected character found: `" + show_char(code_point_at(s_, at)) + "`");
  }

  // "expected {}, found {}" naming the token at `at`; a token that does not lex reports its own
  // error instead, as the tokenizer would meet it first.
  [[nodiscard]] bool fail_expected(std::size_t at, const char* expected) {
    const char* found = nullptr;
    if (at >= n_) {
      return fail(n_, ErrorKind::Expected, std::string("expected ") + expected + ", found eof");
    }
    unsigned char c = static_cast<unsigned char>(s_[at]);
    switch (c) {
      case ' ':
      case '\t':
        found = "whitespace";
        break;
      case '\n':
        found = "a newline";
        break;
      case '\r':
        if (at + 1 < n_ && s_[at + 1] == '\n') {
          found = "a newline";
          break;
        }
        return fail_unexpected(at);
      case '#':
        found = "a comment";
        break;
      case '=':
        found = "an equals";
        break;
      case '.':
        found = "a period";
        break;
      case ',':
        found = "a comma";
        break;
      case ':':
        found = "a colon";
        break;
      case '+':
        found = "a plus";
        break;
      case '{':
        found = "a left brace";
        break;
      case '}':
        found = "a right brace";
        break;
      case '[':
        found = "a left bracket";
        break;
      case ']':
        found = "a right bracket";
        break;
      case '"':
      case '\'': {
        std::size_t save = pos_;
        std::size_t decoded = d_.decoded_.size();
        pos_ = at;
        StringToken tok;
        bool ok = scan_string(tok);
        pos_ = save;
        d_.decoded_.resize(decoded);
        if (!ok) return false;
        found = tok.multiline ? "a multiline string" : "a string";
        break;
      }
      default:
        if (is_bare(c)) {
          found = "an identifier";
          break;
        }
        return fail_unexpected(at);
    }
    return fail(at, ErrorKind::Expected, std::string("expected ") + expected + ", found " + found);
  }

  // MARK: Lexing helpers

  std::uint64_t load8(std::size_t at) const { return toml::load8(s_.data() + at); }

  // The end of the bare word that goes on at `at`. The scan runs in a local: stepping pos_
  // itself would store it at every byte, as the text's chars may alias it.
  std::size_t bare_end(std::size_t at) const {
    const char* s = s_.data();
    while (at < n_ && is_bare(static_cast<unsigned char>(s[at]))) ++at;
    return at;
  }

  void skip_ws() {
    std::size_t p = pos_;
    const char* s = s_.data();
    auto blank = [s](std::size_t at) { return s[at] == ' ' || s[at] == '\t'; };
    if (p >= n_ || !blank(p)) return;
    // Most blanks are one space, around an equals or before a comment.
    if (++p >= n_ || !blank(p)) {
      pos_ = p;
      return;
    }
    // Runs of spaces that line up columns go sixteen bytes at a time with SSE2, else eight.
#if KARVO_SSE2
    const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    while (p + 16 <= n_) {
      const __m128i v = load16(s + p);
      const auto blanks = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab))));
      if (blanks != 0xFFFF) {
        pos_ = p + static_cast<std::size_t>(std::countr_zero(~blanks));
        return;
      }
      p += 16;
    }
#endif
    if constexpr (SCAN_WORDS) {
      while (p + 8 <= n_) {
        const std::uint64_t v = load8(p);
        const std::uint64_t other =
            nonzero_bytes(v ^ (ONES * ' ')) & nonzero_bytes(v ^ (ONES * '\t'));
        if (other != 0) {
          pos_ = p + first_marked(other);
          return;
        }
        p += 8;
      }
    }
    while (p < n_ && blank(p)) ++p;
    pos_ = p;
  }

  void skip_comment() {
    ++pos_;  // '#'
    if constexpr (SCAN_WORDS) {
      // To the first control character (a tab is looked at one by one).
      while (pos_ + 8 <= n_) {
        const std::uint64_t v = load8(pos_);
        const std::uint64_t low = control_bytes(v);
        if (low != 0) {
          pos_ += first_marked(low);
          break;
        }
        pos_ += 8;
      }
    }
    while (pos_ < n_ && !is_comment_control(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // A newline at pos_ (LF or CRLF): consumes it.
  bool eat_newline() {
    if (pos_ < n_ && s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (pos_ + 1 < n_ && s_[pos_] == '\r' && s_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // After a value or a header: blanks, an optional comment, then a newline or the end.
  [[nodiscard]] bool line_end() {
    skip_ws();
    if (pos_ < n_ && s_[pos_] == '#') skip_comment();
    if (pos_ >= n_ || eat_newline()) return true;
    return fail_expected(pos_, "newline");
  }

  // MARK: Strings

  // Scans the string starting at pos_ (a quote), decoding escapes into the decoded buffer when
  // there are any; leaves pos_ after the closing delimiter.
  [[nodiscard]] bool scan_string(StringToken& out) {
    const std::size_t open = pos_;
    const char q = s_[pos_];
    const bool basic = q == '"';
    bool multi = pos_ + 2 < n_ && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    out.multiline = multi;
    pos_ += multi ? 3 : 1;
    if (multi) {
      // A newline right after the opening delimiter is not part of the string.
      eat_newline();
    }
    const std::size_t begin = pos_;
    std::uint8_t flags = TEXT_ASCII;
    std::string* buf = nullptr;  // set once an escape or a CRLF forces decoding
    std::size_t buf_start = 0;
    std::size_t copied = begin;  // text before this offset has been copied into buf
    auto start_decoding = [&]() {
      if (buf == nullptr) {
        buf = &d_.decoded_;
        buf_start = buf->size();
        flags |= TEXT_DECODED;
      }
      buf->append(s_.data() + copied, pos_ - copied);
    };
    for (;;) {
      if (!poll()) return false;
      skip_plain(q, basic, flags);
      if (pos_ >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == static_cast<unsigned char>(q)) {
        if (!multi) {
          std::size_t end = pos_;
          ++pos_;
          return finish_string(out, begin, end, flags, buf, buf_start, copied);
        }
        if (pos_ + 2 < n_ && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          // Up to two more quotes before the closing three belong to the content.
          std::size_t end = pos_;
          pos_ += 3;
          for (int extra = 0; extra < 2 && pos_ < n_ && s_[pos_] == q; ++extra) {
            ++pos_;
            ++end;
          }
          return finish_string(out, begin, end, flags, buf, buf_start, copied);
        }
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
        ++pos_;
        continue;
      }
      if (c == '\\' && basic) {
        start_decoding();
        if (!escape(multi, open, flags)) return false;
        copied = pos_;
        continue;
      }
      if (c == '\n') {
        if (!multi) return fail(pos_, ErrorKind::NewlineInString, "newline in string found");
        ++pos_;
        continue;
      }
      if (c == '\r' && pos_ + 1 < n_ && s_[pos_ + 1] == '\n') {
        if (!multi) return fail(pos_, ErrorKind::NewlineInString, "newline in string found");
        // CRLF inside a multi-line string reads as LF.
        start_decoding();
        *buf += '\n';
        pos_ += 2;
        copied = pos_;
        continue;
      }
      if (is_string_control(c))
        return fail(pos_, ErrorKind::InvalidStringCharacter,
                    "invalid character in string: `" + show_char(c) + "`");
      ++pos_;
    }
  }

  // Moves pos_ a word at a time over string content that needs no look: no quote `q`, no
  // backslash of a basic string, no control character or DEL. Stops at the first byte that may
  // need one, and clears TEXT_ASCII on passing a byte of a multi-byte character.
  void skip_plain(char q, bool basic, std::uint8_t& flags) {
#if KARVO_SSE2
    {
      const __m128i quote = _mm_set1_epi8(q), slash = _mm_set1_epi8(basic ? '\\' : q);
      const __m128i del = _mm_set1_epi8(0x7F), last_control = _mm_set1_epi8(0x1F);
      while (pos_ + 16 <= n_) {
        const __m128i v = load16(s_.data() + pos_);
        const unsigned special = bytes_equal(v, quote) | bytes_equal(v, slash) |
                                 bytes_equal(v, del) | bytes_at_most(v, last_control);
        const unsigned high = high_bytes(v);
        if (special == 0) {
          if (high != 0) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
          pos_ += 16;
          continue;
        }
        const int skip = std::countr_zero(special);
        if ((high & ((1u << skip) - 1)) != 0) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
        pos_ += static_cast<std::size_t>(skip);
        return;
      }
    }
#endif
    if constexpr (!SCAN_WORDS) return;
    const std::uint64_t quotes = ONES * static_cast<unsigned char>(q);
    const std::uint64_t slashes = basic ? ONES * '\\' : quotes;
    while (pos_ + 8 <= n_) {
      const std::uint64_t v = load8(pos_);
      const std::uint64_t special = zero_bytes(v ^ quotes) | zero_bytes(v ^ slashes) |
                                    zero_bytes(v ^ (ONES * 0x7F)) | control_bytes(v);
      const std::uint64_t high = v & HIGH;
      if (special == 0) {
        if (high != 0) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
        pos_ += 8;
        continue;
      }
      const int skip = static_cast<int>(first_marked(special));
      if ((high & ((std::uint64_t{1} << (8 * skip)) - 1)) != 0)
        flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
      pos_ += static_cast<std::size_t>(skip);
      return;
    }
  }

  [[nodiscard]] bool finish_string(StringToken& out, std::size_t begin, std::size_t end,
                                   std::uint8_t flags, std::string* buf, std::size_t buf_start,
                                   std::size_t copied) {
    if (buf == nullptr) {
      out.span = Span{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
    } else {
      buf->append(s_.data() + copied, end - copied);
      out.span = Span{static_cast<std::uint32_t>(buf_start),
                      static_cast<std::uint32_t>(buf->size() - buf_start)};
    }
    out.flags = flags;
    return true;
  }

  // At a backslash of a basic string: appends the escaped character to the decoded buffer.
  [[nodiscard]] bool escape(bool multi, std::size_t open, std::uint8_t& flags) {
    std::string& buf = d_.decoded_;
    ++pos_;  // the backslash
    if (pos_ >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    char simple = 0;
    switch (c) {
      case 'b':
        simple = '\b';
        break;
      case 't':
        simple = '\t';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'r':
        simple = '\r';
        break;
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case 'e':
        if (toml11_) simple = '\x1B';
        break;
      default:
        break;
    }
    if (simple != 0) {
      buf += simple;
      ++pos_;
      return true;
    }
    if (c == 'u' || c == 'U' || (c == 'x' && toml11_)) {
      const std::size_t at = pos_;
      // \xHH (TOML 1.1) names one of the first 256 code points, all of them valid.
      const std::size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 2;
      std::uint32_t value = 0;
      for (std::size_t i = 1; i <= digits; ++i) {
        if (at + i >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
        int h = hex_value(static_cast<unsigned char>(s_[at + i]));
        if (h < 0)
          return fail(at + i, ErrorKind::InvalidHexEscape,
                      "invalid hex escape character in string: `" +
                          show_char(code_point_at(s_, at + i)) + "`");
        value = value * 16 + static_cast<std::uint32_t>(h);
      }
      if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return fail(at, ErrorKind::InvalidEscapeValue,
                    "invalid escape value: `" + std::to_string(value) + "`");
      if (value >= 0x80) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
      append_utf8(buf, value);
      pos_ = at + digits + 1;
      return true;
    }
    if (multi && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      // A backslash that ends a line drops the line break and every blank and line break after.
      std::size_t p = pos_;
      while (p < n_ && (s_[p] == ' ' || s_[p] == '\t')) ++p;
      const bool at_break =
          p >= n_ || s_[p] == '\n' || (s_[p] == '\r' && p + 1 < n_ && s_[p + 1] == '\n');
      if (at_break) {
        while (p < n_) {
          if (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\n') {
            ++p;
          } else if (s_[p] == '\r' && p + 1 < n_ && s_[p + 1] == '\n') {
            p += 2;
          } else {
            break;
          }
        }
        pos_ = p;
        return true;
      }
    }
    return fail(pos_, ErrorKind::InvalidEscape,
                "invalid escape character in string: `" + show_char(code_point_at(s_, pos_)) + "`");
  }

  // MARK: Numbers and date-times

  // The common layouts of a date-time literal at `b`, told by their fixed shape: a date, then
  // maybe a time with a fraction and an offset. Anything else is left to the general path,
  // which would gather exactly the same text for these.
  [[nodiscard]] bool quick_datetime(Node& out, std::size_t b) {
    auto digits = [&](std::size_t at, std::size_t count) {
      if (at + count > n_) return false;
      for (std::size_t i = at; i < at + count; ++i)
        if (!is_digit(static_cast<unsigned char>(s_[i]))) return false;
      return true;
    };
    if (b + 10 > n_ || s_[b + 4] != '-') return false;  // most numbers end here
    std::size_t e = b + 10;
    bool has_time = false;
    if (b + 19 <= n_ && date_time_layout(s_.data() + b)) [[likely]] {
      // A date and a time to the second, told at once.
      has_time = true;
      e += 9;
    } else {
      if (s_[b + 7] != '-' || !digits(b, 4) || !digits(b + 5, 2) || !digits(b + 8, 2)) return false;
      if (e < n_ && (s_[e] == 'T' || s_[e] == 't' || s_[e] == ' ') && digits(e + 1, 2) &&
          e + 9 <= n_ && s_[e + 3] == ':' && digits(e + 4, 2) && s_[e + 6] == ':' &&
          digits(e + 7, 2)) {
        has_time = true;
        e += 9;
      }
    }
    if (has_time) {
      if (e < n_ && s_[e] == '.') {
        const std::size_t f = ++e;
        while (e < n_ && is_digit(static_cast<unsigned char>(s_[e]))) ++e;
        if (e == f) return false;
      }
      if (e < n_ && (s_[e] == 'Z' || s_[e] == 'z')) {
        ++e;
      } else if (e < n_ && (s_[e] == '+' || s_[e] == '-')) {
        if (!digits(e + 1, 2) || e + 6 > n_ || s_[e + 3] != ':' || !digits(e + 4, 2)) return false;
        e += 6;
      }
    }
    if (e < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[e]);
      if (is_bare(c) || c == ':' || c == '.' || c == '+') return false;
      // A date and a space before a word: the general path reads the word as the time.
      if (!has_time && c == ' ' && e + 1 < n_ && is_bare(static_cast<unsigned char>(s_[e + 1])))
        return false;
    }
    pos_ = e;
    out.kind = NodeKind::DateTime;
    out.span = Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)};
    out.flags = TEXT_ASCII;
    return true;
  }

  // Plain decimal integers and floats ("-12", "3.25", "6.5e-3"): no underscores, no leading
  // zero, told in one pass. Anything else is left to the general path (pos_ unmoved).
  [[nodiscard]] bool quick_number(Node& out, std::size_t b) {
    std::size_t i = b;
    const bool negative = s_[i] == '-';
    if (negative) ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    constexpr std::size_t MAX_DIGITS = 19;  // below 2^64 whatever they are
    while (i < n_ && i - first < MAX_DIGITS && is_digit(static_cast<unsigned char>(s_[i])))
      v = v * 10 + static_cast<unsigned>(s_[i++] - '0');
    if (i == first || (i - first > 1 && s_[first] == '0')) return false;
    auto ends_value = [&](std::size_t at) {
      if (at >= n_) return true;
      const unsigned char c = static_cast<unsigned char>(s_[at]);
      return !is_bare(c) && c != '.' && c != ':';
    };
    if (i < n_ && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) return quick_float(out, b, i, v);
    if (!ends_value(i)) return false;
    constexpr std::uint64_t MAX = static_cast<std::uint64_t>(INT64_MAX);
    if (v > MAX + (negative ? 1 : 0)) return false;
    out.kind = NodeKind::Integer;
    out.integer = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    pos_ = i;
    return true;
  }

  // The rest of a plain float whose integer part [b, i) is read, `v` its digits: a fraction, an
  // exponent or both, without underscores. A mantissa of at most 2^53 and a power of ten of at
  // most 22 are both exact doubles, so that their one product or quotient is the correctly
  // rounded value; other mantissas of at most 19 digits are rounded by integer arithmetic
  // (toml/decimal_double.hpp), and what that leaves undecided goes to read_float.
  [[nodiscard]] bool quick_float(Node& out, std::size_t b, std::size_t i, std::uint64_t v) {
    auto digit_at = [&](std::size_t at) {
      return at < n_ && is_digit(static_cast<unsigned char>(s_[at]));
    };
    std::uint64_t m = v;
    std::size_t kept = i - b - (s_[b] == '-' ? 1 : 0);  // digits in m, at most 19
    bool exact = true;                                  // m holds every digit
    std::int64_t scale = 0;                             // the power of ten m is taken at
    std::size_t j = i;
    if (s_[j] == '.') {
      const std::size_t f = ++j;
      const std::size_t taken = kept < 19 ? take_digits(s_, j, m, 19 - kept) : 0;
      kept += taken;
      scale -= static_cast<std::int64_t>(taken);
      // Digits past the nineteenth are read over; the value then goes the exact way.
      if (digit_at(j)) {
        exact = false;
        while (digit_at(j)) ++j;
      }
      if (j == f) return false;
    }
    if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      bool minus = false;
      if (j < n_ && (s_[j] == '+' || s_[j] == '-')) minus = s_[j++] == '-';
      const std::size_t d = j;
      std::int64_t e = 0;
      for (; digit_at(j); ++j)
        if (e < 100000) e = e * 10 + (s_[j] - '0');
      if (j == d) return false;
      scale += minus ? -e : e;
    }
    if (j < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (is_bare(c) || c == '.' || c == ':') return false;
    }
    if (float_text_) return keep_float_text(out, b, j);
    double d = 0;
    if (EXACT_DOUBLE_OPERATIONS && exact && m <= (std::uint64_t{1} << 53) && scale >= -22 &&
        scale <= 22) {
      d = static_cast<double>(m);
      d = scale < 0 ? d / EXACT_POWERS_OF_TEN[-scale] : d * EXACT_POWERS_OF_TEN[scale];
      if (s_[b] == '-') d = -d;
    } else if (!(exact && decimal_to_double(m, scale, s_[b] == '-', d)) &&
               !read_float(std::string_view(s_.data() + b, j - b), d)) {
      return false;
    }
    out.kind = NodeKind::Float;
    out.real = d;
    pos_ = j;
    return true;
  }

  [[nodiscard]] bool number_or_date(Node& out, std::size_t b) {
    // One pass over the word: a 'T', or a '-' after the first character that is no exponent sign.
    bool has_t = false, inner_dash = false, exponent_dash = false;
    for (std::size_t i = b; i < pos_; ++i) {
      char c = s_[i];
      if (c == 'T' || c == 't') {
        has_t = true;
      } else if (c == '-' && i > b) {
        inner_dash = true;
        if (s_[i - 1] == 'e' || s_[i - 1] == 'E') exponent_dash = true;
      }
    }
    if (has_t || (inner_dash && !exponent_dash)) return datetime(out, b, false);
    if (pos_ < n_ && s_[pos_] == ':') {
      ++pos_;
      return datetime(out, b, true);
    }
    return number(out, b, pos_);
  }

  // Takes a bare word directly at pos_, if there is one.
  bool eat_word() {
    if (pos_ >= n_ || !is_bare(static_cast<unsigned char>(s_[pos_]))) return false;
    pos_ = bare_end(pos_ + 1);
    return true;
  }

  // Gathers the raw text of a date-time literal that starts at `b`; pos_ is after its first word.
  [[nodiscard]] bool datetime(Node& out, std::size_t b, bool colon_eaten) {
    if (!colon_eaten && pos_ + 1 < n_ && s_[pos_] == ' ' &&
        is_bare(static_cast<unsigned char>(s_[pos_ + 1]))) {
      ++pos_;
      eat_word();
    }
    if (colon_eaten || (pos_ < n_ && s_[pos_] == ':')) {
      if (!colon_eaten) ++pos_;
      if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
      if (pos_ < n_ && s_[pos_] == ':') {
        ++pos_;
        if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
      } else if (!toml11_) {
        // TOML 1.1 makes the seconds optional.
        return fail_expected(pos_, "a colon");
      }
      for (char sep : {'.', '+', ':'}) {
        if (pos_ < n_ && s_[pos_] == sep) {
          ++pos_;
          if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
        }
      }
    }
    out.kind = NodeKind::DateTime;
    out.span = Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(pos_ - b)};
    out.flags = TEXT_ASCII;
    return true;
  }

  // Splits a digit run at `b` (up to `e`): digits with single underscores between them. Returns
  // where the run ends, or fails with the position its rule gives.
  [[nodiscard]] bool digit_run(std::size_t b, std::size_t e, bool allow_sign,
                               bool allow_leading_zeros, int radix, std::size_t& end) {
    bool first = true, first_zero = false, underscore = false;
    end = e;
    for (std::size_t i = b; i < e; ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (i == b && allow_sign && (c == '+' || c == '-')) continue;
      int v = hex_value(c);
      bool digit = v >= 0 && v < radix;
      if (c == '0' && first) {
        first_zero = true;
      } else if (digit) {
        if (!first && first_zero && !allow_leading_zeros)
          return fail(i, ErrorKind::InvalidNumber, "invalid number");
        underscore = false;
      } else if (c == '_' && first) {
        return fail(i, ErrorKind::InvalidNumber, "invalid number");
      } else if (c == '_' && !underscore) {
        underscore = true;
      } else {
        end = i;
        break;
      }
      first = false;
    }
    if (first || underscore) return fail(b, ErrorKind::InvalidNumber, "invalid number");
    return true;
  }

  // Digits of [b, e) without underscores, into `buf`.
  static void strip(std::string_view s, std::size_t b, std::size_t e, std::string& buf) {
    for (std::size_t i = b; i < e; ++i)
      if (s[i] != '_') buf += s[i];
  }

  [[nodiscard]] bool integer(Node& out, std::size_t b, std::size_t e, int radix) {
    std::size_t end;
    if (!digit_run(b, e, radix == 10, radix != 10, radix, end)) return false;
    if (end != e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
    // Accumulate as a negative number, so that the most negative value fits.
    std::size_t i = b;
    bool negative = false;
    if (radix == 10 && (s_[i] == '-' || s_[i] == '+')) negative = s_[i++] == '-';
    std::int64_t v = 0;
    const std::int64_t lo = INT64_MIN;
    for (; i < e; ++i) {
      if (s_[i] == '_') continue;
      int d = hex_value(static_cast<unsigned char>(s_[i]));
      if (v < (lo + d) / radix) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      v = v * radix - d;
    }
    if (!negative) {
      if (v == lo) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      v = -v;
    }
    out.kind = NodeKind::Integer;
    out.integer = v;
    return true;
  }

  // A number word [b, e); pos_ is at e.
  [[nodiscard]] bool number(Node& out, std::size_t b, std::size_t e) {
    std::string_view w = s_.substr(b, e - b);
    out.kind = NodeKind::Integer;
    if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'o' || w[1] == 'b'))
      return integer(out, b + 2, e, w[1] == 'x' ? 16 : w[1] == 'o' ? 8 : 2);
    for (char c : w)
      if (c == 'e' || c == 'E') return real(out, b, e, NO_INDEX, 0);
    if (pos_ < n_ && s_[pos_] == '.') {
      ++pos_;
      std::size_t fb = pos_;
      if (!eat_word()) return fail(fb, ErrorKind::InvalidNumber, "invalid number");
      return real(out, b, e, static_cast<std::uint32_t>(fb), pos_);
    }
    if (w == "inf" || w == "-inf" || w == "nan" || w == "-nan") {
      if (float_text_) return keep_float_text(out, out.offset, e);
      out.kind = NodeKind::Float;
      bool neg = w[0] == '-';
      double v = w.back() == 'f' ? HUGE_VAL : std::nan("");
      out.real = neg ? -v : v;
      return true;
    }
    return integer(out, b, e, 10);
  }

  // A float: integer part [b, e), optional fraction word [fb, fe), exponent inside the words or
  // after a '+'.
  [[nodiscard]] bool real(Node& out, std::size_t b, std::size_t e, std::uint32_t fb,
                          std::size_t fe) {
    std::size_t int_end;
    if (!digit_run(b, e, true, false, 10, int_end)) return false;
    std::size_t suffix_b = int_end, suffix_e = e;
    std::size_t frac_b = 0, frac_e = 0;
    if (fb != NO_INDEX) {
      if (int_end != e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      std::size_t end;
      if (!digit_run(fb, fe, false, true, 10, end)) return false;
      frac_b = fb;
      frac_e = end;
      suffix_b = end;
      suffix_e = fe;
    }
    std::size_t exp_b = 0, exp_e = 0;
    bool has_exp = false;
    if (suffix_b < suffix_e && (s_[suffix_b] == 'e' || s_[suffix_b] == 'E')) {
      if (suffix_e - suffix_b == 1) {
        if (pos_ < n_ && s_[pos_] == '+') ++pos_;
        std::size_t wb = pos_;
        if (!eat_word()) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        std::size_t end;
        if (!digit_run(wb, pos_, false, true, 10, end)) return false;
        if (end != pos_) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        exp_b = wb;
        exp_e = end;
      } else {
        std::size_t end;
        if (!digit_run(suffix_b + 1, suffix_e, true, true, 10, end)) return false;
        if (end != suffix_e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        exp_b = suffix_b + 1;
        exp_e = end;
      }
      has_exp = true;
    } else if (suffix_b != suffix_e) {
      return fail(b, ErrorKind::InvalidNumber, "invalid number");
    }
    if (float_text_) return keep_float_text(out, out.offset, pos_);
    std::size_t ib = b;
    if (s_[ib] == '+') ++ib;
    const std::size_t last = has_exp ? exp_e : fb != NO_INDEX ? frac_e : int_end;
    bool plain = true;  // no underscores: the text is read where it stands
    for (std::size_t i = ib; i < last; ++i) plain &= s_[i] != '_';
    std::string_view text = s_.substr(ib, last - ib);
    if (!plain) {
      std::string& buf = number_text_;
      buf.clear();
      strip(s_, ib, int_end, buf);
      if (fb != NO_INDEX) {
        buf += '.';
        strip(s_, frac_b, frac_e, buf);
      }
      if (has_exp) {
        buf += 'e';
        strip(s_, exp_b, exp_e, buf);
      }
      text = buf;
    }
    double v = 0;
    if (!read_float(text, v)) return fail(b, ErrorKind::InvalidNumber, "invalid number");
    out.kind = NodeKind::Float;
    out.real = v;
    return true;
  }

  // A float as the text of its literal [b, e), sign and underscores included; pos_ goes to e.
  [[nodiscard]] bool keep_float_text(Node& out, std::size_t b, std::size_t e) {
    pos_ = e;
    out.kind = NodeKind::FloatText;
    out.index = static_cast<std::uint32_t>(d_.float_texts_.size());
    d_.float_texts_.push_back(
        Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)});
    return true;
  }
};

}  // namespace toml
