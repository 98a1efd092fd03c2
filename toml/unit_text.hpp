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
  // `units` (`count` code units of `width` bytes, alive and unchanged while this is used) encode
  // to exactly `utf8`, which is read here once to index where its characters start.
  UnitText(const void* units, unsigned width, std::size_t count, std::string_view utf8);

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
  static constexpr unsigned BLOCK_SHIFT = 8;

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
  // By 256-byte block of the UTF-8 form: the index of the first character that starts in it or
  // after it, and how many bytes past the block's start that character starts (0 to 3).
  std::vector<std::uint32_t> block_unit_;
  std::vector<std::uint8_t> block_lag_;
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

// The UTF-8 length of the eight units at `u`, without a branch (the compiler makes it a few
// vector operations).
template <class Char>
inline unsigned utf8_length8(const Char* u) {
  unsigned n = 0;
  for (int i = 0; i < 8; ++i) n += utf8_length(u[i]);
  return n;
}

}  // namespace detail

inline UnitText::UnitText(const void* units, unsigned width, std::size_t count,
                          std::string_view utf8)
    : units_(units), width_(width), count_(count), size_(utf8.size()) {
  const std::size_t blocks = (utf8.size() >> BLOCK_SHIFT) + 1;
  block_unit_.resize(blocks);
  block_lag_.resize(blocks);
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  std::uint64_t continuations = 0;  // before the block
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::size_t at = j << BLOCK_SHIFT;
    block_unit_[j] = static_cast<std::uint32_t>(at - continuations);
    std::uint8_t lag = 0;
    while (at + lag < utf8.size() && (s[at + lag] & 0xC0u) == 0x80u) ++lag;
    block_lag_[j] = lag;
    const std::size_t end = std::min(at + (std::size_t{1} << BLOCK_SHIFT), utf8.size());
    std::size_t i = at;
#if KARVO_SSE2
    // Bytes 0x80..0xBF are the ones below -64 as signed bytes; each marks a 1, and the sums of
    // absolute differences add them up (no popcount instruction in the base x86-64 set).
    const __m128i bound = _mm_set1_epi8(-64);
    const __m128i one = _mm_set1_epi8(1);
    __m128i sums = _mm_setzero_si128();
    for (; i + 16 <= end; i += 16) {
      const __m128i marks = _mm_and_si128(_mm_cmplt_epi8(load16(utf8.data() + i), bound), one);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(marks, _mm_setzero_si128()));
    }
    continuations += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; i < end; ++i) continuations += (s[i] & 0xC0u) == 0x80u;
  }
}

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
  // Start from the nearest known place at or before `begin`: its block's first character, or
  // one of the two last ends when they are nearer.
  const std::size_t j = begin >> BLOCK_SHIFT;
  Place p{(std::uint64_t{j} << BLOCK_SHIFT) + block_lag_[j], block_unit_[j]};
  if (furthest_.byte <= begin && furthest_.byte > p.byte) p = furthest_;
  if (before_furthest_.byte <= begin && before_furthest_.byte > p.byte) p = before_furthest_;
  // Eight characters a step while their UTF-8 surely ends before `begin` (eight of the widest
  // fit), then one at a time.
  constexpr unsigned widest = sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4;
  while (begin - p.byte >= 8 * widest && count_ - p.unit >= 8) {
    p.byte += detail::utf8_length8(u + p.unit);
    p.unit += 8;
  }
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
  // Eight characters a step while their UTF-8 surely fits what is left (eight of the widest).
  constexpr unsigned widest = sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4;
  while (end - byte >= 8 * widest && count_ - unit >= 8) {
    for (std::size_t i = 0; i < 8; ++i) ored |= u[unit + i];
    byte += detail::utf8_length8(u + unit);
    unit += 8;
  }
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
