// toml::shortest_decimal against the standard library's shortest form, where a method like it
// goes wrong: the ends of each binade, exact powers of ten, subnormals, the edges of the range,
// integers around 2^53, and random bit patterns over every exponent. The writer's text of each
// value, and of its negative, is checked against the same digits laid out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tests/cpp/shortest_check.hpp"

namespace {

long failures = 0;

void check(double v) {
  shortest_check::agrees(v, failures);
  shortest_check::writes(v, failures);
  shortest_check::writes(-v, failures);
}

double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::uint64_t to_bits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// v and the doubles up to `span` steps on either side of it, those that are finite and positive.
void around(double v, int span) {
  const std::uint64_t bits = to_bits(v);
  for (int i = -span; i <= span; ++i) {
    const std::uint64_t b = bits + static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
    if (b == 0 || b >= 0x7FF0000000000000ull) continue;
    check(from_bits(b));
  }
}

}  // namespace

int main() {
  // The digits of every number below 10^8, from the word of lanes that writes them.
  for (std::uint32_t x = 0; x < 100000000; ++x) {
    const std::uint64_t w = toml::detail::eight_digits(x);
    std::uint32_t back = 0;
    for (int i = 0; i < 8; ++i) {
      const auto digit = static_cast<std::uint32_t>((w >> (8 * i)) & 0xFF);
      back = digit < 10 ? back * 10 + digit : ~0u;
    }
    if (back != x && ++failures <= 10) std::fprintf(stderr, "eight digits of %u: %u\n", x, back);
  }
  // Powers of two: the interval below each is half as wide as above it.
  for (int e = -1074; e <= 1023; ++e) around(std::ldexp(1.0, e), 4);
  // Powers of ten, read from their text: the scaled value is then (nearly) an integer.
  for (int e = -324; e <= 308; ++e) {
    const std::string text = "1e" + std::to_string(e);
    around(std::strtod(text.c_str(), nullptr), 4);
  }
  // Every subnormal with a significand below 2^20, the last ones, and the smallest normal.
  for (std::uint64_t b = 1; b < (1u << 20); ++b) check(from_bits(b));
  around(from_bits(0x000FFFFFFFFFFFFFull), 1000);
  around(std::numeric_limits<double>::min(), 1000);
  around(std::numeric_limits<double>::max(), 1000);
  // Integers where whole values stop being exact, and the larger integral doubles.
  for (int k = 0; k <= 100000; ++k) {
    check(9007199254740992.0 + k);
    check(9007199254740992.0 - k);
    check(static_cast<double>(k + 1));
  }
  for (int e = 53; e <= 1023; ++e) around(std::ldexp(3.0, e - 1), 2);
  // Ends of the interval exactly on a multiple of 10^k, where whether they are inside decides:
  // (2c - 1) 2^(q-1) or (2c + 1) 2^(q-1) a multiple of 10^k, so 2c -+ 1 an odd multiple of 5^k,
  // at each q whose width 2^q is 1 to 10 units of 10^k.
  std::uint64_t five = 1;
  for (int k = 1; k <= 22; ++k) {
    five *= 5;
    for (int q = 1; q < 80; ++q) {
      if (static_cast<int>(std::floor(q * std::log10(2.0))) != k) continue;
      std::uint64_t n = ((1ull << 53) / five + 1) | 1;  // an odd multiple of 5^k above 2^53
      for (int i = 0; i < 200; ++i, n += 2) {
        for (std::uint64_t c : {(n * five + 1) / 2, (n * five - 1) / 2}) {
          if (c >= (1ull << 52) && c < (1ull << 53)) check(std::ldexp(static_cast<double>(c), q));
        }
      }
    }
  }
  // Short decimals, as written by hand: n / 10^j.
  for (int n = 1; n <= 100000; ++n)
    for (double scale : {10.0, 100.0, 1000.0, 1e6, 1e-3, 1e20}) {
      check(n / scale);
    }
  // Random bit patterns, and random significands at every exponent.
  std::mt19937_64 rng(20261225);
  for (int i = 0; i < 2000000; ++i) {
    const std::uint64_t b = rng() & 0x7FFFFFFFFFFFFFFFull;
    if (b != 0 && b < 0x7FF0000000000000ull) check(from_bits(b));
  }
  for (std::uint64_t e = 0; e < 2047; ++e) {
    for (int i = 0; i < 500; ++i) {
      const std::uint64_t b = (e << 52) | (rng() & 0x000FFFFFFFFFFFFFull);
      if (b != 0) check(from_bits(b));
    }
  }
  if (failures != 0) {
    std::fprintf(stderr, "%ld doubles got other digits or text than std::to_chars gives\n",
                 failures);
    return 1;
  }
  std::printf("shortest digits and their text: as std::to_chars gives them\n");
  return 0;
}
