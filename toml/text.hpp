// Text helpers shared by the reader, the writer and the binding: character classes, UTF-8
// encoding and decoding, the eight-byte scanning masks and the hashes of key text. No Python.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The scan of string content goes sixteen bytes at a time where SSE2 is there (always on
// x86-64); elsewhere, or built with KARVO_NO_SIMD (as a test of that path is), eight bytes at a
// time, with the same results. Other scans stay at eight: their runs are short.
#if !defined(KARVO_NO_SIMD) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define KARVO_SSE2 1
#include <emmintrin.h>
#else
#define KARVO_SSE2 0
#endif

namespace toml {

// MARK: - Character classes

// Characters of bare words and bare keys: ASCII letters, digits, '_' and '-'.
inline constexpr std::array<bool, 256> BARE = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  return t;
}();

inline bool is_bare(unsigned char c) {
  return BARE[c];
}

inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Runs of decimal digits read eight bytes at a time: a number's digits cost a few operations per
// eight instead of a test and a branch each.
struct DigitRun {
  std::size_t count;    // leading digits among the eight bytes, 0 to 8
  std::uint64_t value;  // the value of the first min(count, limit) of them
};

// The leading digits of the eight bytes at `p`, which must all be readable; `limit` (1 to 8) caps
// the digits that the value takes in. Little-endian layout: the first byte is the lowest.
inline DigitRun eight_digits(const char* p, std::size_t limit) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // Digits become 0..9 and have a clear high nibble before and after adding 6; the lowest byte
  // that fails either test is the first non-digit (carries only run toward later bytes).
  const std::uint64_t x = v ^ 0x3030303030303030u;
  const std::uint64_t bad = (x | (x + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u;
  const std::size_t count = bad == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(bad)) / 8;
  const std::size_t k = count < limit ? count : limit;
  if (k == 0) return {count, 0};
  // The k digits moved to the top, behind zero digits, then combined in pairs, fours, eights.
  std::uint64_t d = x << (64 - 8 * k);
  d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
  d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
  d = d * 10000 + (d >> 32);
  return {count, d & 0xFFFFFFFFu};
}

inline constexpr std::uint64_t POWERS_OF_TEN_U64[9] = {1,      10,      100,      1000,     10000,
                                                       100000, 1000000, 10000000, 100000000};

// Appends at most `max` decimal digits of `s` from `i` on to `v` (v = v * 10 + digit each),
// moving `i` past them: the count taken.
inline std::size_t take_digits(std::string_view s, std::size_t& i, std::uint64_t& v,
                               std::size_t max) {
  std::size_t taken = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (max - taken != 0 && s.size() - i >= 8) {
      const std::size_t room = max - taken < 8 ? max - taken : 8;
      const DigitRun run = eight_digits(s.data() + i, room);
      const std::size_t k = run.count < room ? run.count : room;
      v = v * POWERS_OF_TEN_U64[k] + run.value;
      i += k;
      taken += k;
      if (k < 8) return taken;
    }
  }
  for (; max - taken != 0 && i < s.size() && is_digit(static_cast<unsigned char>(s[i]));
       ++i, ++taken)
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return taken;
}

// The value of an ASCII hexadecimal digit of either case, or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// MARK: - UTF-8

// Decodes the UTF-8 character at s[at] (the text is valid UTF-8).
inline char32_t code_point_at(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  auto cont = [&](std::size_t i) -> char32_t {
    return at + i < s.size() ? (static_cast<unsigned char>(s[at + i]) & 0x3F) : 0;
  };
  if (c < 0x80) return c;
  if (c < 0xE0) return (char32_t{c & 0x1Fu} << 6) | cont(1);
  if (c < 0xF0) return (char32_t{c & 0x0Fu} << 12) | (cont(1) << 6) | cont(2);
  return (char32_t{c & 0x07u} << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Writes the UTF-8 form of `c` (at most U+10FFFF) to `out`; returns its length, 1 to 4.
inline int encode_utf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

inline void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(encode_utf8(c, buf)));
}

// MARK: - Eight bytes at a time

