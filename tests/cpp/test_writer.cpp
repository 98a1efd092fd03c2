// Drives the writer without Python: the text of a small document in both layouts, a layout
// setting the entry points never use, and the writer's errors.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "toml/writer.hpp"

namespace {

// Both expect and the random loops in main add to this count, and main turns any non-zero value
// into exit status 1.
int failures = 0;

// The caller passes its own __LINE__, since the macro used in here would give this function's line
// for every failure.
void expect(const std::string& got, const std::string& want, int line) {
  if (got != want) {
    ++failures;
    std::fprintf(stderr, "line %d: got\n%s\nwant\n%s\n", line, got.c_str(), want.c_str());
  }
}

// {'x': 1, 'fruit': [{'name': 'apple', 'tags': ['a', 'b']}, {}]}
bool write_document(toml::Writer& root) {
  // Each begin, entry, element and end answers false on failure, and each lambda hands that on, so
  // the first error unwinds the whole nesting and leaves its text in the Output.
  toml::OpenTable doc;
  if (!root.begin_table(doc)) return false;
  if (!doc.entry("x", [](toml::Writer& w) { return w.write_integer(1); })) return false;
  bool ok = doc.entry("fruit", [](toml::Writer& w) {
    toml::OpenArray fruit;
    // The 2 matches the two element calls below, as the 2 for tags matches its loop.
    if (!w.begin_array(fruit, 2)) return false;
    bool first = fruit.element([](toml::Writer& e) {
      toml::OpenTable t;
      if (!e.begin_table(t)) return false;
      if (!t.entry("name", [](toml::Writer& v) { return v.write_string("apple"); })) return false;
      if (!t.entry("tags", [](toml::Writer& v) {
            toml::OpenArray tags;
            if (!v.begin_array(tags, 2)) return false;
            for (const char* s : {"a", "b"}) {
              if (!tags.element([&](toml::Writer& x) { return x.write_string(s); })) return false;
            }
            return tags.end();
          }))
        return false;
      return t.end();
    });
    if (!first) return false;
    // An empty table still has to show: the expected texts end in a bare [[fruit]] header for it.
    if (!fruit.element([](toml::Writer& e) {
          toml::OpenTable t;
          return e.begin_table(t) && t.end();
        }))
      return false;
    return fruit.end();
  });
  return ok && doc.end();
}

// A failed write comes back as text with "error: " in front, so it reaches expect as a mismatch
// that shows the reason.
std::string render(const toml::WriterSettings& settings) {
  toml::Output out(settings);
  toml::Position document;
  toml::Writer root(out, document);
  if (!write_document(root)) return "error: " + out.error;
  return std::string(out.text.view());
}

}  // namespace

