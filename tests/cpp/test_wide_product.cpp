// The 128-bit product that the key hash uses, by 32-bit halves as compilers without a 128-bit
// integer (MSVC, 32-bit targets) build it, against the compiler's own 128-bit product.
#include <cstdint>
#include <cstdio>
#include <random>

#include "toml/text.hpp"

int main() {
#if defined(__SIZEOF_INT128__)
  static_assert(toml::multiply_wide_portable(~0ull, ~0ull).high == ~0ull - 1);
  static_assert(toml::multiply_wide_portable(~0ull, ~0ull).low == 1);
  std::mt19937_64 rng(7);
  const std::uint64_t edges[] = {
      0, 1, 2, 0xFFFFFFFFu, 0x100000000ull, 0x8000000000000000ull, 0xFFFFFFFF00000000ull, ~0ull};
  int failures = 0;
  auto check = [&](std::uint64_t a, std::uint64_t b) {
    __extension__ using uint128 = unsigned __int128;
    const uint128 r = static_cast<uint128>(a) * b;
    const toml::WideProduct p = toml::multiply_wide_portable(a, b);
    if (p.low != static_cast<std::uint64_t>(r) || p.high != static_cast<std::uint64_t>(r >> 64)) {
      if (++failures <= 10)
        std::fprintf(stderr, "failed: %016llx * %016llx\n", static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(b));
    }
  };
  for (std::uint64_t a : edges)
    for (std::uint64_t b : edges) check(a, b);
  for (int i = 0; i < 1000000; ++i) {
    // Random words, and words with long runs of ones, where the carries are.
    std::uint64_t a = rng(), b = rng();
    if (i % 3 == 0) a |= ~0ull >> (rng() % 64);
    if (i % 5 == 0) b |= ~0ull << (rng() % 64);
    check(a, b);
  }
  if (failures != 0) return 1;
  std::printf("wide product: the same as the compiler's\n");
#else
  std::printf("wide product: no 128-bit integer to compare with\n");
#endif
  return 0;
}
