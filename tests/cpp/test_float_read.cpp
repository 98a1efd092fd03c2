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

#if HAVE_REFERENCE
// The integer rounding of m * 10^q against from_chars on the same value as text: bit for bit
// where it decides (it may leave any case undecided, never give another value).
struct DirectCounts {
  long checked = 0;
  long undecided = 0;
  long undecided_normal = 0;  // of those: normal values within the table's powers, not ties
};

// Whether m * 10^q, q < 0, is a double or a midpoint between two: a power of ten below one has
// no exact scaled entry, so that these are left undecided.
bool dyadic_of_54_bits(std::uint64_t m, long q) {
  if (q >= 0 || q < -27) return false;
  for (long k = 0; k < -q; ++k) {
    if (m % 5 != 0) return false;
    m /= 5;
  }
  return (m >> std::countr_zero(m)) < (std::uint64_t{1} << 54);
}

std::string decimal_text(std::uint64_t m, long q, bool negative) {
  return (negative ? "-" : "") + std::to_string(m) + "e" + std::to_string(q);
}

// Returns whether the integer rounding decided.
bool check_direct(std::uint64_t m, long q, bool negative, DirectCounts& counts,
                  const Read* expected = nullptr) {
  ++counts.checked;
  double v = 0;
  if (!toml::decimal_to_double(m, q, negative, v)) {
    ++counts.undecided;
    const Read ref = reference(decimal_text(m, q, negative));
    if (ref.ok && std::fabs(ref.value) >= DBL_MIN && std::fabs(ref.value) < 0x1p1023 &&
        q >= -toml::detail::SHORTEST_K_MAX && !dyadic_of_54_bits(m, q))
      ++counts.undecided_normal;
    return false;
  }
  const Read ours{true, v};
  const std::string text = decimal_text(m, q, negative);
  const Read ref = reference(text);
  // The messages only on failure: showing a double costs far more than the check.
  if (!(ours == ref))
    expect(false, "integer rounding " + shown(ours) + ", from_chars " + shown(ref) + ": " + text);
  if (expected != nullptr && !(ours == *expected))
    expect(false,
           "integer rounding " + shown(ours) + ", expected " + shown(*expected) + ": " + text);
  return true;
}

