// The shortest decimal that reads back as a given double, as digits and a power of ten.
//
// Method. A positive finite double is v = c * 2^q. Every real in the rounding interval
// [v - 2^(q-1), v + 2^(q-1)] reads back as v (ends included when c is even, as ties round to
// even); below a power of two the lower neighbour is nearer and the lower end is v - 2^(q-2).
// Scale by 10^-k, with k = floor(log10 of the interval's width), so that the width is between
// 1 and 10 units. Then the interval holds at most one multiple of 10, which is sp = s - s % 10
// or sp + 10 where s = floor(v * 10^-k): if exactly one of these is inside it is the shortest
// answer (for s >= 10 it has fewer digits than any other). Otherwise the answer has as many
// digits as s, and is s or s + 1: the one inside, or the nearer to v when both are (ties go
// to the even one). One of them is inside, as the interval holds v and is at least 1 unit wide.
//
// Why it is exact. Only whether the scaled ends and v lie below, on or above integers
// matters. They are computed in quarter units, x = (4c + d) * 2^q * 10^-k, as the 64 x 128-bit
// product with g, the 128-bit integer just above 10^-k * 2^-b (toml/shortest_table.hpp),
// divided by 2^128. The multiplicand is below 2^59 and g exceeds the power by at most 1, so
// the product is above x by less than 2^-69. An integral x thus shows no bit in the top 69 of
// its fraction; a fractional one keeps its floor and shows such a bit, as no fraction of an x
// is below 2^-65 or above 1 - 2^-63 (scripts/shortest_table.py finds the extremes over every
// exponent from continued fractions). The result is kept as its floor with the lowest bit set
// when a fraction was seen ("round to odd"): compared with a multiple of four it decides as
// the exact value would, without keeping the fraction.
// The logarithms are integer formulas that scripts/shortest_table.py checks against exact
// arithmetic over every exponent; tests/cpp/test_shortest.cpp and fuzz/shortest_check.cpp
// compare the digits with the standard library's shortest form.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "toml/shortest_table.hpp"
#include "toml/text.hpp"

namespace toml {

struct ShortestDecimal {
  std::uint64_t digits;  // at most 17 of them; shortest_decimal leaves no trailing zero
  int exponent;          // the value is digits * 10^exponent
};

namespace detail {

inline constexpr int floor_log10_pow2(int q) {
  return (q * 315653) >> 20;
}
inline constexpr int floor_log10_three_quarters_pow2(int q) {
  return (q * 315653 - 131237) >> 20;
}
inline constexpr int floor_log2_pow10(int k) {
  return (k * 1741647) >> 19;
}

// m * g / 2^128 rounded to odd: its floor, with the lowest bit set when one of the top 69
// bits of the fraction is set. (Bits further down can be the excess of g over the power.)
inline std::uint64_t scale_to_odd(const Power128& g, std::uint64_t m) {
  const WideProduct high = multiply_wide(m, g.high);
  const WideProduct low = multiply_wide(m, g.low);
  const std::uint64_t fraction = high.low + low.high;  // the fraction's top 64 bits
  const std::uint64_t whole = high.high + (fraction < high.low ? 1 : 0);
  return whole | ((fraction | (low.low >> 59)) != 0 ? 1 : 0);
}

inline ShortestDecimal without_trailing_zeros(std::uint64_t d, int e) {
  if (d % 100000000 == 0) {
    d /= 100000000;
    e += 8;
    if (d % 100000000 == 0) {
      d /= 100000000;
      e += 8;
    }
  }
  if (d % 10000 == 0) {
    d /= 10000;
    e += 4;
  }
  if (d % 100 == 0) {
    d /= 100;
    e += 2;
  }
  if (d % 10 == 0) {
    d /= 10;
    e += 1;
  }
  return {d, e};
}

// The eight decimal digits of x < 10^8, most significant first, one a byte from the lowest
// byte up, as values 0 to 9: split into halves, quarters and digits in lanes of one word.
inline std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t w = x / 10000 | static_cast<std::uint64_t>(x % 10000) << 32;
  const std::uint64_t hundreds = (w * 10486 >> 20) & 0x0000007F0000007Full;  // lane / 100
  w = hundreds | (w - 100 * hundreds) << 16;
  const std::uint64_t tens = (w * 103 >> 10) & 0x000F000F000F000Full;  // lane / 10
  return tens | (w - 10 * tens) << 8;
}

inline void store_digits(char* p, std::uint64_t w) {
  w += 0x3030303030303030ull;  // '0' in every byte
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(w >> (8 * i));
  }
}

