// The reader's floats: the C library's reading (the stand-in where std::from_chars reads no
// double) against from_chars over random texts, long mantissas, exact midpoints between two
// doubles and exponents at the limits; and the same texts through whole documents, underscores
// and all. Built twice by the suite: as the platform reads floats, and with the stand-in forced
// (KARVO_FORCE_STRTOD_FALLBACK), so that the reader's use of it is checked where from_chars exists.
#include "tests/cpp/reader_check.hpp"

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string shown(std::string_view text) {
  if (text.size() <= 120) return std::string(text);
  return std::string(text.substr(0, 60)) + "...(" + std::to_string(text.size()) + " chars)..." +
         std::string(text.substr(text.size() - 40));
}

// What a reading gave: refused, or a value.
struct Read {
  bool ok = false;
  double value = 0;
  bool operator==(const Read& o) const {
    return ok == o.ok && (!ok || bits(value) == bits(o.value));
  }
};

std::string shown(const Read& r) {
  if (!r.ok) return "refused";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (%016llx)", r.value,
                static_cast<unsigned long long>(bits(r.value)));
  return buf;
}

Read stand_in(std::string_view text) {
  Read r;
  r.ok = toml::detail::strtod_float(text, r.value);
  return r;
}

Read read_float_public(std::string_view text) {
  Read r;
  r.ok = toml::read_float(text, r.value);
  return r;
}

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define HAVE_REFERENCE 1
// The reference: from_chars, and for what it calls out of range the C library on the whole text
// (zero or a subnormal; infinity is refused).
Read reference(std::string_view text) {
  Read r;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(text);
    char* end = nullptr;
    v = toml::detail::strtod_c(copy.c_str(), &end);
    ec = *end == '\0' ? std::errc() : std::errc::invalid_argument;
    ptr = text.data() + text.size();
  }
  r.ok = ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(v);
  r.value = v;
  return r;
}
#else
#define HAVE_REFERENCE 0
#endif

// The value of `x = <literal>` as the reader gives it.
Read read_document(const std::string& literal) {
  toml::Document d;
  const std::string text = "x = " + literal + "\n";
  Read r;
  if (d.read(text)) return r;
  const toml::Node n = d.value(d.entry(d.table(toml::Document::ROOT).first_entry));
  if (n.kind != toml::NodeKind::Float) return r;
  r.ok = true;
  r.value = n.real;
  return r;
}

// Compares every reading of `text` (a decimal float without underscores, maybe with a '-'), and
// of its TOML literal with underscores put between some digits and maybe a '+'.
void check(const std::string& text, std::mt19937_64& rng, Read* expected = nullptr) {
  const Read ours = stand_in(text);
#if HAVE_REFERENCE
  const Read ref = reference(text);
  expect(ours == ref,
         "stand-in " + shown(ours) + ", from_chars " + shown(ref) + ": " + shown(text));
#endif
  if (expected != nullptr)
    expect(ours == *expected,
           "stand-in " + shown(ours) + ", expected " + shown(*expected) + ": " + shown(text));
  expect(read_float_public(text) == ours, "read_float differs from the stand-in: " + shown(text));
  std::string literal;
  if (text[0] != '-' && rng() % 4 == 0) literal += '+';
  for (std::size_t i = 0; i < text.size(); ++i) {
    literal += text[i];
    if (i + 1 < text.size() && toml::is_digit(static_cast<unsigned char>(text[i])) &&
        toml::is_digit(static_cast<unsigned char>(text[i + 1])) && rng() % 8 == 0)
      literal += '_';
  }
  const Read doc = read_document(literal);
  expect(doc == ours,
         "document " + shown(doc) + ", stand-in " + shown(ours) + ": " + shown(literal));
  if (literal != text) {
    const Read plain = read_document(text);
    expect(plain == ours,
           "document " + shown(plain) + ", stand-in " + shown(ours) + ": " + shown(text));
  }
}

std::string digits(std::mt19937_64& rng, std::size_t n, bool lead_nonzero) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10));
  return s;
}

