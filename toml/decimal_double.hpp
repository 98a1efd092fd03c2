// The correctly rounded double (ties to even) of m * 10^q for a mantissa m below 2^64, by
// integer arithmetic only, for the decimal floats whose mantissa or power of ten is too large
// for the one exact floating-point operation of the reader's short path.
//
// Method. Let w = m << l be m shifted up so that its top bit is set, and 10^q = P * 2^b with
// P in [2^127, 2^128); T = floor(P) is the table's entry for 10^q less one (the table holds
// the integer just above P; T is P itself for 0 <= q <= 55, as 5^55 < 2^128). The 192-bit
// product Z = w * T lies below the exact Z* = w * P by d = w * (P - T), which is below w, so
// below 2^64, and zero when T is exact. The double is Z* * 2^(b - l) rounded to 53 bits: its
// top 53 bits, the next (the rounding bit) and whether anything is below that (the sticky
// part). Adding d to Z can change the top 54 bits only when every bit of Z from bit 64 up to
// the rounding bit is one; then the answer is left to the general reading. Otherwise Z's top
// 54 bits are Z*'s. The sticky part is Z's low bits when T is exact; when it is not, d > 0
// makes Z*'s low bits nonzero. (An exact tie with an inexact T has Z* low bits all zero, so Z
// = Z* - d has them all ones: the undecided case, never a wrong tie.)
// Results that are subnormal or near the top of the range, and powers outside the table, are
// left to the general reading too: it alone decides the limits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "toml/shortest.hpp"
#include "toml/shortest_table.hpp"
#include "toml/text.hpp"

namespace toml {

// The powers of ten whose table entry, less one, is the power itself, scaled.
inline constexpr int EXACT_POWER_MAX = 55;

// Sets `out` to m * 10^q rounded to the nearest double, negated when `negative`; false when
// that is left undecided (`out` untouched).
[[nodiscard]] inline bool decimal_to_double(std::uint64_t m, std::int64_t q, bool negative,
                                            double& out) noexcept {
  using namespace detail;
  const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
  if (m == 0) {
    out = std::bit_cast<double>(sign);
    return true;
  }
  if (q < -SHORTEST_K_MAX || q > -SHORTEST_K_MIN) return false;
  const int p = static_cast<int>(q);
  const Power128& g = SHORTEST_POWERS[-p - SHORTEST_K_MIN];
  const std::uint64_t t_low = g.low - 1;
  const std::uint64_t t_high = g.high - (g.low == 0 ? 1 : 0);
  const int l = std::countl_zero(m);
  const std::uint64_t w = m << l;
  // Z = w * T as three words: high, middle and a low word that is only needed for the sticky
  // part of an exact product.
  const WideProduct a = multiply_wide(w, t_high);
  const WideProduct c = multiply_wide(w, t_low);
  const std::uint64_t middle = a.low + c.high;
  const std::uint64_t high = a.high + (middle < a.low ? 1 : 0);
  // Z >= 2^190: its top bit is bit 63 or 62 of `high`, the rounding bit 10 or 9.
  const unsigned top = static_cast<unsigned>(high >> 63);
  const unsigned shift = 9 + top;
  const std::uint64_t below = (std::uint64_t{1} << shift) - 1;  // under the rounding bit
  if ((high & below) == below && middle == ~std::uint64_t{0}) return false;
  // The binary exponent of the value before rounding.
  const int e = 63 + static_cast<int>(top) + floor_log2_pow10(p) - l;
  if (e < -1022 || e > 1022) return false;       // subnormal, or rounding might overflow
  std::uint64_t mantissa = high >> (shift + 1);  // 53 bits, the top one set
  const bool round_bit = ((high >> shift) & 1) != 0;
  const bool exact_power = p >= 0 && p <= EXACT_POWER_MAX;
  const bool sticky = !exact_power || (high & below) != 0 || middle != 0 || c.low != 0;
  if (round_bit && (sticky || (mantissa & 1) != 0)) ++mantissa;
  // The implicit bit adds one to the exponent field; a mantissa rounded up to 2^53 adds one
  // more and leaves the fraction zero.
  const std::uint64_t bits = (static_cast<std::uint64_t>(e + 1022) << 52) + mantissa;
  out = std::bit_cast<double>(bits | sign);
  return true;
}

}  // namespace toml
