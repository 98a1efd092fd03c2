// The UTF-8 encoding of a str's characters (1, 2 and 4 bytes wide) against the definition, and
// the spans of a text given again from its characters against the characters and UTF-8 found
// directly: every span of short texts, and runs of spans in walk order
// and at random over long texts of one class or of mixed ones (across the sixteen-character
// steps and the index's blocks). Built as it is and again with KARVO_NO_SIMD
// (test_unit_text_scalar.cpp).
#include "toml/unit_text.hpp"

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

// Code points of each class a width can hold: below 0x80, 0x800, 0x10000 and above.
const std::uint32_t CLASSES[][3] = {
    {0x20, 0x7F, 0},    {0x80, 0xFF, 1},     {0x100, 0x7FF, 2},
    {0x800, 0xD7FF, 2}, {0xE000, 0xFFFF, 2}, {0x10000, 0x10FFFF, 4},
};

template <class Char>
struct Text {
  std::vector<Char> units;
  std::string utf8;
  std::vector<std::uint32_t> at;  // byte offset of each unit, and of the end
  std::vector<std::uint64_t> starts;
};

template <class Char>
Text<Char> make(const std::vector<std::uint32_t>& points) {
  Text<Char> t;
  for (std::uint32_t c : points) t.units.push_back(static_cast<Char>(c));
  t.utf8.resize(t.units.size() * 4 + 1);
  char* end =
      toml::UnitText::encode(t.units.data(), sizeof(Char), t.units.size(), t.utf8.data(), t.starts);
  t.utf8.resize(static_cast<std::size_t>(end - t.utf8.data()));
  // The encoding against the definition, one code point at a time.
  std::string expected;
  for (std::uint32_t c : points) {
    t.at.push_back(static_cast<std::uint32_t>(expected.size()));
    auto put = [&](std::uint32_t byte) { expected.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  t.at.push_back(static_cast<std::uint32_t>(expected.size()));
  expect(t.utf8 == expected, "encoding of " + std::to_string(points.size()) + " characters");
  bool starts =
      t.starts.size() == (points.size() + toml::UnitText::BLOCK - 1) / toml::UnitText::BLOCK;
  for (std::size_t k = 0; starts && k < t.starts.size(); ++k)
    starts = t.starts[k] == t.at[k * toml::UnitText::BLOCK];
  expect(starts, "block starts of " + std::to_string(points.size()) + " characters");
  return t;
}

template <class Char>
void check_span(const toml::UnitText& ut, const Text<Char>& t, std::size_t i, std::size_t j,
                const char* how) {
  const std::uint32_t begin = t.at[i];
  const std::uint32_t length = t.at[j] - t.at[i];
  std::uint32_t ored = 0;
  for (std::size_t k = i; k < j; ++k) ored |= t.units[k];
  const std::string where = std::string(how) + " width " + std::to_string(sizeof(Char)) + " span " +
                            std::to_string(i) + ".." + std::to_string(j) + " of " +
                            std::to_string(t.units.size());
  const toml::UnitText::Units u = ut.units(begin, length);
  expect(u.data == t.units.data() + i && u.count == j - i && u.ored == ored, "units " + where);
  const bool ascii = ored < 0x80;
  expect(ut.bytes(begin, length, ascii) == std::string_view(t.utf8).substr(begin, length),
         "bytes " + where);
}

template <class Char>
void check_text(const std::vector<std::uint32_t>& points, std::mt19937& rng, bool every_span) {
  const Text<Char> t = make<Char>(points);
  const std::size_t n = t.units.size();
  toml::UnitText ut(t.units.data(), sizeof(Char), n, t.utf8.size(), t.starts);
  if (every_span) {
    for (std::size_t i = 0; i <= n; ++i)
      for (std::size_t j = i; j <= n; ++j) check_span(ut, t, i, j, "every");
  }
  // As the walk asks: spans forward with gaps, a key asked after its value.
  for (std::size_t i = 0; i < n;) {
    const std::size_t key = i + rng() % 3;
    const std::size_t key_end = std::min(n, key + rng() % 20);
    const std::size_t value = std::min(n, key_end + rng() % 4);
    const std::size_t value_end = std::min(n, value + rng() % 300);
    check_span(ut, t, value, value_end, "value");
    if (key <= key_end) check_span(ut, t, std::min(key, key_end), key_end, "key");
    i = value_end + 1;
  }
  for (int k = 0; k < 300; ++k) {
    const std::size_t i = rng() % (n + 1);
    const std::size_t j = i + rng() % (n + 1 - i);
    check_span(ut, t, i, j, "random");
  }
}

template <class Char>
void check_width(std::mt19937& rng) {
  // The classes this width holds.
  std::vector<int> classes;
  for (int c = 0; c < 6; ++c)
    if (CLASSES[c][1] <= (sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0x10FFFFu))
      classes.push_back(c);
  auto point = [&](int c) {
    return CLASSES[c][0] + static_cast<std::uint32_t>(rng() % (CLASSES[c][1] - CLASSES[c][0] + 1));
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint32_t> points(rng() % 90);
    for (auto& p : points) p = point(classes[rng() % classes.size()]);
    check_text<Char>(points, rng, true);
  }
  for (int c : classes) {  // long runs of one class, with a few of another
    for (std::size_t n : {1000u, 4099u}) {
      std::vector<std::uint32_t> points(n);
      for (auto& p : points) p = point(c);
      for (int k = 0; k < 5; ++k) points[rng() % n] = point(classes[rng() % classes.size()]);
      check_text<Char>(points, rng, false);
    }
  }
  for (int round = 0; round < 20; ++round) {  // words of one wide class between single spaces
    std::vector<std::uint32_t> points;
    const int c = classes[1 + rng() % (classes.size() - 1)];
    while (points.size() < 600) {
      for (std::size_t k = rng() % 4; k < 4; ++k) points.push_back(point(c));
      points.push_back(rng() % 4 ? 0x20 : point(0));
    }
    check_text<Char>(points, rng, false);
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint32_t> points(2000 + rng() % 3000);
    for (auto& p : points) p = point(classes[rng() % classes.size()]);
    check_text<Char>(points, rng, false);
  }
}

}  // namespace

int main() {
  std::mt19937 rng(20261227);
  check_width<std::uint8_t>(rng);
  check_width<std::uint16_t>(rng);
  check_width<std::uint32_t>(rng);
  if (failures) std::fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
