// The standard library's shortest scientific form as digits and a power of ten, to compare
// toml::shortest_decimal with.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "toml/shortest.hpp"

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

// Whether v (finite, above zero) gets the standard library's digits; prints the first misses.
inline bool agrees(double v, long& failures) {
  const toml::ShortestDecimal got = toml::shortest_decimal(v);
  const toml::ShortestDecimal want = reference(v);
  if (got.digits == want.digits && got.exponent == want.exponent) return true;
  if (++failures <= 10) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::fprintf(stderr, "%.17g (bits %016llx): %llue%d, want %llue%d\n", v,
                 static_cast<unsigned long long>(bits), static_cast<unsigned long long>(got.digits),
                 got.exponent, static_cast<unsigned long long>(want.digits), want.exponent);
  }
  return false;
}

}  // namespace shortest_check
