// TOML date-time values: the record, its text grammar (from_text) and its print form (to_text).
// Pure computation on strings and small records; no Python here.
#pragma once

#include <cstdint>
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

  // Offset in minutes east of UTC.
  int total_minutes() const {
    int m = hours * 60 + (hours < 0 || negative ? -minutes : minutes);
    return m;
  }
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

inline bool digit_at(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Two digits at s[i..i+2) as a number, or -1.
inline int two_digits(std::string_view s, std::size_t i) {
  if (!digit_at(s, i) || !digit_at(s, i + 1)) return -1;
  return (s[i] - '0') * 10 + (s[i + 1] - '0');
}

inline bool char_at(std::string_view s, std::size_t i, char c) {
  return i < s.size() && s[i] == c;
}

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

// Parses exactly one date-time; nothing may stand before or after it.
inline std::variant<TomlDateTime, TomlDateTimeError> from_text(std::string_view s) {
  using detail::char_at;
  using detail::two_digits;
  TomlDateTimeError fail;
  TomlDateTime out;
  if (s.size() < 3) return fail;
  std::size_t i = 0;
  if (s[2] != ':') {
    int y1 = two_digits(s, 0), y2 = two_digits(s, 2);
    if (y1 < 0 || y2 < 0 || !char_at(s, 4, '-')) return fail;
    int month = two_digits(s, 5);
    if (month < 0 || !char_at(s, 7, '-')) return fail;
    int day = two_digits(s, 8);
    if (day < 0) return fail;
    if (month < 1 || month > 12 || day < 1 || day > 31) return fail;
    out.date = TomlDate{static_cast<std::uint16_t>(y1 * 100 + y2), static_cast<std::uint8_t>(month),
                        static_cast<std::uint8_t>(day)};
    i = 10;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
      ++i;
    } else {
      if (i != s.size()) return fail;
      return out;
    }
  }
  int hour = two_digits(s, i);
  if (hour < 0 || !char_at(s, i + 2, ':')) return fail;
  int minute = two_digits(s, i + 3);
  if (minute < 0 || !char_at(s, i + 5, ':')) return fail;
  int second = two_digits(s, i + 6);
  if (second < 0) return fail;
  i += 8;
  std::uint32_t nanosecond = 0;
  if (char_at(s, i, '.')) {
    ++i;
    if (!detail::digit_at(s, i)) return fail;
    std::uint32_t scale = 100000000;
    while (detail::digit_at(s, i)) {
      nanosecond += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  if (hour > 24 || minute > 59 || second > 59) return fail;
  out.time = TomlTime{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                      static_cast<std::uint8_t>(second), nanosecond};
  if (out.date && i < s.size()) {
    char c = s[i];
    if (c == 'Z' || c == 'z') {
      out.offset = TomlOffset{true, 0, 0, false};
      ++i;
    } else if (c == '+' || c == '-') {
      int oh = two_digits(s, i + 1);
      if (oh < 0 || !char_at(s, i + 3, ':')) return fail;
      int om = two_digits(s, i + 4);
      if (om < 0) return fail;
      bool negative = c == '-';
      out.offset = TomlOffset{false, static_cast<std::int8_t>(negative ? -oh : oh),
                              static_cast<std::uint8_t>(om), negative};
      i += 6;
    } else {
      return fail;
    }
  }
  if (i != s.size()) return fail;
  return out;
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
