// The UTF-8 check of outside bytes against a plain decoder that works from code points: every
// sequence of up to three bytes, four-byte sequences over each second byte, every cut, and each
// of them at every offset of an ASCII run (the wide steps' edges). Built as it is and again with
// KARVO_NO_SIMD (test_utf8_scalar.cpp).
#include "toml/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok && ++failures <= 20) std::fprintf(stderr, "failed: %s\n", what.c_str());
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// Valid UTF-8 by the definition: each lead byte's pattern gives a length, the tail bytes are
// 10xxxxxx, and the code point is the shortest form's, not a surrogate, at most U+10FFFF.
bool reference(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned c = s[i];
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0u) == 0xC0u) {
      len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0u) == 0xE0u) {
      len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8u) == 0xF0u) {
      len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check(const std::string& text) {
  expect(toml::valid_utf8(text) == reference(text), hex(text));
}

}  // namespace

int main() {
  std::vector<std::string> sequences;
  for (unsigned a = 0; a < 256; ++a) {
    sequences.push_back(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      std::string two{static_cast<char>(a), static_cast<char>(b)};
      check(two);
      if (a >= 0xE0 && a <= 0xEF) {
        for (unsigned c = 0; c < 256; ++c) check(two + static_cast<char>(c));
      }
      if (a >= 0xF0 && a <= 0xF7) {
        // The third and fourth bytes only matter as tails or not: three values each.
        for (unsigned c : {0x80u, 0xBFu, 0x41u}) {
          for (unsigned d : {0x80u, 0xBFu, 0xC0u}) {
            check(two + static_cast<char>(c) + static_cast<char>(d));
          }
        }
      }
    }
  }
  // Boundary characters and broken ones, alone, cut short and at every offset of ASCII text.
  const std::vector<std::string> pieces = {"\xC2\x80",
                                           "\xDF\xBF",
                                           "\xE0\xA0\x80",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80",
                                           "\xEF\xBF\xBF",
                                           "\xF0\x90\x80\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xC0\x80",
                                           "\xC1\xBF",
                                           "\xE0\x9F\xBF",
                                           "\xED\xA0\x80",
                                           "\xED\xBF\xBF",
                                           "\xF0\x8F\xBF\xBF",
                                           "\xF4\x90\x80\x80",
                                           "\xF5\x80\x80\x80",
                                           "\x80",
                                           "\xBF",
                                           "\xFF",
                                           "\xC3"};
  for (const std::string& piece : pieces) {
    for (std::size_t cut = 0; cut <= piece.size(); ++cut) {
      for (std::size_t before = 0; before < 40; ++before) {
        for (std::size_t after : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u}) {
          check(std::string(before, 'a') + piece.substr(0, cut) + std::string(after, 'b'));
        }
      }
    }
  }
  // Random texts from those pieces and ASCII runs.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int parts = static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 2) {
        text += std::string(rng() % 24, 'x');
      } else {
        const std::string& piece = pieces[rng() % pieces.size()];
        text += rng() % 8 == 0 ? piece.substr(0, rng() % (piece.size() + 1)) : piece;
      }
    }
    check(text);
  }
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
