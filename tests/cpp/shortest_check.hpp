// The standard library's shortest scientific form as digits and a power of ten, to compare
// toml::shortest_decimal with, and laid out as the writer lays out a float.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "toml/shortest.hpp"
#include "toml/writer.hpp"

namespace shortest_check {

inline toml::ShortestDecimal reference(double v) {
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  toml::ShortestDecimal d{0, 0};
  int count = 0;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p == '.') continue;
    d.digits = d.digits * 10 + static_cast<std::uint64_t>(*p - '0');
    ++count;
  }
  int exponent = 0;
  const bool negative = p[1] == '-';
  for (const char* e = p + 2; e != r.ptr; ++e) exponent = exponent * 10 + (*e - '0');
  d.exponent = (negative ? -exponent : exponent) - (count - 1);
  return d;
}

// Whether v (finite, above zero) gets the standard library's digits, as a number and as text;
// prints the first misses.
inline bool agrees(double v, long& failures) {
  const toml::ShortestDecimal got = toml::shortest_decimal(v);
  const toml::ShortestDecimal want = reference(v);
  char buffer[17];
  const toml::ShortestText text = toml::shortest_text(v, buffer);
  std::uint64_t text_digits = 0;
  for (int i = 0; i < text.count; ++i)
    text_digits = text_digits * 10 + static_cast<std::uint64_t>(text.digits[i] - '0');
  if (got.digits == want.digits && got.exponent == want.exponent && text_digits == want.digits &&
      text.exponent == want.exponent && (text.count == 1 || text.digits[0] != '0'))
    return true;
  if (++failures <= 10) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::fprintf(stderr, "%.17g (bits %016llx): %llue%d, want %llue%d\n", v,
                 static_cast<unsigned long long>(bits), static_cast<unsigned long long>(got.digits),
                 got.exponent, static_cast<unsigned long long>(want.digits), want.exponent);
  }
  return false;
}

// The text the writer should give for v (finite, nonzero): the shortest digits with the point
// put in, "0." and zeros before a value below 1, zeros and ".0" after an integral one.
inline std::string laid_out(double v) {
  const toml::ShortestDecimal d = reference(v < 0 ? -v : v);
  const std::string digits = std::to_string(d.digits);
  const long point = static_cast<long>(digits.size()) + d.exponent;
  std::string text = v < 0 ? "-" : "";
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<long>(digits.size())) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

// Whether the writer gives laid_out(v), after text already in its buffer; prints the first misses.
inline bool writes(double v, long& failures) {
  toml::Buffer buffer(1);  // grows from a single byte
  buffer += "x";
  toml::detail::append_float(buffer, v);
  const std::string want = "x" + laid_out(v);
  if (buffer.view() == want) return true;
  if (++failures <= 10)
    std::fprintf(stderr, "%.17g written as %.*s, want %s\n", v,
                 static_cast<int>(buffer.view().size()), buffer.view().data(), want.c_str());
  return false;
}

}  // namespace shortest_check
