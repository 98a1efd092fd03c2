// The long check of toml::shortest_decimal against std::to_chars: random doubles over every
// exponent, and every positive finite single-precision value as a double. Not part of CI (it
// takes minutes); run it with fuzz/shortest_check.sh after a change to toml/shortest.hpp.
//
//   shortest_check [RANDOM_COUNT] [THREADS]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/cpp/shortest_check.hpp"

namespace {

double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t random_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  std::atomic<long> failures{0};
  std::atomic<std::uint64_t> checked{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long local_failures = 0;
      std::uint64_t local = 0;
      // Random doubles: an exponent field drawn evenly from every finite one (subnormals too),
      // and a random significand, every tenth with its low bits cleared to make short decimals.
      std::mt19937_64 rng(0x5EED0000u + t);
      for (std::uint64_t i = t; i < random_count; i += threads) {
        const std::uint64_t word = rng();
        const std::uint64_t exponent = (word >> 52) % 2047;
        std::uint64_t significand = rng() & 0x000FFFFFFFFFFFFFull;
        if (word % 10 == 0) significand &= ~0ull << (word >> 4) % 52;
        const std::uint64_t bits = (exponent << 52) | significand;
        shortest_check::agrees(from_bits(bits != 0 ? bits : 1), local_failures);
        ++local;
      }
      // Every positive finite float, widened to a double.
      for (std::uint32_t b = 1 + t; b < 0x7F800000u; b += threads) {
        float f;
        std::memcpy(&f, &b, sizeof f);
        shortest_check::agrees(static_cast<double>(f), local_failures);
        ++local;
      }
      failures += local_failures;
      checked += local;
    });
  }
  for (auto& th : pool) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%llu doubles checked (%llu random, every positive finite float) in %.1f s on %u "
      "threads: %ld differ from std::to_chars\n",
      static_cast<unsigned long long>(checked.load()),
      static_cast<unsigned long long>(random_count), seconds, threads, failures.load());
  return failures == 0 ? 0 : 1;
}