// The scanners read eight bytes as one word and find the first byte of interest by counting the
// trailing zero bits of a mask, which names the first byte only when the word is read
// little-endian. Elsewhere they go byte by byte, with the same results.
inline constexpr bool SCAN_WORDS = std::endian::native == std::endian::little;
inline constexpr std::uint64_t ONES = 0x0101010101010101ull;
inline constexpr std::uint64_t HIGH = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// High bits mark the nonzero bytes of `x`, exactly.
inline std::uint64_t nonzero_bytes(std::uint64_t x) {
  return (((x & ~HIGH) + ~HIGH) | x) & HIGH;
}
// High bits mark the zero bytes of `x`: exact up to the first marked byte, which is all the
// scanners use.
inline std::uint64_t zero_bytes(std::uint64_t x) {
  return (x - ONES) & ~x & HIGH;
}
// High bits mark the bytes below 0x20, exact up to the first marked byte.
inline std::uint64_t control_bytes(std::uint64_t x) {
  return (x - ONES * 0x20) & ~x & HIGH;
}
// The index of the first marked byte of a nonzero mask.
inline std::size_t first_marked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask) / 8);
}

// Whether `n` bytes at `a` and at `b` are the same. Keys are mostly short: fixed-size loads that
// may overlap settle up to sixteen bytes without a call to memcmp, which costs more than the
// compare itself there.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n == 0) return true;
  const auto* u = reinterpret_cast<const unsigned char*>(a);
  const auto* v = reinterpret_cast<const unsigned char*>(b);
  return ((u[0] ^ v[0]) | (u[n >> 1] ^ v[n >> 1]) | (u[n - 1] ^ v[n - 1])) == 0;
}
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

#if KARVO_SSE2
inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// A bit per byte of `v`, set where `v` is at most `bound` (unsigned).
inline unsigned bytes_at_most(__m128i v, __m128i bound) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, bound), v)));
}
inline unsigned bytes_equal(__m128i v, __m128i c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}
// A bit per byte of `v`, set where its high bit is.
inline unsigned high_bytes(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(v));
}
#endif

// MARK: - UTF-8 into a str's characters

// What a str is made with: the widest character of a UTF-8 text (0x7F, 0xFF, 0xFFFF or
// 0x10FFFF: the class, which is all a str's width needs) and its length in characters.
struct Utf8Measure {
  char32_t max_char;
  std::size_t length;
};

// Measures the valid UTF-8 text `s`: the lead bytes tell the widest character's class (C2 and C3
// start the characters up to U+00FF, F0 and above those past U+FFFF; C0 and C1 start none), the
// continuation bytes (80 to BF) the length.
inline Utf8Measure measure_utf8(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t continuation = 0;
  // Eight bytes at a time; high bits mark, in each byte, what the classes are told by.
  std::uint64_t any_high = 0, above_latin1 = 0, above_bmp = 0;
#if KARVO_SSE2
  // Sixteen at a time first. The largest byte alone tells the class: continuation bytes end at
  // BF, so a byte from C4 on is a lead of a character past U+00FF, and from F0 on, past U+FFFF.
  if (n >= 16) {
    const __m128i lowest_lead = _mm_set1_epi8(static_cast<char>(0xC0));
    __m128i largest = _mm_setzero_si128();
    __m128i counts = _mm_setzero_si128();  // two 64-bit sums of continuation bytes
    while (n >= 16) {
      // A count per byte lane for up to 255 blocks, then summed into the two wide counts.
      std::size_t blocks = n / 16 < 255 ? n / 16 : 255;
      n -= 16 * blocks;
      __m128i lanes = _mm_setzero_si128();
      for (; blocks != 0; --blocks, p += 16) {
        const __m128i v = load16(p);
        largest = _mm_max_epu8(largest, v);
        // 80 to BF are the bytes below C0 read as signed; each such lane's mask is -1.
        lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, lowest_lead));
      }
      counts = _mm_add_epi64(counts, _mm_sad_epu8(lanes, _mm_setzero_si128()));
    }
    std::uint64_t sums[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), counts);
    continuation = static_cast<std::size_t>(sums[0] + sums[1]);
    // Marks at the high bits, where the words' marks are.
    if (high_bytes(largest) != 0) any_high = HIGH;
    if (high_bytes(_mm_cmpeq_epi8(_mm_max_epu8(largest, _mm_set1_epi8(static_cast<char>(0xC4))),
                                  largest)) != 0)
      above_latin1 = HIGH;
    if (high_bytes(_mm_cmpeq_epi8(_mm_max_epu8(largest, _mm_set1_epi8(static_cast<char>(0xF0))),
                                  largest)) != 0)
      above_bmp = HIGH;
  }
