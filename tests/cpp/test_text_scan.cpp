// The word-at-a-time text paths against byte-by-byte readings of the same text: the scan of
// string content (where it stops, what it finds ASCII), the skip of blanks, the measure and
// decoding of UTF-8 into a str's characters, and the encoding of a str's characters into UTF-8.
// Built as it is and again with KARVO_NO_SIMD (test_text_scan_scalar.cpp), so that both paths are
// checked wherever the tests run.
#include "tests/cpp/reader_check.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The characters a string's content is made of: each byte that the scan must stop at or look at,
// and characters of every UTF-8 length.
const std::vector<std::string> PIECES = {"a",
                                         " ",
                                         "\t",
                                         "\"",
                                         "'",
                                         "\\",
                                         "\\n",
                                         "\\u00e9",
                                         "\\U0001F600",
                                         "\x7f",
                                         "\x01",
                                         "\x1f",
                                         "\r\n",
                                         "\n",
                                         "\xc3\xa9",
                                         "\xc2\x80",
                                         "\xc3\xbf",
                                         "\xc4\x80",
                                         "\xdf\xbf",
                                         "\xe0\xa0\x80",
                                         "\xe2\x82\xac",
                                         "\xef\xbf\xbf",
                                         "\xf0\x90\x80\x80",
                                         "\xf0\x9f\x90\x8d",
                                         "\xf4\x8f\xbf\xbf"};

// What reading `a = <quote><body><quote>` must give, worked out a byte at a time: the string's
// text and whether it is ASCII, or false when the document must fail.
bool expected_string(std::string_view body, std::string_view quote, std::string& text,
                     bool& ascii) {
  const bool basic = quote[0] == '"', multi = quote.size() == 3;
  text.clear();
  ascii = true;
  std::size_t i = 0;
  if (multi && body.substr(0, 1) == "\n") i = 1;
  if (multi && body.substr(0, 2) == "\r\n") i = 2;
  for (; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == static_cast<unsigned char>(quote[0])) return false;  // ends early, or too many quotes
    if (c == '\\' && basic) {
      std::string_view rest = body.substr(i + 1);
      if (rest.substr(0, 1) == "n") {
        text += '\n';
        i += 1;
      } else if (rest.substr(0, 5) == "u00e9") {
        text += "\xc3\xa9";
        ascii = false;
        i += 5;
      } else if (rest.substr(0, 9) == "U0001F600") {
        text += "\xf0\x9f\x98\x80";
        ascii = false;
        i += 9;
      } else if (multi) {
        // A backslash that ends a line drops the break and the blanks and breaks after it.
        std::size_t j = i + 1;
        while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
        if (j < body.size() && body[j] == '\r' && j + 1 < body.size() && body[j + 1] == '\n') ++j;
        if (j >= body.size() || body[j] != '\n') return false;
        while (j + 1 < body.size() &&
               (body[j + 1] == ' ' || body[j + 1] == '\t' || body[j + 1] == '\n' ||
                (body[j + 1] == '\r' && j + 2 < body.size() && body[j + 2] == '\n')))
          ++j;
        i = j;
      } else {
        return false;  // a backslash before anything else
      }
      continue;
    }
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n' && multi) {
      text += '\n';
      ++i;
      continue;
    }
    if (c == '\n' && multi) {
      text += '\n';
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    if (c >= 0x80) ascii = false;
    text += static_cast<char>(c);
  }
  return true;
}

void check_scan(const std::string& body) {
  for (std::string_view quote : {"\"", "'", "\"\"\"", "'''"}) {
    const std::string doc = "a = " + std::string(quote) + body + std::string(quote) + "\n";
    std::string text;
    bool ascii = false;
    const bool ok = expected_string(body, quote, text, ascii);
    toml::Document d;
    const bool read = !d.read(doc).has_value();
    if (!ok) {
      // Whatever stopped the byte-by-byte reading, the scan must not pass it by as content.
      const toml::Node n =
          read ? d.value(d.entry(d.table(toml::Document::ROOT).first_entry)) : toml::Node{};
      expect(!read || n.kind != toml::NodeKind::String || d.string(n) != text,
             "read as a string: " + doc);
      continue;
    }
    expect(read, "fails: " + doc);
    if (!read) continue;
    const toml::Node n = d.value(d.entry(d.table(toml::Document::ROOT).first_entry));
    expect(n.kind == toml::NodeKind::String && d.string(n) == text, "its text: " + doc);
    expect(((n.flags & toml::TEXT_ASCII) != 0) == ascii, "its ASCII flag: " + doc);
  }
}

