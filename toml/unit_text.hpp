// A document's UTF-8 text given again from the characters of the string it was encoded from,
// once that UTF-8 copy is gone. A reader of a large non-ASCII document str reads a private UTF-8
// copy and frees it before the objects are built, so that the text is not held twice (as the
// str and as UTF-8) while they are; the building walk then takes each span's bytes from here.
// No Python: the characters are the code units of one width (1, 2 or 4 bytes, one code point
// each, no surrogate among them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "toml/text.hpp"

namespace toml {

class UnitText {
 public:
  // Every BLOCK-th character's place is kept, from which a span's characters are found.
  static constexpr std::size_t BLOCK = 512;
  // The UTF-8 form of `count` code units of `width` bytes at `units`, written at `o` (room for
  // utf8_room_per_unit(width) bytes each), and the byte offset of every BLOCK-th unit (and none
  // past the end) in `starts`. Returns the end, or null at a surrogate.
  static char* encode(const void* units, unsigned width, std::size_t count, char* o,
                      std::vector<std::uint64_t>& starts);

  // `units` (`count` code units of `width` bytes, alive and unchanged while this is used) encode
  // to `utf8_size` bytes of UTF-8, with `starts` as encode() gives them.
  UnitText(const void* units, unsigned width, std::size_t count, std::uint64_t utf8_size,
           std::vector<std::uint64_t> starts);

  // The UTF-8 bytes [begin, begin + length) of the text, which start and end at character
  // boundaries; `ascii` tells that they are all ASCII. The view stays valid until the next call.
  std::string_view bytes(std::uint32_t begin, std::uint32_t length, bool ascii) const;

  // The characters of the same span, for a builder that makes its text straight from them: the
  // first of them, their count, and all of them OR-ed together (which tells the widest one's
  // class: below 0x80, 0x100 or 0x10000, or above).
  struct Units {
    const void* data;  // code units of width() bytes
    std::size_t count;
    std::uint32_t ored;
  };
  Units units(std::uint32_t begin, std::uint32_t length) const;
  unsigned width() const { return width_; }

  // The whole UTF-8 text again (for locating an error once the copy is gone).
  std::string utf8() const;

 private:
  // A place in the text: a byte offset of the UTF-8 form and the index of the character there.
  struct Place {
    std::uint64_t byte = 0;
    std::size_t unit = 0;
  };

  template <class Char>
  Place locate(const Char* u, std::uint32_t begin) const;
  void reached(Place end) const {
    if (end.byte > furthest_.byte) {
      before_furthest_ = furthest_;
      furthest_ = end;
    }
  }
  template <class Char>
  std::string_view bytes_of(const Char* u, std::uint32_t begin, std::uint32_t length,
                            bool ascii) const;
  template <class Char>
  Units units_of(const Char* u, std::uint32_t begin, std::uint32_t length) const;
  char* room(std::size_t n) const;

  const void* units_;
  unsigned width_;
  std::size_t count_;
  std::uint64_t size_;  // of the UTF-8 form
  // The byte offset of every BLOCK-th character, ascending.
  std::vector<std::uint64_t> starts_;
  // The walk mostly goes forward through the text, each value after its key, so a span usually
  // starts a few bytes past the furthest end given so far, or (a key, asked for after its
  // value) past the end that one came after.
  mutable Place furthest_;
  mutable Place before_furthest_;
  mutable std::unique_ptr<char[]> scratch_;
  mutable std::size_t scratch_size_ = 0;
};

namespace detail {

template <class Char>
inline unsigned utf8_length(Char c) {
  return 1u + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
}

#if KARVO_SSE2
// The UTF-8 length of the units in `v` (16 bytes of them; zero units count one byte each).
template <class Char>
inline unsigned vector_utf8_length(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  constexpr unsigned LANES = 16 / sizeof(Char);
  if constexpr (sizeof(Char) == 1) {
    // All ASCII unless some byte has its high bit, which makes it negative as a signed byte.
    if (_mm_movemask_epi8(v) == 0) return LANES;
    // One more byte for each such unit, summed by a sum of absolute differences (the base
    // x86-64 set has no popcount).
    const __m128i wide = _mm_and_si128(_mm_cmplt_epi8(v, zero), _mm_set1_epi8(1));
    const __m128i sums = _mm_sad_epu8(wide, zero);
    return LANES + static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_extract_epi16(sums, 4));
  } else if constexpr (sizeof(Char) == 2) {
    const __m128i narrow_7f = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(-0x80)), zero);
    if (_mm_movemask_epi8(narrow_7f) == 0xFFFF) return LANES;
    // Each lane counts its unit below 0x80 and below 0x800 as -1s.
    const __m128i narrow =
        _mm_add_epi16(narrow_7f, _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(-0x800)), zero));
    __m128i sum = _mm_madd_epi16(narrow, _mm_set1_epi16(1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<unsigned>(static_cast<int>(3 * LANES) + _mm_cvtsi128_si32(sum));
  } else {
    // Code points fit in 21 bits, so signed 32-bit comparisons hold.
    const __m128i wide_7f = _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7F));
    if (_mm_movemask_epi8(wide_7f) == 0) return LANES;
    // Each lane counts its unit above 0x7F, 0x7FF and 0xFFFF as -1s.
    __m128i wide = _mm_add_epi32(wide_7f, _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7FF)));
    wide = _mm_add_epi32(wide, _mm_cmpgt_epi32(v, _mm_set1_epi32(0xFFFF)));
    wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
    wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<unsigned>(static_cast<int>(LANES) - _mm_cvtsi128_si32(wide));
  }
}
#endif