// A random TOML decimal float: sign, integer part without a leading zero, fraction, exponent.
std::string random_text(std::mt19937_64& rng) {
  std::string s;
  if (rng() % 2) s += '-';
  const unsigned shape = rng() % 16;
  std::size_t int_len = 1 + rng() % 20, frac_len = rng() % 25;
  if (shape == 0) int_len = 300 + rng() % 1500;  // long mantissas, past the kept digits
  if (shape == 1) frac_len = 300 + rng() % 1500;
  if (rng() % 5 == 0) {
    s += '0';
  } else {
    s += digits(rng, int_len, true);
  }
  const bool has_exp = rng() % 3 != 0;
  if (frac_len > 0 || !has_exp) {
    s += '.';
    if (shape == 2) s += std::string(300 + rng() % 700, '0');  // leading zeros of the fraction
    s += digits(rng, frac_len == 0 ? 1 : frac_len, false);
  }
  if (has_exp) {
    s += rng() % 2 ? 'e' : 'E';
    long e;
    switch (rng() % 6) {
      case 0:
        e = static_cast<long>(rng() % 40);
        break;
      case 1:  // near the largest double
        e = 300 + static_cast<long>(rng() % 20) - static_cast<long>(int_len);
        break;
      case 2:  // near the smallest subnormal and the normal limit
        e = -300 - static_cast<long>(rng() % 30) - static_cast<long>(int_len);
        break;
      case 3:
        e = -static_cast<long>(rng() % 400);
        break;
      case 4:  // far beyond either limit
        e = static_cast<long>(rng() % 2 ? 1 : -1) * static_cast<long>(400 + rng() % 100000);
        break;
      default:
        e = static_cast<long>(rng() % 700) - 350;
    }
    const int sign = static_cast<int>(rng() % 3);
    if (e < 0) {
      s += '-';
      e = -e;
    } else if (sign == 1) {
      s += '+';
    } else if (sign == 2 && e == 0) {
      s += '-';
    }
    if (rng() % 8 == 0) s += std::string(1 + rng() % 30, '0');  // leading zeros
    s += std::to_string(e);
  }
  return s;
}

// A short mantissa (14 to 19 digits, about 2^53 either side) taken at a power of ten near
// +-22: the edges of the reader's exact path for short floats, which must round as the general
// reading does on both sides of each edge.
std::string near_exact_path(std::mt19937_64& rng) {
  std::string s = rng() % 2 ? "-" : "";
  const std::size_t total = 14 + rng() % 6;
  const std::size_t int_len = 1 + rng() % total;
  s += digits(rng, int_len, true);
  const std::size_t frac_len = total - int_len;
  const bool has_exp = rng() % 4 != 0;
  if (frac_len > 0 || !has_exp) s += "." + digits(rng, frac_len == 0 ? 1 : frac_len, false);
  if (has_exp) {
    const long scale = static_cast<long>(rng() % 51) - 25;
    s += "e" + std::to_string(scale + static_cast<long>(frac_len));
  }
  return s;
}

// Exact decimal expansion of a long double (glibc prints it digit for digit).
std::string exact(long double v) {
  char buf[1200];
  const int n = std::snprintf(buf, sizeof buf, "%.1100Le", v);
  std::string s(buf, static_cast<std::size_t>(n));
  for (char& c : s)
    if (c == ',') c = '.';  // the decimal point of a comma locale
  // Trailing zeros of the mantissa say nothing.
  const std::size_t e = s.find('e');
  std::size_t end = e;
  while (end > 0 && s[end - 1] == '0') --end;
  if (s[end - 1] == '.') ++end;  // keep one digit after the point
  std::string mantissa = s.substr(0, end);
  if (mantissa.back() == '.') mantissa += '0';
  return mantissa + s.substr(e);
}

// The midpoint between `v` and the next double up, exactly, and texts on either side of it and
// on it: exactness past the kept digits is what the stand-in's cut must not lose.
void midpoints(double v, std::mt19937_64& rng) {
  const double up = std::nextafter(v, HUGE_VAL);
  if (!std::isfinite(up)) return;
  const long double mid = (static_cast<long double>(v) + static_cast<long double>(up)) / 2;
  const std::string m = exact(mid);
  const std::size_t e = m.find('e');
  const std::string mantissa = m.substr(0, e), exponent = m.substr(e);
  // Ties go to the even one.
  Read tie{true, (bits(v) & 1) == 0 ? v : up};
  check(mantissa + exponent, rng, &tie);
  check(mantissa + std::string(rng() % 2000, '0') + exponent, rng, &tie);
  Read above{true, up};
  check(mantissa + std::string(rng() % 2000, '0') + "1" + exponent, rng, &above);
  // Just under the midpoint: the last nonzero digit lowered, a run of nines after it.
  std::string below = mantissa;
  std::size_t last = below.size() - 1;
  while (below[last] == '0' || below[last] == '.') --last;
  below[last] = static_cast<char>(below[last] - 1);
  below += std::string(1 + rng() % 1500, '9');
  Read lower{true, v};
  check(below + exponent, rng, &lower);
}

}  // namespace