// Runs of blanks of every length from 0 to 70, of spaces, of tabs and of both, in each place a
// line and an inline table let them stand; and the same runs with one byte in them that is no
// blank (a form feed, a vertical tab, a carriage return, a letter), which the skip must stop at.
void check_blank_runs(std::mt19937& rng) {
  auto run = [&](std::size_t n, int form) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += form == 0 ? ' ' : form == 1 ? '\t' : " \t"[rng() % 2];
    return r;
  };
  for (std::size_t n = 0; n <= 70; ++n) {
    for (int form = 0; form < 3; ++form) {
      const std::string b = run(n, form);
      const std::string doc = "k" + b + "=" + b + "{" + b + "x" + b + "=" + b + "[" + b + "1" + b +
                              "," + b + "2" + b + "]" + b + "}" + b + "#" + b + "c\n" + b +
                              "z = 3" + b;
      toml::Document d;
      const bool read = !d.read(doc).has_value();
      expect(read, "blanks of " + std::to_string(n) + " fail");
      if (!read) continue;
      const toml::Entry& k = d.entry(d.table(toml::Document::ROOT).first_entry);
      const toml::Node x = d.value(d.entry(d.table(d.value(k).table).first_entry));
      const toml::Node z = d.value(d.entry(k.next));
      expect(d.value(k).kind == toml::NodeKind::Table && x.kind == toml::NodeKind::Array &&
                 z.kind == toml::NodeKind::Integer && z.integer == 3,
             "blanks of " + std::to_string(n) + ": what they stand between");
      for (const char other : {'\f', '\v', '\r', 'q', '\0'}) {
        // Each place of the run in turn, before, across and after the wide steps.
        for (std::size_t at = 0; at < n; ++at) {
          std::string r = b;
          r[at] = other;
          const bool last = at + 1 == n;
          const std::string where = " at " + std::to_string(at) + " of " + std::to_string(n);
          // Before a value every such byte is refused ("q1" is no value either).
          expect(toml::Document{}.read("k =" + r + "1\n").has_value(), "before a value" + where);
          // Before a key, a letter that ends the run starts the key ("qx").
          expect(toml::Document{}.read("k = {" + r + "x = 1 }\n").has_value() !=
                     (other == 'q' && last),
                 "before a key" + where);
          // After a value, a carriage return that ends the run ends the line with its line feed.
          expect(toml::Document{}.read("k = 1" + r + "\n").has_value() != (other == '\r' && last),
                 "after a value" + where);
        }
      }
    }
  }
}

// The code points of valid UTF-8, one by one.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(toml::code_point_at(s, i));
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return out;
}

template <class Char>
void check_decode(std::string_view s, const std::vector<char32_t>& expected) {
  std::vector<Char> out(expected.size() + 1, Char{0x55});
  toml::decode_utf8(s, out.data(), expected.size());
  bool same = out.back() == Char{0x55};  // nothing past the end
  for (std::size_t i = 0; i < expected.size(); ++i) same &= out[i] == expected[i];
  expect(same,
         "decoded to " + std::to_string(sizeof(Char)) + "-byte characters: " + std::string(s));
}

void check_measure(const std::string& s) {
  const std::vector<char32_t> chars = code_points(s);
  char32_t widest = 0;
  for (char32_t c : chars) widest = c > widest ? c : widest;
  const char32_t max_char = widest < 0x80      ? 0x7F
                            : widest < 0x100   ? 0xFF
                            : widest < 0x10000 ? 0xFFFF
                                               : 0x10FFFF;
  const toml::Utf8Measure m = toml::measure_utf8(s);
  expect(m.max_char == max_char && m.length == chars.size(), "measure of " + s);
  if (max_char <= 0xFF) check_decode<std::uint8_t>(s, chars);
  if (max_char <= 0xFFFF) check_decode<std::uint16_t>(s, chars);
  check_decode<std::uint32_t>(s, chars);
}