// Moves (`byte`, `unit`) over the units whose UTF-8 ends at or before byte `limit`, as far as
// whole steps of sixteen units, then of one and of half a vector's units, reach; ORs the units
// passed into `ored`. The caller goes on one unit at a time (fewer than half a vector's are
// left).
template <class Char>
inline void skip_units(const Char* u, std::size_t count, std::uint64_t limit, std::uint64_t& byte,
                       std::size_t& unit, std::uint32_t& ored) {
#if KARVO_SSE2
  constexpr std::size_t LANES = 16 / sizeof(Char);
  // A step of n units takes n bytes at least.
  if (limit - byte < LANES / 2 || count - unit < LANES / 2) return;
  __m128i any = _mm_setzero_si128();
  while (limit - byte >= 16 && count - unit >= 16) {
    const auto* at = reinterpret_cast<const __m128i*>(u + unit);
    constexpr int VECTORS = static_cast<int>(sizeof(Char));
    __m128i run = _mm_loadu_si128(at);
    for (int k = 1; k < VECTORS; ++k) run = _mm_or_si128(run, _mm_loadu_si128(at + k));
    // One vector counts exactly; the OR of more counts as their units do when they are all
    // ASCII (the common run), else each is counted.
    std::uint64_t bytes = vector_utf8_length<Char>(run);
    if constexpr (VECTORS > 1) {
      if (bytes == LANES) {
        bytes = 16;
      } else {
        bytes = 0;
        for (int k = 0; k < VECTORS; ++k)
          bytes += vector_utf8_length<Char>(_mm_loadu_si128(at + k));
      }
    }
    if (limit - byte < bytes) break;
    any = _mm_or_si128(any, run);  // only once the run is taken
    byte += bytes;
    unit += 16;
  }
  if (limit - byte >= LANES && count - unit >= LANES) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + unit));
    if (const unsigned bytes = vector_utf8_length<Char>(v); limit - byte >= bytes) {
      any = _mm_or_si128(any, v);
      byte += bytes;
      unit += LANES;
    }
  }
  if (limit - byte >= LANES / 2 && count - unit >= LANES / 2) {
    // The upper half is zero: its units count one byte each.
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + unit));
    if (const std::uint64_t bytes = vector_utf8_length<Char>(v) - LANES / 2;
        limit - byte >= bytes) {
      any = _mm_or_si128(any, v);
      byte += bytes;
      unit += LANES / 2;
    }
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), any);
  std::uint32_t all = lanes[0] | lanes[1] | lanes[2] | lanes[3];
  if constexpr (sizeof(Char) < 4) all |= all >> 16;
  if constexpr (sizeof(Char) == 1) all |= all >> 8;
  ored |= all & static_cast<Char>(~Char{0});
#else
  while (limit - byte >= 16 && count - unit >= 16) {
    unsigned bytes = 0;
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      bytes += utf8_length(u[unit + i]);
      any |= u[unit + i];
    }
    if (limit - byte < bytes) break;
    byte += bytes;
    unit += 16;
    ored |= any;
  }
#endif
}

}  // namespace detail

inline char* UnitText::encode(const void* units, unsigned width, std::size_t count, char* o,
                              std::vector<std::uint64_t>& starts) {
  starts.clear();
  starts.reserve(count / BLOCK + 1);
  char* const first = o;
  for (std::size_t at = 0; at < count; at += BLOCK) {
    starts.push_back(static_cast<std::uint64_t>(o - first));
    const auto* block = static_cast<const char*>(units) + at * width;
    o = encode_utf8_units(block, width, std::min(BLOCK, count - at), o);
    if (o == nullptr) return nullptr;
  }
  return o;
}

inline UnitText::UnitText(const void* units, unsigned width, std::size_t count,
                          std::uint64_t utf8_size, std::vector<std::uint64_t> starts)
    : units_(units), width_(width), count_(count), size_(utf8_size), starts_(std::move(starts)) {}

