// The writer's look at a text given as code units (a str's characters of one, two or four bytes)
// against the same text as UTF-8: the escapes counted, the traits that choose the string form,
// the surrogates found, and the body written in each form, at every offset around the sixteen-unit
// blocks; and the UTF-8 decoded in parts as one. Built as it is and again with KARVO_NO_SIMD
// (test_writer_units_scalar.cpp).
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "toml/writer.hpp"

namespace {

int failures = 0;

void fail(const char* what, std::size_t n, unsigned width) {
  ++failures;
  std::fprintf(stderr, "%s: %zu units of %u bytes\n", what, n, width);
}

std::string utf8_of(const std::vector<char32_t>& text) {
  std::string out;
  for (char32_t c : text) toml::append_utf8(out, c);
  return out;
}

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

template <class Out>
std::string utf8_of_units(const std::vector<Out>& units) {
  std::vector<char32_t> text(units.begin(), units.end());
  return utf8_of(text);
}

template <class In, class Out>
void check_body(const std::vector<In>& units, std::string_view utf8, unsigned width) {
  using Body = toml::detail::StringForm::Body;
  for (const Body body : {Body::raw, Body::escaped, Body::escaped_lines}) {
    std::string want;
    if (body == Body::raw) {
      want = utf8;
    } else {
      toml::Buffer b;
      toml::detail::append_escaped(b, utf8, body == Body::escaped_lines);
      want = b.view();
    }
    // Room for the worst case, as the result's maker has it: its exact length, and no more.
    std::vector<Out> out(characters(want));
    Out* end = toml::detail::put_units(units.data(), units.size(), body, out.data());
    if (end != out.data() + out.size() || utf8_of_units(out) != want)
      fail("body", units.size(), width);
  }
}

template <class In>
void check(const std::vector<char32_t>& text) {
  const unsigned width = sizeof(In);
  const std::vector<In> units(text.begin(), text.end());
  bool surrogate = false;
  for (char32_t c : text) surrogate = surrogate || (c >= 0xD800 && c < 0xE000);
  const auto basic = toml::detail::scan_units<false>(units.data(), units.size());
  const auto full = toml::detail::scan_units<true>(units.data(), units.size());
  if (basic.surrogate != surrogate || full.surrogate != surrogate)
    fail("surrogate", text.size(), width);
  if (surrogate) return;
  const std::string utf8 = utf8_of(text);
  toml::Buffer quoted;
  toml::detail::append_basic(quoted, utf8);
  const std::size_t extra = characters(quoted.view()) - 2 - text.size();
  if (basic.escapes_extra != extra || full.escapes_extra != extra)
    fail("escapes", text.size(), width);
  std::size_t newlines = 0;
  for (char32_t c : text) newlines += c == '\n';
  if (full.newlines != newlines) fail("line feeds", text.size(), width);
  const toml::detail::TextTraits t = toml::detail::text_traits(utf8);
  if (full.traits.literal != t.literal || full.traits.newline != t.newline ||
      full.traits.quote != t.quote)
    fail("traits", text.size(), width);
  check_body<In, In>(units, utf8, width);
  if constexpr (sizeof(In) < 4) check_body<In, std::uint32_t>(units, utf8, width);
  if constexpr (sizeof(In) == 1) check_body<In, std::uint16_t>(units, utf8, width);
}

// The text's UTF-8 cut at ASCII bytes into parts decoded one after another, as the result's
// maker decodes the output between the texts it puts in.
void check_parts(const std::vector<char32_t>& text, std::mt19937& rng) {
  std::vector<char32_t> clean;
  for (char32_t c : text)
    if (c < 0xD800 || c >= 0xE000) clean.push_back(c);
  const std::string utf8 = utf8_of(clean);
  std::vector<std::uint32_t> out(clean.size() + 1, 0xAAAAAAAA);
  std::uint32_t* const limit = out.data() + clean.size();
  std::uint32_t* o = out.data();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= utf8.size(); ++i) {
    const bool cut =
        i == utf8.size() || (static_cast<unsigned char>(utf8[i]) < 0x80 && rng() % 4 == 0);
    if (!cut) continue;
    o = toml::decode_utf8_into(std::string_view(utf8).substr(from, i - from), o, limit);
    from = i;
  }
  bool same = o == limit && out[clean.size()] == 0xAAAAAAAA;
  for (std::size_t i = 0; same && i < clean.size(); ++i) same = out[i] == clean[i];
  if (!same) fail("parts", clean.size(), 4);
}

void check_all(const std::vector<char32_t>& text, std::mt19937& rng) {
  char32_t widest = 0;
  for (char32_t c : text) widest = c > widest ? c : widest;
  if (widest < 0x100) check<std::uint8_t>(text);
  if (widest < 0x10000) check<std::uint16_t>(text);
  check<std::uint32_t>(text);
  check_parts(text, rng);
}

}  // namespace

int main() {
  std::mt19937 rng(11);
  const std::vector<char32_t> specials = {
      0x00, 0x01, 0x08,  '\t',   '\n',   '\r',   0x1F,   0x7F,   '"',    '\\',   '\'',    ' ',
      0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xD7FF, 0xD800, 0xDFFF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  // Each special at every offset of every length around the blocks, in a text of each width, and
  // runs of apostrophes across the block seams.
  for (const char32_t base : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    for (std::size_t n = 0; n <= 50; ++n) {
      std::vector<char32_t> plain(n);
      for (std::size_t i = 0; i < n; ++i)
        plain[i] = i % 3 == 0 ? base : static_cast<char32_t>('a' + i % 26);
      check_all(plain, rng);
      for (std::size_t at = 0; at < n; ++at) {
        for (char32_t c : specials) {
          std::vector<char32_t> s = plain;
          s[at] = c;
          check_all(s, rng);
        }
        for (std::size_t run = 2; run <= 3 && at + run <= n; ++run) {
          std::vector<char32_t> s = plain;
          for (std::size_t i = 0; i < run; ++i) s[at + i] = '\'';
          check_all(s, rng);
        }
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    std::vector<char32_t> s(rng() % 90);
    for (char32_t& c : s) {
      const unsigned pick = rng() % 8;
      c = pick < 3    ? specials[rng() % specials.size()]
          : pick < 5  ? 'q'
          : pick == 5 ? 0xE9
          : pick == 6 ? 0x4E2D
                      : 0x1F600;
    }
    check_all(s, rng);
  }
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