// The UTF-8 of a code point, by the definition, apart from the encoder under test.
std::string plain_utf8(char32_t c) {
  std::string out;
  auto put = [&](std::uint32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6)), put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18)), put(0x80 | ((c >> 12) & 0x3F)), put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

// Texts made from known code points: runs of one class (so that wide steps meet only
// multi-byte characters), ASCII runs of every length around the steps, and long texts whose
// counts span many steps; their measure and decoding must give back those code points.
void check_code_point_texts(std::mt19937& rng) {
  // The bounds of each class of the measure, surrogates left out.
  const std::vector<std::pair<char32_t, char32_t>> classes = {
      {0x01, 0x7F},    {0x80, 0xFF},     {0x100, 0x7FF},
      {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  auto pick = [&](std::size_t k) {
    const auto [lo, hi] = classes[k];
    return static_cast<char32_t>(lo + rng() % (hi - lo + 1));
  };
  auto check = [&](const std::vector<char32_t>& chars) {
    std::string text;
    char32_t widest = 0;
    for (char32_t c : chars) text += plain_utf8(c), widest = c > widest ? c : widest;
    const char32_t max_char = widest < 0x80      ? 0x7F
                              : widest < 0x100   ? 0xFF
                              : widest < 0x10000 ? 0xFFFF
                                                 : 0x10FFFF;
    const toml::Utf8Measure m = toml::measure_utf8(text);
    expect(m.max_char == max_char && m.length == chars.size(),
           "measure of " + std::to_string(chars.size()) + " known code points");
    if (max_char <= 0xFF) check_decode<std::uint8_t>(text, chars);
    if (max_char <= 0xFFFF) check_decode<std::uint16_t>(text, chars);
    check_decode<std::uint32_t>(text, chars);
  };
  for (std::size_t k = 0; k < classes.size(); ++k) {
    for (std::size_t lead = 0; lead < 36; ++lead) {
      for (std::size_t count : {1u, 5u, 17u, 40u}) {
        std::vector<char32_t> chars(lead, U'q');
        for (std::size_t i = 0; i < count; ++i) chars.push_back(pick(k));
        check(chars);
        chars.insert(chars.end(), lead, U'z');
        check(chars);
      }
    }
  }
  // Long runs of one class, whose continuation bytes are counted in byte lanes for 255 steps
  // of sixteen at a time (4080 bytes) before the lanes are summed: counts around that seam.
  for (std::size_t k = 0; k < classes.size(); ++k) {
    for (std::size_t count : {1019u, 1020u, 1021u, 1360u, 1361u, 2040u, 2041u, 4081u, 9000u}) {
      std::vector<char32_t> chars;
      for (std::size_t i = 0; i < count; ++i) chars.push_back(pick(k));
      check(chars);
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::vector<char32_t> chars;
    const std::size_t runs = 1 + rng() % (round % 10 == 0 ? 400 : 12);
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t k = rng() % classes.size();
      const std::size_t n = rng() % 40;
      for (std::size_t i = 0; i < n; ++i) chars.push_back(pick(k));
    }
    check(chars);
  }
}

// The encoding of `chars` as code units of type Char against the one-at-a-time reference: the
// same bytes, or null where a surrogate is, and no write past the least room it asks for (4
// bytes a unit, 3 for 2-byte units, 2 for 1-byte ones). The units sit in a vector of their exact
// size, so that a sanitizer build sees reads past them too.
template <class Char>
void check_encode(const std::vector<char32_t>& chars) {
  std::vector<Char> units;
  std::string expected;
  bool surrogate = false;
  for (char32_t c : chars) {
    units.push_back(static_cast<Char>(c));
    if (c >= 0xD800 && c <= 0xDFFF) {
      surrogate = true;
    } else {
      expected += plain_utf8(c);
    }
  }
  const std::size_t room = units.size() * (sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4);
  constexpr std::size_t GUARD = 32;
  constexpr char GUARD_BYTE = '\x5A';
  std::vector<char> out(room + GUARD, GUARD_BYTE);
  const char* end = toml::encode_utf8(units.data(), units.size(), out.data());
  const std::string what =
      std::to_string(units.size()) + " " + std::to_string(sizeof(Char)) + "-byte units encoded: ";
  if (surrogate) {
    expect(end == nullptr, what + "no null at a surrogate");
  } else {
    expect(end != nullptr &&
               std::string_view(out.data(), static_cast<std::size_t>(end - out.data())) == expected,
           what + "other bytes than the reference's");
  }
  bool guarded = true;
  for (std::size_t i = room; i < out.size(); ++i) guarded &= out[i] == GUARD_BYTE;
  expect(guarded, what + "written past the room");
}

// Each class of character the encoder tells apart, as a run after ASCII runs of every length
// across two sixteen-unit steps, with and without ASCII after; random mostly-ASCII texts; and a
// surrogate at every position, for every width of unit that can hold the class.
void check_encoding(std::mt19937& rng) {
  struct Class {
    char32_t lo, hi;
    std::size_t min_width;  // the narrowest unit that holds the class
  };
  const std::vector<Class> classes = {
      {0x00, 0x7F, 1},    {0x80, 0xFF, 1},     {0x100, 0x7FF, 2},
      {0x800, 0xD7FF, 2}, {0xE000, 0xFFFF, 2}, {0x10000, 0x10FFFF, 4},
      {0x7F, 0x80, 1},    {0x7FFF, 0x8000, 2}, {0xFFFF, 0x10000, 4}};
  auto pick = [&](const Class& k) {
    return static_cast<char32_t>(k.lo + rng() % (k.hi - k.lo + 1));
  };
  auto check = [&](const std::vector<char32_t>& chars, std::size_t width) {
    if (width <= 1) check_encode<std::uint8_t>(chars);
    if (width <= 2) check_encode<std::uint16_t>(chars);
    check_encode<std::uint32_t>(chars);
  };
  for (const Class& k : classes) {
    for (std::size_t lead = 0; lead < 36; ++lead) {
      for (std::size_t count : {1u, 5u, 16u, 17u, 40u}) {
        std::vector<char32_t> chars(lead, U'q');
        for (std::size_t i = 0; i < count; ++i) chars.push_back(pick(k));
        check(chars, k.min_width);
        chars.insert(chars.end(), lead, U'z');
        check(chars, k.min_width);
      }
    }
  }
  for (int round = 0; round < 4000; ++round) {
    std::vector<char32_t> chars;
    std::size_t width = 1;
    const std::size_t runs = 1 + rng() % (round % 10 == 0 ? 200 : 10);
    for (std::size_t r = 0; r < runs; ++r) {
      // Mostly ASCII, as documents are.
      const Class& k = rng() % 2 == 0 ? classes[0] : classes[rng() % classes.size()];
      width = k.min_width > width ? k.min_width : width;
      const std::size_t n = rng() % 40;
      for (std::size_t i = 0; i < n; ++i) chars.push_back(pick(k));
    }
    check(chars, width);
  }
  for (std::size_t at = 0; at < 40; ++at) {
    for (bool ascii_around : {true, false}) {
      std::vector<char32_t> chars;
      for (std::size_t i = 0; i < 40; ++i)
        chars.push_back(ascii_around ? U'a' + static_cast<char32_t>(i % 26) : pick(classes[3]));
      chars[at] = static_cast<char32_t>(0xD800 + rng() % 0x800);
      check(chars, 2);
      chars[at] = at % 2 == 0 ? 0xD800 : 0xDFFF;
      check(chars, 2);
    }
  }
}

}  // namespace

int main() {
  // One piece among ASCII at every offset of two 16-byte words, then random mixes of pieces.
  for (const std::string& piece : PIECES) {
    for (std::size_t n = 0; n < 40; ++n) {
      const std::string body = std::string(n, 'x') + piece + std::string(40 - n, 'y');
      check_scan(body);
      check_measure(body);
      check_measure(std::string(n, 'x') + piece);
    }
  }
  std::mt19937 rng(12345);
  check_code_point_texts(rng);
  check_encoding(rng);
  check_blank_runs(rng);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const std::size_t count = rng() % 24;
    for (std::size_t i = 0; i < count; ++i) {
      // Mostly ASCII runs, as strings are.
      if (rng() % 3 != 0) {
        body += std::string(rng() % 12, static_cast<char>('a' + rng() % 26));
      } else {
        body += PIECES[rng() % PIECES.size()];
      }
    }
    check_scan(body);
    // The measure and decoding take valid UTF-8 without the controls the reader refuses.
    std::string text;
    bool ascii = false;
    if (expected_string(body, "'''", text, ascii)) check_measure(text);
  }
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