inline char* UnitText::room(std::size_t n) const {
  // Never null, not even for an empty span: its callers copy from it.
  if (scratch_size_ < n || scratch_ == nullptr) {
    scratch_size_ = std::max({n, 2 * scratch_size_, std::size_t{64}});
    scratch_.reset(new char[scratch_size_]);  // uninitialised: every byte is written before use
  }
  return scratch_.get();
}

// The place of byte `begin`, a character's start.
template <class Char>
UnitText::Place UnitText::locate(const Char* u, std::uint32_t begin) const {
  // Start from the nearest known place at or before `begin`: one of the two last ends, or,
  // when neither is within a block's reach, the first character of the block it falls in.
  Place p;
  if (furthest_.byte <= begin) p = furthest_;
  if (before_furthest_.byte <= begin && before_furthest_.byte > p.byte) p = before_furthest_;
  if (begin - p.byte > BLOCK) {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), std::uint64_t{begin});
    if (after != starts_.begin()) {
      const auto j = static_cast<std::size_t>(after - starts_.begin()) - 1;
      if (starts_[j] > p.byte) p = Place{starts_[j], j * BLOCK};
    }
  }
  // Runs of characters while their UTF-8 ends before `begin`, then one at a time.
  std::uint32_t unused = 0;
  detail::skip_units(u, count_, begin, p.byte, p.unit, unused);
  while (p.byte < begin && p.unit < count_) {
    p.byte += detail::utf8_length(u[p.unit]);
    ++p.unit;
  }
  return p;
}

template <class Char>
UnitText::Units UnitText::units_of(const Char* u, std::uint32_t begin, std::uint32_t length) const {
  const Place p = locate(u, begin);
  const std::uint64_t end = std::uint64_t{begin} + length;
  std::uint64_t byte = p.byte;
  std::size_t unit = p.unit;
  std::uint32_t ored = 0;
  detail::skip_units(u, count_, end, byte, unit, ored);
  while (byte < end && unit < count_) {
    ored |= u[unit];
    byte += detail::utf8_length(u[unit]);
    ++unit;
  }
  reached(Place{byte, unit});
  return Units{u + p.unit, unit - p.unit, ored};
}

inline UnitText::Units UnitText::units(std::uint32_t begin, std::uint32_t length) const {
  if (begin > size_ || length > size_ - begin) return Units{units_, 0, 0};  // never so
  switch (width_) {
    case 1:
      return units_of(static_cast<const std::uint8_t*>(units_), begin, length);
    case 2:
      return units_of(static_cast<const std::uint16_t*>(units_), begin, length);
    default:
      return units_of(static_cast<const std::uint32_t*>(units_), begin, length);
  }
}

template <class Char>
std::string_view UnitText::bytes_of(const Char* u, std::uint32_t begin, std::uint32_t length,
                                    bool ascii) const {
  const Place p = locate(u, begin);
  char* const out = room(length);
  char* o = out;
  char* const end = out + length;
  std::size_t unit = p.unit;
  if (ascii) {
    const std::size_t n = std::min<std::size_t>(length, count_ - unit);
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<char>(u[unit + i]);
    o += n;
    unit += n;
  } else {
    // The most bytes one unit can take: enough room for `k` units is then sure.
    constexpr std::size_t widest = sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4;
    while (o < end && unit < count_) {
      const auto left = static_cast<std::size_t>(end - o);
      if (std::size_t k = std::min(left / widest, count_ - unit); k >= 16) {
        char* next = encode_utf8(u + unit, k, o);
        if (next == nullptr) break;  // a surrogate: none in a text that was encoded
        o = next;
        unit += k;
        continue;
      }
      if (detail::utf8_length(u[unit]) > left) break;  // not at a character's end: never so
      char* next = encode_utf8(u + unit, 1, o);
      if (next == nullptr) break;
      o = next;
      ++unit;
    }
  }
  reached(Place{begin + static_cast<std::uint64_t>(o - out), unit});
  return std::string_view(out, static_cast<std::size_t>(o - out));
}

inline std::string_view UnitText::bytes(std::uint32_t begin, std::uint32_t length,
                                        bool ascii) const {
  if (begin > size_ || length > size_ - begin) return std::string_view("", 0);  // never so
  switch (width_) {
    case 1:
      return bytes_of(static_cast<const std::uint8_t*>(units_), begin, length, ascii);
    case 2:
      return bytes_of(static_cast<const std::uint16_t*>(units_), begin, length, ascii);
    default:
      return bytes_of(static_cast<const std::uint32_t*>(units_), begin, length, ascii);
  }
}

inline std::string UnitText::utf8() const {
  std::string out(count_ * utf8_room_per_unit(width_), '\0');
  char* end = encode_utf8_units(units_, width_, count_, out.data());
  out.resize(end == nullptr ? 0 : static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace toml