int main() {
  expect(render(toml::WriterSettings::compact()),
         "x = 1\n\n[[fruit]]\nname = \"apple\"\ntags = [\"a\", \"b\"]\n\n[[fruit]]\n", __LINE__);
  expect(render(toml::WriterSettings::pretty()),
         "x = 1\n\n[[fruit]]\nname = 'apple'\ntags = [\n    'a',\n    'b',\n]\n\n[[fruit]]\n",
         __LINE__);
  // Against the pretty text, the 2 gives two spaces of indent, false drops the comma after the
  // last element, and nullopt goes with double-quoted strings.
  toml::WriterSettings narrow{toml::WriterSettings::ArrayLayout{2, false}, std::nullopt};
  expect(render(narrow),
         "x = 1\n\n[[fruit]]\nname = \"apple\"\ntags = [\n  \"a\",\n  \"b\"\n]\n\n[[fruit]]\n",
         __LINE__);

  // A value after a header in the same table.
  {
    toml::WriterSettings settings = toml::WriterSettings::compact();
    toml::Output out(settings);
    toml::Position document;
    toml::Writer root(out, document);
    toml::OpenTable doc;
    // The array of one empty table goes out under a [[t]] header, where a following v would read
    // back as a key of that element. The entry for v must therefore fail, which ends the && chain
    // with the message in out.error.
    bool ok = root.begin_table(doc) && doc.entry("t", [](toml::Writer& w) {
      toml::OpenArray a;
      return w.begin_array(a, 1) && a.element([](toml::Writer& e) {
        toml::OpenTable t;
        return e.begin_table(t) && t.end();
      }) && a.end();
    }) && doc.entry("v", [](toml::Writer& w) { return w.write_boolean(true); });
    expect(ok ? "ok" : out.error, "values must be emitted before tables", __LINE__);
  }

  // Float texts read back exactly and never use an exponent, over many bit patterns.
  {
    // A fixed seed makes every run try the same values, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 250000; ++i) {
      double v;
      if (i < 200000) {
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
      } else if (i < 202200) {
        // Exponents run from -1100 to 1099: the lowest underflow to zero, and those from 1024 up
        // overflow to infinity and are skipped below.
        v = std::ldexp(1.0, i - 201100);  // powers of two, subnormal to huge
      } else {
        // From -11950 to 11949.5 in steps of a half, with zero at i = 226100.
        v = (i - 226100) * 0.5;  // whole and half numbers around zero
      }
      if (!std::isfinite(v)) continue;
      toml::Buffer buffer(1);  // grows from a single byte
      toml::detail::append_float(buffer, v);
      std::string text(buffer.view());
      double back = 0;
      // The fixed format stops at an exponent, so r.ptr would fall short of the text's end.
      auto r =
          std::from_chars(text.data(), text.data() + text.size(), back, std::chars_format::fixed);
      bool integral = std::fmod(v, 1.0) == 0.0;
      bool ends_point_zero = text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0;
      // Comparing bytes tells -0.0 from 0.0, which == would take as equal.
      if (r.ptr != text.data() + text.size() || std::memcmp(&back, &v, sizeof v) != 0 ||
          text.find_first_of("eE") != std::string::npos || text.find('.') == std::string::npos ||
          (integral && !ends_point_zero)) {
        ++failures;
        std::fprintf(stderr, "float %.17g written as %s\n", v, text.c_str());
        break;
      }
    }
  }

  // Date-times written in place give append_text's text, after text already in the buffer, for
  // every field at its edges and beyond (the wide ones take append_text itself).
  {
    std::mt19937_64 rng(2024);
    // Each edge comes up one time in five, and wide about once in 250 calls, so most records keep
    // all fields in range.
    auto pick = [&](std::uint64_t lo, std::uint64_t hi, std::uint64_t wide) -> std::uint64_t {
      switch (rng() % 5) {
        case 0:
          return lo;
        case 1:
          return hi;
        case 2:
          return rng() % 50 == 0 ? wide : lo + rng() % (hi - lo + 1);
        default:
          return lo + rng() % (hi - lo + 1);
      }
    };
    for (int i = 0; i < 300000; ++i) {
      toml::TomlDateTime dt;
      const unsigned shape = static_cast<unsigned>(rng() % 3);  // date-time, date, time
      if (shape != 2) {
        dt.date = toml::TomlDate{static_cast<std::uint16_t>(pick(0, 9999, 10000 + rng() % 55536)),
                                 static_cast<std::uint8_t>(pick(1, 12, 100 + rng() % 156)),
                                 static_cast<std::uint8_t>(pick(1, 31, 255))};
      }
      if (shape != 1) {
        static constexpr std::uint32_t FRACTIONS[] = {0,         1,         10,        100000000,
                                                      999999999, 500000000, 123456000, 1000};
        std::uint32_t ns =
            rng() % 2 ? FRACTIONS[rng() % 8] : static_cast<std::uint32_t>(rng() % 1000000000);
        dt.time = toml::TomlTime{static_cast<std::uint8_t>(pick(0, 23, 100 + rng() % 156)),
                                 static_cast<std::uint8_t>(pick(0, 59, 255)),
                                 static_cast<std::uint8_t>(pick(0, 60, 99)), ns};
      }
      if (shape == 0 && rng() % 3 != 0) {
        if (rng() % 4 == 0) {
          dt.offset = toml::TomlOffset{true, 0, 0, false};
        } else {
          // pick is unsigned, so 0 to 46 is shifted down to -23 to 23.
          auto hours = static_cast<std::int8_t>(static_cast<int>(pick(0, 46, 0)) - 23);
          if (rng() % 50 == 0) hours = static_cast<std::int8_t>(rng() % 2 ? -128 : 127);
          // Zero hours cannot carry a minus sign, so the last flag holds it: for 0 hours it is
          // drawn at random, otherwise it follows the sign of hours.
          dt.offset = toml::TomlOffset{false, hours, static_cast<std::uint8_t>(pick(0, 59, 255)),
                                       hours < 0 || (hours == 0 && rng() % 2 == 0)};
        }
      }
      std::string want = "k = ";
      toml::append_text(want, dt);
      // Capacities of 1 to 40 bytes make the buffer run out at the prefix, within the date-time or
      // not at all.
      toml::Buffer buffer(1 + rng() % 40);  // the reservation grows it at any point
      buffer += "k = ";
      toml::detail::append_datetime(buffer, dt);
      if (buffer.view() != want) {
        ++failures;
        std::fprintf(stderr, "date-time written as %.*s, want %s\n",
                     static_cast<int>(buffer.size()), buffer.data(), want.c_str());
        break;
      }
    }
  }

  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::puts("all writer checks passed");
  return 0;
}
