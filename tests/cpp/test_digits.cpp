// The reader's digit runs taken eight bytes at a time: take_digits against a byte-by-byte
// reading for every start and limit over random runs ended by digits' neighbours and by bytes
// that carry when 6 is added; and numbers of every length through whole documents, at the end
// of the text (where fewer than eight bytes remain) and before a newline.
#include "tests/cpp/reader_check.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace {

std::size_t take_by_bytes(std::string_view s, std::size_t& i, std::uint64_t& v, std::size_t max) {
  std::size_t taken = 0;
  for (; taken < max && i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++taken)
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return taken;
}

void check_runs() {
  std::mt19937_64 rng(7);
  // What may end a run: the bytes next to the digits, ones whose +6 carries, and any byte.
  const std::string enders = std::string("/:.e_ \n") + '\xFA' + '\xFF' + '\x80' + '\0' + '\x2A';
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const std::size_t length = rng() % 40;
    for (std::size_t j = 0; j < length; ++j) {
      const auto r = rng() % 16;
      s += r < 12   ? static_cast<char>('0' + rng() % 10)
           : r < 15 ? enders[rng() % enders.size()]
                    : static_cast<char>(rng() % 256);
    }
    for (std::size_t start = 0; start <= s.size(); ++start) {
      for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                              std::size_t{16}, std::size_t{19}}) {
        std::size_t i = start, j = start;
        std::uint64_t v = 3, w = 3;
        const std::size_t got = toml::take_digits(s, i, v, max);
        const std::size_t want = take_by_bytes(s, j, w, max);
        expect(got == want && i == j && v == w,
               "take_digits at " + std::to_string(start) + " of `" + s + "` max " +
                   std::to_string(max) + ": " + std::to_string(got) + " digits, " +
                   std::to_string(v) + "; by bytes " + std::to_string(want) + ", " +
                   std::to_string(w));
      }
    }
  }
}

void check_documents() {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t digits = 1 + rng() % 24;
    std::string number(1, static_cast<char>('1' + rng() % 9));
    while (number.size() < digits) number += static_cast<char>('0' + rng() % 10);
    const bool negative = rng() % 2 == 0;
    const bool fraction = rng() % 2 == 0;
    std::string literal = (negative ? "-" : "") + number;
    if (fraction) {
      literal += '.';
      const std::size_t f = 1 + rng() % 24;
      for (std::size_t j = 0; j < f; ++j) literal += static_cast<char>('0' + rng() % 10);
    }
    for (const char* end : {"", "\n", " # c\n"}) {
      const std::string text = "x = " + literal + end;
      toml::Document d;
      const auto error = d.read(text);
      if (!fraction) {
        std::int64_t want = 0;
        const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), want);
        const bool fits = r.ec == std::errc{};
        expect(fits == !error, "integer `" + text + "` read: " + (error ? error->message : "ok"));
        if (fits && !error) {
          const toml::Node n = d.value(d.entry(d.table(toml::Document::ROOT).first_entry));
          expect(n.kind == toml::NodeKind::Integer && n.integer == want, "integer `" + text + "`");
        }
      } else {
        expect(!error, "float `" + text + "` read: " + (error ? error->message : "ok"));
        if (error) continue;
        const toml::Node n = d.value(d.entry(d.table(toml::Document::ROOT).first_entry));
        const double want = std::strtod(literal.c_str(), nullptr);
        expect(n.kind == toml::NodeKind::Float && n.real == want, "float `" + text + "`");
      }
    }
  }
}

}  // namespace

int main() {
  check_runs();
  check_documents();
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
