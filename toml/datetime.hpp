// TOML date-time values: the record, its text grammar (from_text) and its print form (to_text).
// Pure computation on strings and small records; no Python here.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace toml {

struct TomlDate {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
};

struct TomlTime {
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint32_t nanosecond;
};

struct TomlOffset {
  bool z;             // the UTC marker; the numbers below are then 0
  std::int8_t hours;  // carries the sign of the whole offset
  std::uint8_t minutes;
  bool negative;  // written with '-': keeps the sign of -00:MM, where hours is 0
};

struct TomlDateTime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<TomlOffset> offset;
};

// The one failure of from_text; it carries no detail.
struct TomlDateTimeError {
  static constexpr std::string_view message = "failed to parse datetime";
  static constexpr std::string_view detailed = "TomlDateTimeError { detail: none }";
};

namespace detail {

template <class Out>
void pad(Out& out, unsigned value, int width) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace detail

// Whether the 19 bytes at `p` are a date and a time to the second in the common layout,
// "YYYY-MM-DD?HH:MM:SS" with `?` a 'T' of either case or a space: its separators and fourteen
// digits told by a few operations on words. Little-endian machines only; elsewhere false, and
// the callers' byte-by-byte paths decide.
inline bool date_time_layout(const char* p) noexcept {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    std::uint64_t a, b;  // "YYYY-MM-" and "DD?HH:MM"
    std::uint32_t c;     // "M:SS"
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 15, 4);
    // A byte is a digit exactly when neither it xor '0' nor that plus 6 has a bit in its high
    // nibble. A carry out of the byte below can only fail a digit, never pass another byte.
    constexpr std::uint64_t ZEROS = 0x3030303030303030u, SIXES = 0x0606060606060606u;
    const std::uint64_t xa = a ^ ZEROS, xb = b ^ ZEROS;
    const std::uint32_t xc = c ^ 0x30303030u;
    const std::uint64_t not_digits = ((xa | (xa + SIXES)) & 0x00F0F000F0F0F0F0u) |
                                     ((xb | (xb + SIXES)) & 0xF0F000F0F000F0F0u) |
                                     ((xc | (xc + 0x06060606u)) & 0xF0F00000u);
    const unsigned t = static_cast<unsigned char>(p[10]);
    return not_digits == 0 && (a & 0xFF0000FF00000000u) == 0x2D00002D00000000u &&
           (b & 0x0000FF0000000000u) == 0x00003A0000000000u && (c & 0xFF00u) == 0x3A00u &&
           ((t | 0x20u) == 't' || t == ' ');
  }
}

// What a grammar reading adds to the text form that from_text reads.
struct DateTimeRules {
  // TOML 1.1: a time may end after its minutes, and then has neither seconds nor a fraction.
  bool seconds_optional = false;
  // A document's literal: a numeric offset must lie within -23:59 .. +23:59, the offsets a
  // time zone can have. The text form alone lets any two digits through.
  bool offset_in_range = false;
};

