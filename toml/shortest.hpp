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

#include <cstdint>
#include <cstring>

#include "toml/shortest_table.hpp"
#include "toml/text.hpp"

namespace toml {

struct ShortestDecimal {
  std::uint64_t digits;  // without trailing zeros; at most 17 of them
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

inline constexpr char DECIMAL_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes d in decimal to the bytes that end at `end`, and returns where they start. Two
// digits a step, and 32-bit steps below 10^8.
inline char* decimal_digits_before(char* end, std::uint64_t d) {
  char* p = end;
  if (d >= 100000000) {
    auto low = static_cast<std::uint32_t>(d % 100000000);
    d /= 100000000;
    for (int i = 0; i < 4; ++i) {
      p -= 2;
      std::memcpy(p, DECIMAL_PAIRS + 2 * (low % 100), 2);
      low /= 100;
    }
  }
  // The high part of a shortest form is below 10^9: it fits 32 bits.
  auto high = static_cast<std::uint32_t>(d);
  while (high >= 100) {
    p -= 2;
    std::memcpy(p, DECIMAL_PAIRS + 2 * (high % 100), 2);
    high /= 100;
  }
  if (high >= 10) {
    p -= 2;
    std::memcpy(p, DECIMAL_PAIRS + 2 * high, 2);
  } else {
    *--p = static_cast<char>('0' + high);
  }
  return p;
}

}  // namespace detail

// v must be finite and above zero.
inline ShortestDecimal shortest_decimal(double v) {
  using namespace detail;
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
      if (n << -q == c) return without_trailing_zeros(n, 0);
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
  // Quarter units: a candidate u is inside when vbl <= 4u <= vbr, strictly when c is odd.
  const std::uint64_t s = vb >> 2;
  if (s >= 10) {
    const std::uint64_t sp = s / 10 * 10;
    const std::uint64_t tp = sp + 10;
    const bool sp_in = vbl + odd <= sp << 2;
    const bool tp_in = (tp << 2) + odd <= vbr;
    if (sp_in != tp_in) return without_trailing_zeros(sp_in ? sp : tp, k);
  }
  const std::uint64_t t = s + 1;
  const bool s_in = vbl + odd <= s << 2;
  const bool t_in = (t << 2) + odd <= vbr;
  if (s_in != t_in) return without_trailing_zeros(s_in ? s : t, k);
  // Both inside: the nearer, from v's distance to their midpoint (s + t) / 2.
  const std::uint64_t mid = (s + t) << 1;
  const bool take_s = vb < mid || (vb == mid && (s & 1) == 0);
  return without_trailing_zeros(take_s ? s : t, k);
}

}  // namespace toml
