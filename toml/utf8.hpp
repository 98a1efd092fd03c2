// Strict UTF-8 validation of outside bytes: the reader takes its text as valid UTF-8, so bytes
// from a file are checked once before it sees them. Accepts exactly what a strict decoder
// accepts: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no
// sequence cut short. No Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toml/text.hpp"  // the wide and word loads

namespace toml {

namespace detail {

// The multi-byte sequence at s[at] (its lead byte is not ASCII): its length, or 0 when it is not
// a valid sequence.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t at, std::size_t n) {
  const unsigned char lead = s[at];
  auto tail = [&](std::size_t i) { return at + i < n && (s[at + i] & 0xC0u) == 0x80u; };
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (at + 1 >= n) return 0;
    const unsigned char b1 = s[at + 1];
    // E0 needs A0.. (no overlong form); ED stops at 9F (no surrogate).
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (at + 1 >= n) return 0;
    const unsigned char b1 = s[at + 1];
    // F0 needs 90.. (no overlong form); F4 stops at 8F (nothing above U+10FFFF).
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;  // a continuation byte without a lead, C0, C1 or F5..FF
}

}  // namespace detail

// Whether `text` is valid UTF-8. ASCII runs, most of any document, go sixteen (or eight) bytes at
// a time.
inline bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = 0;
  while (at < n) {
#if KARVO_SSE2
    while (at + 16 <= n && high_bytes(load16(text.data() + at)) == 0) at += 16;
#endif
    while (at + 8 <= n && (load8(text.data() + at) & HIGH) == 0) at += 8;
    while (at < n && s[at] < 0x80) ++at;
    if (at == n) break;
    // Non-ASCII text usually comes in runs: take them here, back to the word steps after.
    do {
      const std::size_t len = detail::utf8_sequence(s, at, n);
      if (len == 0) return false;
      at += len;
    } while (at < n && s[at] >= 0x80);
  }
  return true;
}

}  // namespace toml