#endif
  auto word = [&](std::uint64_t x) {
    any_high |= x;
    // One bit per continuation byte, summed into the top byte by one multiplication: x86-64's
    // baseline has no popcount instruction, and std::popcount would call a library routine.
    const std::uint64_t marks = (x & ~(x << 1) & HIGH) >> 7;
    continuation += static_cast<std::size_t>((marks * ONES) >> 56);
    const std::uint64_t lead = x & (x << 1);                             // C0 to FF
    above_latin1 |= lead & ((x << 2) | (x << 3) | (x << 4) | (x << 5));  // C4 to FF
    above_bmp |= lead & (x << 2) & (x << 3);                             // F0 to FF
  };
  for (; n >= 8; p += 8, n -= 8) word(load8(p));
  if (n != 0) {
    std::uint64_t tail = 0;  // the bytes past the end read as zero, which is ASCII
    std::memcpy(&tail, p, n);
    word(tail);
  }
  const char32_t max_char = (above_bmp & HIGH) != 0      ? 0x10FFFF
                            : (above_latin1 & HIGH) != 0 ? 0xFFFF
                            : (any_high & HIGH) != 0     ? 0xFF
                                                         : 0x7F;
  return {max_char, s.size() - continuation};
}

#if KARVO_SSE2
// Writes the sixteen bytes `v` (ASCII, or any one-byte code units) as sixteen characters of type
// Char.
template <class Char>
inline void widen16(__m128i v, Char* out) {
  if constexpr (sizeof(Char) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    if constexpr (sizeof(Char) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
    }
  }
}
#endif

// Copies the `n` code units at `p` to `o` as units of type Out, at least as wide (std::uint8_t,
// std::uint16_t or std::uint32_t); gives the end.
template <class In, class Out>
inline Out* widen_units(const In* p, std::size_t n, Out* o) noexcept {
  static_assert(sizeof(Out) >= sizeof(In));
  if constexpr (sizeof(In) == sizeof(Out)) {
    std::memcpy(o, p, n * sizeof(In));
    return o + n;
  } else {
    std::size_t i = 0;
#if KARVO_SSE2
    if constexpr (sizeof(In) == 1) {
      for (; n - i >= 16; i += 16) widen16(load16(reinterpret_cast<const char*>(p + i)), o + i);
    } else {
      const __m128i zero = _mm_setzero_si128();
      for (; n - i >= 8; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_unpacklo_epi16(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i + 4), _mm_unpackhi_epi16(v, zero));
      }
    }
#endif
    for (; i < n; ++i) o[i] = static_cast<Out>(p[i]);
    return o + n;
  }
}

