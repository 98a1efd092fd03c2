// The reader's key index against keys crafted to collide in its hash: with the key fixed (as an
// attacker who knew it would have it), keys whose hashes share their low bits are found by brute
// force, and each shape of document that fills a table through the index must still read right,
// with the index turned ordered, while random keys keep it hashed.
#define KARVO_FIXED_HASH_KEY
#include "tests/cpp/reader_check.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// `count` keys "k<number>" whose hashes agree in their low `bits` bits.
std::vector<std::string> colliding(std::size_t count, unsigned bits) {
  std::vector<std::string> keys;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::uint64_t i = 0; keys.size() < count; ++i) {
    std::string k = "k" + std::to_string(i);
    if ((toml::keyed_hash(k, toml::hash_key()) & mask) == 0) keys.push_back(k);
  }
  return keys;
}

std::vector<std::string> plain(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

using Shape = std::function<std::string(const std::vector<std::string>&)>;

std::string join(const std::vector<std::string>& keys, const char* before, const char* after) {
  std::string out;
  for (const auto& k : keys) out += before + k + after;
  return out;
}

// The table held by the first entry of `table` with `key`, or NO_INDEX.
std::uint32_t held(const toml::Document& d, std::uint32_t table, std::string_view key) {
  for (std::uint32_t e = d.table(table).first_entry; e != toml::NO_INDEX; e = d.entry(e).next)
    if (d.key(d.entry(e)) == key) return d.entry(e).payload[0];
  return toml::NO_INDEX;
}

// The one table that receives every key.
std::uint32_t big_table(const toml::Document& d, const std::string& shape) {
  if (shape == "dotted") return held(d, toml::Document::ROOT, "a");
  if (shape == "sub-headers") return held(d, toml::Document::ROOT, "t");
  if (shape == "inline") return held(d, held(d, toml::Document::ROOT, "x"), "a");
  return toml::Document::ROOT;
}

}  // namespace

int main() {
  // The hash's tail loads against a byte-by-byte reading of the same words: every length reads
  // each byte, so keys that differ in any one byte differ in their hash.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string s(n, 'a');
    const std::uint64_t base = toml::keyed_hash(s, toml::hash_key());
    for (std::size_t i = 0; i < n; ++i) {
      std::string t = s;
      t[i] = 'b';
      expect(toml::keyed_hash(t, toml::hash_key()) != base,
             "byte " + std::to_string(i) + " of " + std::to_string(n) + " changes the hash");
    }
  }

  // The key compare's overlapping loads against memcmp: texts that differ in any one byte, at
  // every length around the load sizes, and in texts placed off their alignment.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::string a(shift, 'x'), b(shift + 3, 'y');
      for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('A' + i), b += a.back();
      const char* pa = a.data() + shift;
      const char* pb = b.data() + shift + 3;
      expect(toml::same_bytes(pa, pb, n), "same " + std::to_string(n) + " bytes");
      for (std::size_t i = 0; i < n; ++i) {
        for (const int flip : {0x01, 0x80}) {
          std::string c = b;
          c[shift + 3 + i] = static_cast<char>(static_cast<unsigned char>(c[shift + 3 + i]) ^ flip);
          expect(!toml::same_bytes(pa, c.data() + shift + 3, n),
                 "byte " + std::to_string(i) + " of " + std::to_string(n) + " differs");
        }
      }
    }
  }
  expect(!toml::same_text("ab", "abc") && toml::same_text("", ""), "lengths told apart");

  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"dotted", [](const auto& keys) { return join(keys, "a.", ".x = 1\n"); }},
      {"headers", [](const auto& keys) { return join(keys, "[", "]\n"); }},
      {"arrays of tables", [](const auto& keys) { return join(keys, "[[", "]]\n"); }},
      {"sub-headers", [](const auto& keys) { return join(keys, "[t.", "]\n"); }},
      {"inline",
       [](const auto& keys) {
         std::string s = "x = {";
         for (std::size_t i = 0; i < keys.size(); ++i)
           s += (i ? ", a." : "a.") + keys[i] + ".y = 1";
         return s + "}\n";
       }},
  };
  // 4000 keys fill a table of 16384 slots: all of them in the same few.
  const auto crafted = colliding(4000, 14);
  const auto random = plain(4000);
  for (const auto& [name, shape] : shapes) {
    for (const auto* keys : {&crafted, &random}) {
      const bool attack = keys == &crafted;
      const std::string what = name + (attack ? ", crafted keys" : ", plain keys");
      const std::string text = shape(*keys);
      toml::Document d;
      auto err = d.read(text);
      expect(!err, what + " reads");
      if (err) continue;
      expect((d.ordered_indexes() != 0) == attack, what + ": ordered index only when attacked");
      const toml::TableInfo& t = d.table(big_table(d, name));
      expect(t.count == keys->size(), what + ": every key");
      std::size_t i = 0;
      for (std::uint32_t e = t.first_entry; e != toml::NO_INDEX && i < keys->size();
           e = d.entry(e).next, ++i)
        expect(d.key(d.entry(e)) == (*keys)[i], what + ": keys in order");
      // Lookups after the turn: a repeated header, and a dotted key over a value.
      if (name == "headers") {
        toml::Document again;
        const std::string& k = (*keys)[1234];
        // The document reads views into its text, which must outlive it.
        const std::string more = text + "[" + k + "]\n[" + (*keys)[77] + ".x]\n";
        expect(!again.read(more), what + ": reads again");
        expect(again.table(held(again, toml::Document::ROOT, k)).error != toml::NO_INDEX,
               what + ": a repeated header is found");
        const std::uint32_t t77 = held(again, toml::Document::ROOT, (*keys)[77]);
        expect(again.table(t77).count == 1 && again.ordered_indexes() == d.ordered_indexes(),
               what + ": a sub-table goes under its key");
      }
      if (name == "dotted") {
        toml::Document again;
        const std::string more = text + "a." + (*keys)[3999] + ".x.z = 2\n";
        auto bad = again.read(more);
        expect(bad && bad->kind == toml::ErrorKind::DottedKeyExtendsNonTable,
               what + ": extending a value is refused");
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