// An argument gives the number of random texts (default 400,000) and of midpoints (3,000) for a
// longer run by hand.
int main(int argc, char** argv) {
  const long random_count = argc > 1 ? std::atol(argv[1]) : 400000;
  const long midpoint_count = argc > 2 ? std::atol(argv[2]) : 3000;
  std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20240611);
  // A locale whose decimal point is a comma must change nothing.
  const bool comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ||
                            std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;

  // Fixed cases, with the value the reading must give on every platform.
  const struct {
    const char* text;
    bool ok;
    double value;
  } fixed[] = {
      {"1.5", true, 1.5},
      {"-0.0", true, -0.0},
      {"0e0", true, 0.0},
      {"-0e999999999999999999999", true, -0.0},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"4.9406564584124654e-324", true, 4.9406564584124654e-324},
      {"2.4703282292062328e-324", true, 4.9406564584124654e-324},  // above half the smallest
      {"2.4703282292062327e-324", true, 0.0},                      // below it
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},  // largest subnormal region
      {"1.7976931348623157e308", true, DBL_MAX},
      {"1.7976931348623158e308", true, DBL_MAX},  // rounds down to it
      {"1.7976931348623159e308", false, 0},       // rounds to infinity
      {"1e309", false, 0},
      {"1e99999999999999999999999", false, 0},
      {"0.1", true, 0.1},
      {"9007199254740993.0", true, 9007199254740992.0},  // a tie, to even
      {"9007199254740993.0000000000000000000000000001", true, 9007199254740994.0},
      {"9007199254740992e0", true, 9007199254740992.0},
      {"9007199254740993e0", true, 9007199254740992.0},
      {"9007199254740995e-0", true, 9007199254740996.0},
      {"1e22", true, 1e22},
      {"1e23", true, 1e23},
      {"-4.5e-22", true, -4.5e-22},
      {"1234567890123456789e-22", true, 1234567890123456789e-22},
      {"0.30000000000000004", true, 0.30000000000000004},
  };
  for (const auto& f : fixed) {
    Read expected{f.ok, f.value};
    check(f.text, rng, &expected);
  }
  // Texts of strtod's other forms, and broken ones, short and long: refused by both readings.
  const std::string long_digits(2000, '7');
  for (const std::string& bad :
       {std::string("inf"), std::string("-nan"), std::string("0x1p3"), std::string(" 1.5"),
        std::string("1.5 "), std::string("1e"), std::string(""), std::string("-"),
        std::string("1.5e+-3"), std::string("--1"), "0x" + long_digits, long_digits + "e",
        long_digits + "e5x", "-" + long_digits + "p3", "-." + long_digits + ".",
        "." + long_digits + "e"}) {
    expect(!stand_in(bad).ok, "stand-in reads " + shown(bad));
    expect(!read_float_public(bad).ok, "read_float reads " + shown(bad));
  }
#if HAVE_REFERENCE
  // Forms that no TOML float has but from_chars takes: the stand-in reads them alike.
  for (const std::string& odd :
       {std::string(".5"), std::string("-.5e3"), std::string("5."), std::string("-5.e-3"),
        "." + long_digits, long_digits + ".", "-." + long_digits + "e-2000"}) {
    expect(stand_in(odd) == reference(odd), "stand-in " + shown(stand_in(odd)) + ", from_chars " +
                                                shown(reference(odd)) + ": " + shown(odd));
  }
#endif

  {
    // A mantissa of a million digits, and one of zeros before a digit past any limit.
    std::string big = "1" + std::string(1000000, '0') + "e-1000000";
    Read one{true, 1.0};
    check(big, rng, &one);
    std::string tiny = "0." + std::string(1000000, '0') + "1e1000001";
    check(tiny, rng, &one);
    std::string nines = "0." + std::string(1000000, '9');
    check(nines, rng, &one);
  }

  std::size_t texts = 0;
  for (long i = 0; i < random_count; ++i, ++texts) check(random_text(rng), rng);
  for (long i = 0; i < random_count / 4; ++i, ++texts) check(near_exact_path(rng), rng);

  // Exact midpoints: random doubles of every magnitude, subnormals, and the ends of the range.
  if constexpr (std::numeric_limits<long double>::digits >= 64) {
    for (long i = 0; i < midpoint_count; ++i, texts += 4) {
      std::uint64_t b = rng() & 0x7FFFFFFFFFFFFFFFull;
      double v;
      std::memcpy(&v, &b, sizeof v);
      if (!std::isfinite(v)) continue;
      if (i % 4 == 1) v = std::ldexp(static_cast<double>(rng() % 4096), -1074);  // subnormal
      midpoints(v, rng);
    }
    midpoints(0.0, rng);
    midpoints(std::nextafter(DBL_MAX, 0), rng);
    midpoints(DBL_MIN, rng);
    midpoints(std::nextafter(DBL_MIN, 0), rng);
  }

  if (failures != 0) {
    std::fprintf(stderr, "%d float reading checks failed\n", failures);
    return 1;
  }
  std::printf("float reading: %zu texts, %s, %s, %s\n", texts,
              HAVE_REFERENCE ? "the same as from_chars" : "no from_chars to compare with",
              KARVO_FLOAT_FROM_CHARS ? "reader on from_chars" : "reader on the C library",
              comma_locale ? "in a comma locale" : "no comma locale found");
  return 0;
}