std::uint64_t power_of_ten(int k) {
  std::uint64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

// A mantissa of 1 to 19 digits, its first one nonzero.
std::uint64_t random_mantissa(std::mt19937_64& rng) {
  const int n = 1 + static_cast<int>(rng() % 19);
  const std::uint64_t low = power_of_ten(n - 1);
  return low + rng() % (low * 9);  // below 10^19 < 2^64
}

// The midpoint above the positive double c * 2^e (c of 53 bits), written with up to 19 digits
// where it can be, at each power of ten that keeps it exact: the tie goes to the even one, and
// one more digit on either side of it settles it, through the reader's documents as well.
void direct_tie(std::uint64_t c, int e, std::mt19937_64& rng, DirectCounts& counts) {
  const double v = std::ldexp(static_cast<double>(c), e);
  const double up = std::nextafter(v, HUGE_VAL);
  const std::uint64_t odd = 2 * c + 1;  // the midpoint is odd * 2^(e - 1)
  std::uint64_t m;
  long q = 0;
  if (e >= 1) {
    if (e - 1 > std::countl_zero(odd) - 1) return;
    m = odd << (e - 1);
  } else {
    m = odd;
    for (int k = 0; k < 1 - e; ++k) {
      if (m > UINT64_MAX / 5) return;
      m *= 5;
    }
    q = e - 1;
  }
  const bool negative = rng() % 2 != 0;
  Read tie{true, (c & 1) == 0 ? (negative ? -v : v) : (negative ? -up : up)};
  Read above{true, negative ? -up : up}, under{true, negative ? -v : v};
  for (; m < 10000000000000000000ull; m *= 10, --q) {
    check_direct(m, q, negative, counts, &tie);
    if (m <= (UINT64_MAX - 9) / 10) {
      const std::uint64_t d = 1 + rng() % 9;
      check_direct(m * 10 + d, q - 1, negative, counts, &above);
      check_direct(m * 10 - d, q - 1, negative, counts, &under);
    }
    if (rng() % 16 == 0) {
      check(decimal_text(m, q, negative), rng, &tie);
      // Twenty digits when m has nineteen: not all of them fit the reader's mantissa.
      check((negative ? "-" : "") + std::to_string(m) + "1e" + std::to_string(q - 1), rng, &above);
    }
    if (m > UINT64_MAX / 10) break;
  }
}

// The digits of a double as the shortest writer gives them, and the same digits widened to 17
// and 19 a few units either way: a decided reading of the shortest digits is the double itself.
void direct_round_trip(double v, std::mt19937_64& rng, DirectCounts& counts) {
  const toml::ShortestDecimal d = toml::shortest_decimal(v);
  Read same{true, v}, negated{true, -v};
  check_direct(d.digits, d.exponent, false, counts, &same);
  check_direct(d.digits, d.exponent, true, counts, &negated);
  int n = 1;
  while (n < 17 && d.digits >= power_of_ten(n)) ++n;
  for (int width : {17, 19}) {
    const std::uint64_t m = d.digits * power_of_ten(width - n);
    const long q = d.exponent - (width - n);
    for (int delta = -3; delta <= 3; ++delta)
      if (delta != 0)
        check_direct(m + static_cast<std::uint64_t>(delta), q, rng() % 2 != 0, counts);
  }
  if (rng() % 64 == 0) {
    std::string text = std::to_string(d.digits) + "e" + std::to_string(d.exponent);
    check(text, rng, &same);
  }
}

double random_double(std::mt19937_64& rng) {
  for (;;) {
    const double v = std::bit_cast<double>(rng() & 0x7FFFFFFFFFFFFFFFull);
    if (std::isfinite(v) && v != 0) return v;
  }
}

// `rounds` rounds of random mantissas at random powers, ties and round trips, for the suite's
// run and for long runs by hand.
void direct_random(long rounds, std::mt19937_64& rng, DirectCounts& counts) {
  for (long i = 0; i < rounds; ++i) {
    switch (i % 4) {
      case 0:
      case 1:
        check_direct(random_mantissa(rng), static_cast<long>(rng() % 701) - 360, rng() % 2 != 0,
                     counts);
        break;
      case 2:
        direct_round_trip(random_double(rng), rng, counts);
        break;
      default:
        direct_tie((std::uint64_t{1} << 52) | (rng() & ((std::uint64_t{1} << 52) - 1)),
                   static_cast<int>(rng() % 16) - 5, rng, counts);
    }
  }
}

void direct_checks(long rounds, std::mt19937_64& rng) {
  // The table's entries less one are the powers themselves, scaled, up to 10^55.
  for (int k = 0; k <= toml::EXACT_POWER_MAX; ++k) {
    std::uint64_t high = 0, low = 1;  // 5^k in two words
    for (int i = 0; i < k; ++i) {
      const std::uint64_t carry = toml::multiply_wide(low, 5).high;
      low *= 5;
      high = high * 5 + carry;
    }
    while ((high >> 63) == 0) {
      high = high << 1 | low >> 63;
      low <<= 1;
    }
    const toml::detail::Power128& g =
        toml::detail::SHORTEST_POWERS[-k - toml::detail::SHORTEST_K_MIN];
    expect(g.high == high && g.low == low + 1, "10^" + std::to_string(k) + " is not exact");
  }

  DirectCounts counts;
  // Zero keeps its sign at any power.
  for (long q : {-100000L, -400L, 0L, 5L, 400L, 100000L}) {
    const Read zero{true, 0.0}, negative_zero{true, -0.0};
    check_direct(0, q, false, counts, &zero);
    check_direct(0, q, true, counts, &negative_zero);
  }
  // Random mantissas at every power of the table and past it, and the powers of ten themselves.
  // Normal values other than doubles and midpoints written with a power below one are left
  // undecided only when the product's bits are all ones over the width of its error: about one
  // in 2^60 random mantissas.
  DirectCounts random;
  for (long q = -360; q <= 345; ++q) {
    for (int i = 0; i < 1500; ++i) check_direct(random_mantissa(rng), q, rng() % 2 != 0, random);
    for (int k = 0; k < 20; ++k) check_direct(power_of_ten(k), q - k, false, counts);
  }
  expect(random.undecided_normal == 0,
         std::to_string(random.undecided_normal) + " random normal values left undecided");
  counts.checked += random.checked;
  counts.undecided += random.undecided;
  // The largest and smallest normal doubles, subnormals, and their neighbours.
  for (double v : {DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 2.2250738585072009e-308, 1.0,
                   8.98846567431158e307}) {
    double x = v;
    for (int i = 0; i < 20 && x > 0; ++i, x = std::nextafter(x, 0))
      direct_round_trip(x, rng, counts);
    x = v;
    for (int i = 0; i < 20 && std::isfinite(x); ++i, x = std::nextafter(x, HUGE_VAL))
      direct_round_trip(x, rng, counts);
  }
  // Every one of these doubles' binary exponents and ties for each, random or not.
  for (int e = -1074; e <= 971; ++e)
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t c = (std::uint64_t{1} << 52) | (rng() & ((std::uint64_t{1} << 52) - 1));
      direct_round_trip(std::ldexp(static_cast<double>(c), e), rng, counts);
    }
  direct_random(rounds, rng, counts);
  const Read sample{true, -0.6271055977296528};
  expect(check_direct(6271055977296528, -16, true, counts, &sample), "a common case undecided");
  std::printf("integer rounding: %ld cases, %ld undecided\n", counts.checked, counts.undecided);
}
#endif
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

#if HAVE_REFERENCE
  direct_checks(argc > 4 ? std::atol(argv[4]) : 600000, rng);
#endif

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