// The shortest digits of v (finite, above zero), which may end in zeros; below 10^17.
inline ShortestDecimal shortest_with_zeros(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t c;
  int q;
  if (biased != 0) {
    c = fraction | (std::uint64_t{1} << 52);
    q = biased - 1075;
    // An integer below 2^53 is its own shortest form: the interval is narrower than 1.
    if (q < 0 && q > -53) {
      const std::uint64_t n = c >> -q;
      if (n << -q == c) return {n, 0};
    }
  } else {
    c = fraction;
    q = -1074;
  }
  const std::uint64_t odd = c & 1;  // the ends are outside
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (fraction != 0 || biased <= 1) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 1;  // 1 to 4
  const Power128& g = SHORTEST_POWERS[k - SHORTEST_K_MIN];
  const std::uint64_t vb = scale_to_odd(g, cb << h);
  const std::uint64_t vbl = scale_to_odd(g, cbl << h);
  const std::uint64_t vbr = scale_to_odd(g, cbr << h);
  // Quarter units: a candidate u is inside when vbl <= 4u <= vbr, strictly when c is odd. The
  // shorter candidate sp or tp, when inside, takes the place of s or t.
  const std::uint64_t s = vb >> 2;
  const std::uint64_t t = s + 1;
  const bool s_in = vbl + odd <= s << 2;
  const bool t_in = (t << 2) + odd <= vbr;
  // Both inside: the nearer, from v's distance to their midpoint (s + t) / 2.
  const std::uint64_t mid = (s + t) << 1;
  const bool nearer_s = (vb < mid) | ((vb == mid) & ((s & 1) == 0));
  std::uint64_t digits = t - static_cast<std::uint64_t>(s_in & (!t_in | nearer_s));
  if (s >= 10) {
    const std::uint64_t sp = s / 10 * 10;
    const std::uint64_t tp = sp + 10;
    const bool sp_in = vbl + odd <= sp << 2;
    const bool tp_in = (tp << 2) + odd <= vbr;
    if (sp_in) digits = sp;
    if (tp_in) digits = tp;
  }
  return {digits, k};
}

}  // namespace detail

// The shortest digits of v (finite, above zero) and their power of ten.
inline ShortestDecimal shortest_decimal(double v) {
  const ShortestDecimal d = detail::shortest_with_zeros(v);
  return detail::without_trailing_zeros(d.digits, d.exponent);
}

// The shortest digits of v (finite, above zero) as text: `count` digits from `digits`, worth
// digits * 10^exponent. They are written into `buffer` at a fixed width of 17 bytes, zeros
// before and after them included, so `digits` is at most `buffer` + 16.
struct ShortestText {
  const char* digits;
  int count;
  int exponent;
};

inline ShortestText shortest_text(double v, char* buffer) {
  using namespace detail;
  const ShortestDecimal d = shortest_with_zeros(v);
  // Seventeen digits at a fixed width, then the leading and trailing zeros counted from the
  // words' zero bytes, with no loop or division that depends on the number of digits.
  const auto high = static_cast<std::uint32_t>(d.digits / 100000000);  // below 10^9
  const std::uint32_t first = high / 100000000;
  const std::uint64_t middle = eight_digits(high % 100000000);
  const std::uint64_t last = eight_digits(static_cast<std::uint32_t>(d.digits % 100000000));
  buffer[0] = static_cast<char>('0' + first);
  store_digits(buffer + 1, middle);
  store_digits(buffer + 9, last);
  const int lead = first != 0    ? 0
                   : middle != 0 ? 1 + std::countr_zero(middle) / 8
                                 : 9 + std::countr_zero(last) / 8;
  const int trail = last != 0 ? std::countl_zero(last) / 8 : 8 + std::countl_zero(middle) / 8;
  return {buffer + lead, 17 - lead - trail, d.exponent + trail};
}

}  // namespace toml
