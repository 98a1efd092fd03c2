// The writer's string forms against byte-by-byte renderings of the same text: the copies that
// scan sixteen, eight or four bytes at a time must find every byte that needs an escape (or that
// keeps a text from being a literal string) at every offset of every length. Built as it is and
// again with KARVO_NO_SIMD (test_writer_text_scalar.cpp).
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "toml/writer.hpp"

namespace {

int failures = 0;

std::string basic_reference(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char u[7];
          std::snprintf(u, sizeof u, "\\u%04X", c);
          out += u;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Whether the pretty form may be the plain literal string: no quote, line feed or control
// character but tab... which the fast path leaves to the full rules, so only "no special byte"
// texts are checked for the literal form here, and every other text for reading back the same.
bool plain_literal(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '\'') return false;
  }
  return true;
}

// The multi-line basic form: as the single-line body, but for the line feeds, which stay raw.
std::string multiline_reference(std::string_view s) {
  std::string out = "\"\"\"\n";
  std::size_t from = 0;
  for (std::size_t at = s.find('\n');; at = s.find('\n', from)) {
    const std::string body = basic_reference(s.substr(from, at - from));
    out += body.substr(1, body.size() - 2);
    if (at == std::string_view::npos) break;
    out += '\n';
    from = at + 1;
  }
  return out + "\"\"\"";
}

bool bare_reference(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!bare) return false;
  }
  return true;
}

void check(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) {
    toml::Buffer multi;
    multi += '<';
    toml::detail::append_form(multi, s,
                              toml::detail::basic_lines_form(toml::detail::text_traits(s)));
    if (multi.view() != "<" + multiline_reference(s)) {
      ++failures;
      std::fprintf(stderr, "multi-line basic of %zu bytes: got %zu bytes\n", s.size(),
                   multi.size());
    }
  }
  toml::Buffer basic;
  basic += '<';  // an odd start, so the copies are not aligned
  toml::detail::append_basic(basic, s);
  const std::string want = "<" + basic_reference(s);
  if (basic.view() != want) {
    ++failures;
    std::fprintf(stderr, "basic of %zu bytes: got %zu bytes, want %zu\n", s.size(), basic.size(),
                 want.size());
  }
  if (plain_literal(s)) {
    toml::Buffer literal;
    if (!toml::detail::append_plain_literal(literal, s)) ++failures;
    const std::string lwant = "'" + std::string(s) + "'";
    if (literal.view() != lwant) {
      ++failures;
      std::fprintf(stderr, "literal of %zu bytes: got %zu bytes\n", s.size(), literal.size());
    }
  }
  toml::Buffer key;
  toml::detail::append_key_equals(key, s);
  const std::string kwant =
      (toml::detail::bare_key(s) ? std::string(s) : basic_reference(s)) + " = ";
  if (key.view() != kwant) {
    ++failures;
    std::fprintf(stderr, "key of %zu bytes: got %zu bytes\n", s.size(), key.size());
  }
}

}  // namespace

int main() {
  const std::string specials = std::string("\x00\x01\x1f\x7f\t\n\r\"\\' \x80\xff", 13);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
    check(plain);
    for (std::size_t at = 0; at < n; ++at) {
      for (char c : specials) {
        std::string s = plain;
        s[at] = c;
        check(s);
      }
    }
  }
  // Bare keys are checked in overlapping groups: every byte value at every place of short keys.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += "aZ09-_"[i % 6];
    for (std::size_t at = 0; at < n; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string s = plain;
        s[at] = static_cast<char>(c);
        if (toml::detail::bare_key(s) != bare_reference(s)) {
          ++failures;
          std::fprintf(stderr, "bare key of %zu bytes, byte %d at %zu\n", n, c, at);
        }
      }
    }
    if (toml::detail::bare_key(plain) != bare_reference(plain)) {
      ++failures;
      std::fprintf(stderr, "bare key of %zu bytes\n", n);
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 70, 'x');
    for (char& c : s) c = rng() % 4 == 0 ? specials[rng() % specials.size()] : 'q';
    check(s);
  }
  // Long texts are escaped a few thousand bytes at a time: specials at and around the seams.
  for (std::size_t n : {4095u, 4096u, 4097u, 4103u, 8192u, 8201u}) {
    const std::string plain(n, 'p');
    for (std::size_t at = 4080; at < 4112 && at < n; ++at) {
      for (char c : {'\x01', '\n', '"', '\x7f', '\xc3'}) {
        std::string s = plain;
        s[at] = c;
        check(s);
      }
    }
  }
  for (int round = 0; round < 200; ++round) {
    std::string s(rng() % 20000, 'x');
    for (char& c : s) c = rng() % 3 == 0 ? specials[rng() % specials.size()] : 'q';
    check(s);
  }
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