// The one entry point of the date-time grammar: parses exactly one date-time into `out`, false
// when the text is not one; nothing may stand before or after it. Every accepted character is
// ASCII, so the text is read byte by byte: any other character fails wherever it stands.
[[nodiscard]] inline bool from_text_into(std::string_view s, TomlDateTime& out,
                                         DateTimeRules rules = {}) {
  const bool seconds_optional = rules.seconds_optional;
  constexpr bool fail = false;
  const char* p = s.data();
  const std::size_t n = s.size();
  // Value of the digit at p[i], or 10 and more for any other byte.
  auto dig = [p](std::size_t i) -> unsigned { return static_cast<unsigned char>(p[i]) - '0'; };
  if (n < 3) return fail;
  out = TomlDateTime{};
  std::size_t i = 0;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  // The digits of a fraction at p[i] on (after its point); false when there are none.
  auto fraction = [&] {
    if (i >= n || dig(i) > 9) return false;
    // The first nine digits count; later ones are read and dropped, with no rounding.
    static constexpr std::uint32_t SCALE[9] = {100000000, 10000000, 1000000, 100000, 10000,
                                               1000,      100,      10,      1};
    for (std::size_t count = 0; i < n && dig(i) <= 9; ++i, ++count) {
      if (count < 9) nanosecond += dig(i) * SCALE[count];
    }
    return true;
  };
  auto store_date = [&](unsigned year, unsigned month, unsigned day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    out.date = TomlDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                        static_cast<std::uint8_t>(day)};
    return true;
  };
  if (n >= 19 && date_time_layout(p)) {
    // The common layout, its digits known: a date and a time to the second.
    auto two = [&](std::size_t at) { return dig(at) * 10 + dig(at + 1); };
    if (!store_date(two(0) * 100 + two(2), two(5), two(8))) return fail;
    hour = two(11);
    minute = two(14);
    second = two(17);
    i = 19;
    if (i < n && p[i] == '.') {
      ++i;
      if (!fraction()) return fail;
    }
  } else {
    if (p[2] != ':') {
      if (n < 10 || p[4] != '-' || p[7] != '-') return fail;
      const unsigned y0 = dig(0), y1 = dig(1), y2 = dig(2), y3 = dig(3);
      const unsigned m0 = dig(5), m1 = dig(6), d0 = dig(8), d1 = dig(9);
      if (y0 > 9 || y1 > 9 || y2 > 9 || y3 > 9 || m0 > 9 || m1 > 9 || d0 > 9 || d1 > 9) return fail;
      if (!store_date(y0 * 1000 + y1 * 100 + y2 * 10 + y3, m0 * 10 + m1, d0 * 10 + d1)) return fail;
      if (n == 10) return true;
      if (p[10] != 'T' && p[10] != 't' && p[10] != ' ') return fail;
      i = 11;
    }
    if (n < i + 5 || p[i + 2] != ':') return fail;
    const unsigned h0 = dig(i), h1 = dig(i + 1), mi0 = dig(i + 3), mi1 = dig(i + 4);
    if (h0 > 9 || h1 > 9 || mi0 > 9 || mi1 > 9) return fail;
    hour = h0 * 10 + h1;
    minute = mi0 * 10 + mi1;
    if (i + 5 < n && p[i + 5] == ':') {
      if (n < i + 8) return fail;
      const unsigned s0 = dig(i + 6), s1 = dig(i + 7);
      if (s0 > 9 || s1 > 9) return fail;
      second = s0 * 10 + s1;
      i += 8;
      if (i < n && p[i] == '.') {
        ++i;
        if (!fraction()) return fail;
      }
    } else if (seconds_optional) {
      i += 5;
    } else {
      return fail;
    }
  }
  if (hour > 24 || minute > 59 || second > 59) return fail;
  out.time = TomlTime{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                      static_cast<std::uint8_t>(second), nanosecond};
  if (out.date && i < n) {
    const char c = p[i];
    if (c == 'Z' || c == 'z') {
      out.offset = TomlOffset{true, 0, 0, false};
      ++i;
    } else if (c == '+' || c == '-') {
      if (n < i + 6 || p[i + 3] != ':') return fail;
      const unsigned oh0 = dig(i + 1), oh1 = dig(i + 2), om0 = dig(i + 4), om1 = dig(i + 5);
      if (oh0 > 9 || oh1 > 9 || om0 > 9 || om1 > 9) return fail;
      const int oh = static_cast<int>(oh0 * 10 + oh1);
      const bool negative = c == '-';
      const unsigned om = om0 * 10 + om1;
      if (rules.offset_in_range && (oh > 23 || om > 59)) return fail;
      out.offset = TomlOffset{false, static_cast<std::int8_t>(negative ? -oh : oh),
                              static_cast<std::uint8_t>(om), negative};
      i += 6;
    } else {
      return fail;
    }
  }
  return i == n;
}

// Parses exactly one date-time in the text form (no range on the offset): the record, or the
// error.
inline std::variant<TomlDateTime, TomlDateTimeError> from_text(std::string_view s) {
  TomlDateTime out;
  if (from_text_into(s, out)) return out;
  return TomlDateTimeError{};
}

// Appends the print form of `dt` to `out`: a std::string, or any buffer with += for a char.
template <class Out>
void append_text(Out& out, const TomlDateTime& dt) {
  using detail::pad;
  if (dt.date) {
    pad(out, dt.date->year, 4);
    out += '-';
    pad(out, dt.date->month, 2);
    out += '-';
    pad(out, dt.date->day, 2);
  }
  if (dt.time) {
    if (dt.date) out += 'T';
    pad(out, dt.time->hour, 2);
    out += ':';
    pad(out, dt.time->minute, 2);
    out += ':';
    pad(out, dt.time->second, 2);
    if (dt.time->nanosecond != 0) {
      // Nine digits, less the trailing zeros.
      char digits[9];
      unsigned value = dt.time->nanosecond;
      for (int i = 8; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
      int n = 9;
      while (digits[n - 1] == '0') --n;
      out += '.';
      for (int i = 0; i < n; ++i) out += digits[i];
    }
  }
  if (dt.offset) {
    if (dt.offset->z) {
      out += 'Z';
    } else {
      int h = dt.offset->hours;
      out += (h < 0 || (h == 0 && dt.offset->negative)) ? '-' : '+';
      pad(out, static_cast<unsigned>(h < 0 ? -h : h), 2);
      out += ':';
      pad(out, dt.offset->minutes, 2);
    }
  }
}

inline std::string to_text(const TomlDateTime& dt) {
  std::string out;
  append_text(out, dt);
  return out;
}

}  // namespace toml