// Decodes the UTF-8 character at `p`, a lead byte (80 and above), into `out`; moves both past
// it.
template <class Char>
inline void decode_multibyte(const unsigned char*& p, Char*& out) {
  const unsigned c = *p;
  if (c < 0xE0) {
    *out++ = static_cast<Char>(((c & 0x1Fu) << 6) | (p[1] & 0x3Fu));
    p += 2;
  } else if (c < 0xF0) {
    *out++ = static_cast<Char>(((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
    p += 3;
  } else {
    *out++ = static_cast<Char>(((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                               ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu));
    p += 4;
  }
}

// Decodes the valid UTF-8 text `s` into `out` as characters of type Char (std::uint8_t,
// std::uint16_t or std::uint32_t, wide enough for its widest), where there is room up to `limit`
// for at least its characters; gives the end of those written. Room past them may be written
// over: a text decoded in parts is decoded from the first part to the last.
template <class Char>
inline Char* decode_utf8_into(std::string_view s, Char* out, [[maybe_unused]] Char* const limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
#if KARVO_SSE2
  // Sixteen bytes at a time while sixteen characters fit: all sixteen are written as ASCII, and
  // those past the block's ASCII start are written over by the characters decoded there. So an
  // ASCII stretch between wider characters costs one step per sixteen bytes, whatever its start.
  while (limit - out >= 16 && end - p >= 16) {
    const __m128i v = load16(reinterpret_cast<const char*>(p));
    const unsigned high = high_bytes(v);
    widen16(v, out);
    if (high == 0) {
      p += 16;
      out += 16;
      continue;
    }
    const auto ascii = static_cast<std::size_t>(std::countr_zero(high));
    p += ascii;
    out += ascii;
    // A run of wider characters, up to the next ASCII byte.
    do decode_multibyte(p, out);
    while (p < end && *p >= 0x80);
  }
#endif
  while (p < end) {
    // ASCII runs eight bytes at a time.
    while (end - p >= 8) {
      unsigned char b[8];  // a copy of its own, which the compiler knows `out` does not alias
      std::memcpy(b, p, 8);
      if ((load8(reinterpret_cast<const char*>(b)) & HIGH) != 0) break;
      for (int i = 0; i < 8; ++i) out[i] = static_cast<Char>(b[i]);
      p += 8;
      out += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      *out++ = static_cast<Char>(*p++);
    } else {
      decode_multibyte(p, out);
    }
  }
  return out;
}

// Decodes the valid UTF-8 text `s` into `out`, which holds its `length` characters (by
// measure_utf8's widest class and length).
template <class Char>
inline void decode_utf8(std::string_view s, Char* out, std::size_t length) {
  decode_utf8_into(s, out, out + length);
}

// Writes the UTF-8 form of the character `c` at `o` and moves `o` past it; false at a
// surrogate, which UTF-8 cannot hold.
inline bool encode_char(char32_t c, char*& o) noexcept {
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if ((c & 0xF800) == 0xD800) return false;
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

#if KARVO_SSE2
// The `W` (16 or 8) code units at `p` narrowed to bytes, the first `W` of `bytes`, which are right
// for the ASCII units; returns a bit per unit, set where the unit is not ASCII.
template <std::size_t W, class Char>
inline unsigned narrow_units(const Char* p, __m128i& bytes) {
  static_assert(W == 16 || W == 8);
  constexpr unsigned units = (1u << W) - 1;
  const auto* v = reinterpret_cast<const __m128i*>(p);
  if constexpr (sizeof(Char) == 1) {
    bytes = W == 16 ? _mm_loadu_si128(v) : _mm_loadl_epi64(v);
    return high_bytes(bytes) & units;
  } else if constexpr (sizeof(Char) == 2) {
    const __m128i a = _mm_loadu_si128(v), b = W == 16 ? _mm_loadu_si128(v + 1) : a;
    // Unsigned saturation sets the high bit of the units from 0x80 to 0x7FFF, signed saturation
    // that of those from 0x8000 on: together, of every unit that is not ASCII.
    bytes = _mm_packus_epi16(a, b);
    return high_bytes(_mm_or_si128(bytes, _mm_packs_epi16(a, b))) & units;
  } else {
    // Code points are at most 0x10FFFF, so signed to 16 bits they stay positive, and from 0x80
    // on they stay at 0x80 or above through both saturations.
    const __m128i lo = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
    const __m128i hi =
        W == 16 ? _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)) : lo;
    bytes = _mm_packus_epi16(lo, hi);
    return high_bytes(bytes) & units;
  }
}

// Encodes `W` units a time from `p` while `W` remain: all `W` are stored as bytes, and those from
// the first non-ASCII unit on are written over by its encoding and the next, up to the next ASCII
// unit. The store is in bounds: no unit takes more than its share of the room, so `W` units have
// at least `W` bytes left. Moves `p` and `o` on; false at a surrogate.
template <std::size_t W, class Char>
inline bool encode_blocks(const Char*& p, const Char* const end, char*& o) noexcept {
  while (static_cast<std::size_t>(end - p) >= W) {
    __m128i bytes;
    const unsigned wide = narrow_units<W>(p, bytes);
    if constexpr (W == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
    }
    if (wide == 0) {
      p += W;
      o += W;
      continue;
    }
    const auto ascii = static_cast<std::size_t>(std::countr_zero(wide));
    p += ascii;
    o += ascii;
    do
      if (!encode_char(*p++, o)) return false;
    while (p < end && *p >= 0x80);
  }
  return true;
}
#endif

// The UTF-8 form of the `n` characters at `data` (code units of a str: std::uint8_t,
// std::uint16_t or std::uint32_t), written at `o`, which has room for 4 bytes a character (3 for
// the 2-byte kind, 2 for the 1-byte one). Returns the end, or null at a surrogate, which UTF-8
// cannot hold; what was written by then is unspecified.
template <class Char>
char* encode_utf8(const Char* data, std::size_t n, char* o) noexcept {
  const Char* p = data;
  const Char* const end = data + n;
#if KARVO_SSE2
  // Sixteen units a step, then eight for what is left (short keys and values are common): an
  // ASCII stretch between wider characters costs a step per sixteen.
  if (!encode_blocks<16>(p, end, o) || !encode_blocks<8>(p, end, o)) return nullptr;
#endif
  for (; p < end; ++p)
    if (!encode_char(*p, o)) return nullptr;
  return o;
}

// The most UTF-8 bytes one code unit of `width` bytes (1, 2 or 4: a str's kind) takes.
constexpr std::size_t utf8_room_per_unit(unsigned width) noexcept {
  return width == 1 ? 2 : width == 2 ? 3 : 4;
}

// encode_utf8 of the `n` code units of `width` bytes at `data`, with room for
// utf8_room_per_unit(width) bytes each at `o`.
inline char* encode_utf8_units(const void* data, unsigned width, std::size_t n, char* o) noexcept {
  switch (width) {
    case 1:
      return encode_utf8(static_cast<const std::uint8_t*>(data), n, o);
    case 2:
      return encode_utf8(static_cast<const std::uint16_t*>(data), n, o);
    default:
      return encode_utf8(static_cast<const std::uint32_t*>(data), n, o);
  }
}

// MARK: - Hashes of key text

// The process-wide key of the hashes of document text, drawn from the operating system's random
// source at first use, so that no document can be made in advance to collide in them. A test
// build (KARVO_FIXED_HASH_KEY) uses a fixed key instead, to show what keys crafted against a
// known key cost.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};
const HashKey& hash_key();

// The keyed hash of keys: 128-bit products of the text's words masked by the secret key, each
// folded into 64 bits, in the manner of the fast hashes made for tables that attackers fill.
// Without the key the masked words are unknown, so no difference between two texts has a
// known effect on the result; keys of up to 16 bytes cost two multiplications.

// The 128-bit product of two words, as its low and high words. By four 32-bit products where the
// compiler has no 128-bit integer (MSVC, 32-bit targets); the same product either way.
struct WideProduct {
  std::uint64_t low;
  std::uint64_t high;
};
constexpr WideProduct multiply_wide_portable(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return {(middle << 32) | (p00 & 0xFFFFFFFFu), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
}
inline WideProduct multiply_wide(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  // A GCC and Clang extension; __extension__ keeps -Wpedantic quiet about it.
  __extension__ using uint128 = unsigned __int128;
  const uint128 r = static_cast<uint128>(a) * b;
  return {static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(r >> 64)};
#else
  return multiply_wide_portable(a, b);
#endif
}

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const WideProduct r = multiply_wide(a, b);
  return r.low ^ r.high;
}

inline std::uint64_t keyed_hash(std::string_view key, const HashKey& k) {
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::uint64_t{v};
  };
  const char* p = key.data();
  const std::size_t n = key.size();
  std::uint64_t seed = k.k0, a, b;
  if (n <= 16) {
    // Every byte is in a or b, read by fixed-size loads that may overlap.
    if (n >= 4) {
      const std::size_t q = (n >> 3) << 2;
      a = (load4(p) << 32) | load4(p + q);
      b = (load4(p + n - 4) << 32) | load4(p + n - 4 - q);
    } else if (n > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      a = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n >> 1]} << 8) | u[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = n;
    for (; i > 16; i -= 16, p += 16) seed = fold_multiply(load8(p) ^ k.k1, load8(p + 8) ^ seed);
    a = load8(p + i - 16);
    b = load8(p + i - 8);
  }
  const WideProduct r = multiply_wide(a ^ k.k1, b ^ seed);
  return fold_multiply(r.low ^ k.k0 ^ n, r.high ^ k.k1);
}

// A cheap multiply-mix of a short key, for caches that a collision only costs a miss: nothing
// there grows with the number of keys that collide, so it needs no secret of its own beyond a
// seed derived from the process's key.
inline std::uint32_t mix_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load8(p)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (n != 0) {
    // The tail by fixed-size loads: a copy of variable length would cost a call.
    std::uint64_t w;
    if (key.size() >= 8) {
      w = load8(key.data() + key.size() - 8) >> (8 * (8 - n));
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = (std::uint64_t{hi} << 32) | lo;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      w = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n >> 1]} << 8) | u[n - 1];
    }
    h ^= w;
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

}  // namespace toml
