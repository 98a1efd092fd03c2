// The reader's document structure: keys, tables, headers, arrays and inline tables, and the
// key index of large tables. The scalars are read by the Scanner (toml/scalars.hpp).
#include "toml/reader.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

#if defined(__linux__)
#include <sys/random.h>  // getrandom
#endif

#include "toml/scalars.hpp"
#include "toml/stack.hpp"

namespace toml {

namespace {

constexpr const char* DEPTH_MESSAGE = "nesting is deeper than the limit of 1000 levels";

}  // namespace

// MARK: - Rendering

Location locate(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  // One pass to the offset: lines by their line feeds, characters by their lead bytes.
  std::size_t line = 0, line_start = 0, chars = 0, line_start_chars = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    chars += (c & 0xC0) != 0x80;
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      line_start_chars = chars;
    }
  }
  return {offset, line + 1, offset - line_start + 1, chars, chars - line_start_chars + 1};
}

std::string ReadError::render(const std::optional<Location>& at) const {
  std::string out = message;
  if (!keys_inner_first.empty()) {
    out += " for key `";
    for (std::size_t i = keys_inner_first.size(); i-- > 0;) {
      out += keys_inner_first[i];
      if (i != 0) out += '.';
    }
    out += '`';
  }
  if (at) out += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
  return out;
}

// MARK: - Parser

namespace {

struct Key {
  Span span;
  std::uint8_t flags;
  std::uint32_t start;  // offset of the key's first character
};

// Key paths being read: a growable array whose push stays inline, as a key line pushes one
// or a few parts; only growing goes out of line.
class KeyPath {
 public:
  void push_back(const Key& k) {
    if (size_ == keys_.size()) [[unlikely]]
      grow();
    keys_[size_++] = k;
  }
  void clear() { size_ = 0; }
  void resize(std::size_t n) { size_ = n; }  // only ever shrinks
  std::size_t size() const { return size_; }
  const Key& operator[](std::size_t i) const { return keys_[i]; }
  const Key& back() const { return keys_[size_ - 1]; }

 private:
  [[gnu::noinline]] void grow() { keys_.resize(keys_.empty() ? 16 : keys_.size() * 2); }
  std::vector<Key> keys_;
  std::size_t size_ = 0;
};

// Index of one large table's entries: key -> the chain of entries with that key. Kept per
// table, so that the slots of the table being filled stay in cache.
//
// Open addressing on a keyed hash is fast for any document made without the key. Should probe
// runs still grow (keys that collide, met by chance or made by someone who knows the key), the
// probing over all operations of the table is bounded: past a few slots per operation the table
// turns to an ordered set of its keys, whose every operation costs a logarithmic number of key
// comparisons whatever the keys are.
class KeyIndex {
 public:
  // Eight bytes, so that probing and growing touch little memory: the rare keys with more
  // than one entry keep the rest of their chain apart (Parser::chains_).
  struct Slot {
    std::uint32_t hash;
    std::uint32_t head = NO_INDEX;  // the key's first entry; NO_INDEX marks an empty slot
  };

  explicit KeyIndex(const Document& doc) : ordered_(ByKey{&doc}) {}

  // The first entry with `key`, or NO_INDEX.
  template <class KeyOf>
  std::uint32_t find(std::string_view key, std::uint32_t h, KeyOf key_of) {
    if (is_ordered_) return find_ordered(key);
    if (slots_.empty()) return NO_INDEX;
    ++operations_;
    const Slot* s = probe(key, h, key_of);
    if (s == nullptr) return find_ordered(key);
    return s->head;
  }

  // Makes `e` the first entry of `key` unless the key has one already: returns that one, or
  // NO_INDEX when `e` was added.
  template <class KeyOf>
  std::uint32_t insert(std::string_view key, std::uint32_t h, std::uint32_t e, KeyOf key_of) {
    if (!is_ordered_) {
      if (!reserve_one()) return insert_ordered(e);
      ++operations_;
      Slot* s = probe(key, h, key_of);
      if (s == nullptr) return insert_ordered(e);
      if (s->head != NO_INDEX) return s->head;
      s->hash = h;
      s->head = e;
      ++used_;
      return NO_INDEX;
    }
    return insert_ordered(e);
  }

  [[nodiscard]] bool is_ordered() const { return is_ordered_; }

 private:
  // Slots examined past the first that all operations together may cost, as a multiple of the
  // operations, plus a start. Random keys at the load kept here need about one per operation.
  static constexpr std::size_t PROBES_PER_OPERATION = 2;
  static constexpr std::size_t PROBE_ALLOWANCE = 64;

  // Orders entries by their key; compares entry numbers with texts for lookups.
  struct ByKey {
    using is_transparent = void;
    const Document* doc;
    std::string_view key(std::uint32_t e) const { return doc->key(doc->entry(e)); }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return key(a) < key(b); }
    bool operator()(std::uint32_t a, std::string_view b) const { return key(a) < b; }
    bool operator()(std::string_view a, std::uint32_t b) const { return a < key(b); }
  };

  [[nodiscard]] bool over_budget() const {
    return probes_ > PROBES_PER_OPERATION * operations_ + PROBE_ALLOWANCE;
  }

  // The slot of `key`, or the empty slot where it belongs; null when the probing went over
  // budget, and the index is ordered now.
  template <class KeyOf>
  Slot* probe(std::string_view key, std::uint32_t h, KeyOf key_of) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.head == NO_INDEX || (s.hash == h && same_text(key_of(s.head), key))) return &s;
      if (++probes_ > PROBES_PER_OPERATION * operations_ + PROBE_ALLOWANCE) [[unlikely]] {
        to_ordered();
        return nullptr;
      }
    }
  }

  // Makes room for one more key; slots found before are no longer valid. False when the index
  // turned ordered instead.
  [[nodiscard]] bool reserve_one() {
    if ((used_ + 1) * 2 <= slots_.size()) return true;
    std::vector<Slot> old = std::move(slots_);
    // Growing by four while small halves the rehashing of a table that grows to thousands.
    const std::size_t grown = old.size() < 65536 ? old.size() * 4 : old.size() * 2;
    slots_.assign(old.empty() ? 16 : grown, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.head == NO_INDEX) continue;
      ++operations_;
      std::size_t i = s.hash & mask;
      while (slots_[i].head != NO_INDEX) {
        i = (i + 1) & mask;
        ++probes_;
      }
      slots_[i] = s;
    }
    if (over_budget()) [[unlikely]] {
      to_ordered();
      return false;
    }
    return true;
  }

  void to_ordered() {
    for (const Slot& s : slots_)
      if (s.head != NO_INDEX) ordered_.insert(s.head);
    std::vector<Slot>().swap(slots_);
    is_ordered_ = true;
  }

  std::uint32_t find_ordered(std::string_view key) const {
    auto it = ordered_.find(key);
    return it == ordered_.end() ? NO_INDEX : *it;
  }
  std::uint32_t insert_ordered(std::uint32_t e) {
    auto [it, added] = ordered_.insert(e);
    return added ? NO_INDEX : *it;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t operations_ = 0;
  std::size_t probes_ = 0;
  bool is_ordered_ = false;
  std::set<std::uint32_t, ByKey> ordered_;
};

}  // namespace

// The document structure: keys, tables, headers, arrays and inline tables, and the key index;
// the scalars come from the Scanner it is made of.
class Parser : Scanner {
 public:
  Parser(std::string_view text, Document& doc, ReadOptions options, const ReadHook* hook)
      : Scanner(text, doc, options, hook), hash_key_(hash_key()) {}

  std::optional<ReadError> run() {
    d_.text_ = s_;
    d_.toml_1_1_ = toml11_;
    d_.tables_.push_back(TableInfo{});  // the root
    if (n_ >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    cur_ = Document::ROOT;
    const bool ok = document();
    for (const KeyIndex& index : indexes_) d_.ordered_indexes_ += index.is_ordered();
    if (!ok) return errors_.take();
    // Once texts were sealed, the rest goes into a block too: the open buffer's room is not
    // kept through the walk.
    if (!d_.text_blocks_.empty() && !d_.decoded_.empty() && d_.seal(0))
      std::string().swap(d_.decoded_);
    return std::nullopt;
  }

 private:
  std::uint32_t cur_ = 0;          // table that receives the current block's lines
  std::uint32_t block_start_ = 0;  // entries made from here on belong to the current block
  KeyPath keys_;                   // key paths being read, nested ones stacked after outer ones
  std::vector<Node> stack_;        // array elements being read, nested ones stacked likewise
  std::vector<KeyIndex> indexes_;
  StackBound native_stack_;
  const HashKey hash_key_;
  std::uintptr_t last_hashed_ = 0;
  std::size_t last_hashed_size_ = 0;
  std::uint32_t last_hash_ = 0;
  std::unordered_map<std::uint32_t, std::uint32_t>
      same_key_links_;  // the indexes of large tables that lookups met
  // For a key of an indexed table that has more than one entry, by its first entry: the last
  // entry, and the last one that holds a table or an array of tables.
  struct Chain {
    std::uint32_t tail;
    std::uint32_t last_tableish;
  };
  std::unordered_map<std::uint32_t, Chain> chains_;

  // MARK: Keys

  // One key component at pos_: a bare word or a single-line string.
  [[nodiscard]] bool key(Key& out) {
    out.start = static_cast<std::uint32_t>(pos_);
    if (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) {
      const std::size_t b = pos_;
      pos_ = bare_end(b + 1);
      out.span = Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(pos_ - b)};
      out.flags = TEXT_ASCII;
      return true;
    }
    if (pos_ < n_ && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      StringToken tok;
      if (!scan_string(tok)) return false;
      if (tok.multiline)
        return fail(out.start, ErrorKind::MultilineKey,
                    "multiline strings are not allowed for key");
      decoded_string(tok);
      out.span = tok.span;
      out.flags = tok.flags;
      return true;
    }
    return fail_expected(pos_, "a table key");
  }

  // A dotted key; its parts are pushed onto keys_. `depth` is that of the table receiving it.
  [[nodiscard]] bool dotted_key(std::uint32_t depth) {
    for (;;) {
      Key k;
      if (!key(k)) return false;
      keys_.push_back(k);
      if (depth + (keys_.size()) > MAX_DEPTH + 1)
        return fail(k.start, ErrorKind::TooDeep, DEPTH_MESSAGE);
      skip_ws();
      if (pos_ < n_ && s_[pos_] == '.') {
        ++pos_;
        skip_ws();
        continue;
      }
      return true;
    }
  }

  std::string_view key_text(const Key& k) const { return d_.text(k.span, k.flags); }

  // A string just scanned: a decoded one is numbered across the decoded blocks, and a full open
  // buffer is sealed (between two strings, so that no text straddles two blocks).
  void decoded_string(StringToken& tok) {
    if (!(tok.flags & TEXT_DECODED)) [[likely]]
      return;
    tok.span.begin += d_.open_base_;
    if (d_.decoded_.size() >= Document::SEAL_BYTES) [[unlikely]]
      d_.seal(n_ - pos_);
  }

  // MARK: Tree building

  std::uint32_t new_table(TableKind kind, std::uint32_t depth, std::size_t offset) {
    TableInfo t;
    t.kind = kind;
    t.depth = depth;
    t.offset = static_cast<std::uint32_t>(offset);
    d_.tables_.push_back(t);
    return static_cast<std::uint32_t>(d_.tables_.size() - 1);
  }

  static Node table_node(std::uint32_t table, std::size_t offset) {
    Node n{};
    n.offset = static_cast<std::uint32_t>(offset);
    n.kind = NodeKind::Table;
    n.table = table;
    return n;
  }

  static std::uint32_t table_field(const Entry& e) { return e.payload[0]; }

  [[nodiscard]] bool is_tableish(const Entry& e) const {
    if (e.kind == NodeKind::TableArray) return true;
    if (e.kind != NodeKind::Table) return false;
    TableKind k = d_.tables_[table_field(e)].kind;
    return k == TableKind::Header || k == TableKind::Implicit || k == TableKind::Dotted;
  }

  // Entries of the same key in an indexed table, chained: only repeated keys have links, so the
  // links live apart from the entries.
  std::uint32_t next_same(std::uint32_t e) const {
    if (same_key_links_.empty()) return NO_INDEX;
    auto it = same_key_links_.find(e);
    return it == same_key_links_.end() ? NO_INDEX : it->second;
  }

  std::string_view entry_key(std::uint32_t e) const { return d_.key(d_.entries_[e]); }

  // Walks the entries of `table` whose key is `key`, in order, until `fn` returns true.
  template <class Fn>
  void for_each_same_key(std::uint32_t table, std::string_view key, Fn fn) {
    TableInfo& t = d_.tables_[table];
    if (t.index == NO_INDEX && t.count <= 8) {
      for (std::uint32_t e = t.first_entry; e != NO_INDEX; e = d_.entries_[e].next)
        if (same_text(entry_key(e), key) && fn(e)) return;
      return;
    }
    for (std::uint32_t e = first_with_key(table, key); e != NO_INDEX; e = next_same(e))
      if (fn(e)) return;
  }

  // A key looked up and then added is hashed once: told by its place in the document, which
  // never changes (decoded keys, whose buffer may move, are hashed each time).
  std::uint32_t hash(std::string_view key) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(key.data());
    if (at == last_hashed_ && key.size() == last_hashed_size_) return last_hash_;
    const std::uint32_t h = static_cast<std::uint32_t>(keyed_hash(key, hash_key_));
    const std::uintptr_t text = reinterpret_cast<std::uintptr_t>(s_.data());
    if (at - text < n_) {
      last_hashed_ = at;
      last_hashed_size_ = key.size();
      last_hash_ = h;
    }
    return h;
  }

  // The first entry of an indexed table with `key`, or NO_INDEX.
  std::uint32_t first_with_key(std::uint32_t table, std::string_view key) {
    if (d_.tables_[table].index == NO_INDEX) build_index(table);
    auto key_of = [this](std::uint32_t e) { return entry_key(e); };
    return indexes_[d_.tables_[table].index].find(key, hash(key), key_of);
  }

  // The last entry of `table` with `key` that holds a table or an array of tables.
  std::uint32_t last_tableish(std::uint32_t table, std::string_view key) {
    TableInfo& t = d_.tables_[table];
    if (t.index != NO_INDEX || t.count > 8) {
      const std::uint32_t head = first_with_key(table, key);
      if (head == NO_INDEX) return NO_INDEX;
      if (!chains_.empty()) {
        auto it = chains_.find(head);
        if (it != chains_.end()) return it->second.last_tableish;
      }
      return is_tableish(d_.entries_[head]) ? head : NO_INDEX;
    }
    std::uint32_t found = NO_INDEX;
    for_each_same_key(table, key, [&](std::uint32_t e) {
      if (is_tableish(d_.entries_[e])) found = e;
      return false;
    });
    return found;
  }

  void index_entry(std::uint32_t table, std::uint32_t e) { index_entry(table, e, entry_key(e)); }
  // The same with the entry's key as the caller holds it.
  void index_entry(std::uint32_t table, std::uint32_t e, std::string_view key) {
    KeyIndex& index = indexes_[d_.tables_[table].index];
    auto key_of = [this](std::uint32_t i) { return entry_key(i); };
    const std::uint32_t head = index.insert(key, hash(key), e, key_of);
    if (head == NO_INDEX) return;
    auto [it, fresh] = chains_.try_emplace(head);
    Chain& chain = it->second;
    if (fresh) chain = Chain{head, is_tableish(d_.entries_[head]) ? head : NO_INDEX};
    same_key_links_[chain.tail] = e;
    chain.tail = e;
    if (is_tableish(d_.entries_[e])) chain.last_tableish = e;
  }

  void build_index(std::uint32_t table) {
    indexes_.emplace_back(d_);
    d_.tables_[table].index = static_cast<std::uint32_t>(indexes_.size() - 1);
    for (std::uint32_t e = d_.tables_[table].first_entry; e != NO_INDEX; e = d_.entries_[e].next)
      index_entry(table, e);
  }

  std::uint32_t add_entry(std::uint32_t table, const Key& k, const Node& value) {
    const std::uint32_t idx = static_cast<std::uint32_t>(d_.entries_.size());
    Entry e;
    e.key = k.span;
    e.key_flags = k.flags;
    // Where the key starts, for errors that point at it: told by the text and one flag, but
    // for keys with escapes.
    if (k.flags & TEXT_DECODED) {
      d_.decoded_key_starts_.emplace_back(idx, k.start);
      d_.count_text(k.span.begin);
    } else if (k.start != k.span.begin) {
      e.key_flags |= KEY_QUOTED;
    }
    e.offset = value.offset;
    e.kind = value.kind;
    e.flags = value.flags;
    if (value.kind == NodeKind::String && (value.flags & TEXT_DECODED))
      d_.count_text(value.span.begin);
    std::memcpy(e.payload, &value.integer, sizeof e.payload);
    d_.entries_.push_back(e);
    TableInfo& t = d_.tables_[table];
    if (t.last_entry == NO_INDEX) {
      t.first_entry = idx;
    } else {
      d_.entries_[t.last_entry].next = idx;
    }
    t.last_entry = idx;
    ++t.count;
    if (t.index != NO_INDEX) index_entry(table, idx, key_text(k));
    return idx;
  }

  // The table of a table-holding entry; for an array of tables, its last element.
  std::uint32_t table_of(std::uint32_t e) const {
    const Entry& entry = d_.entries_[e];
    if (entry.kind == NodeKind::TableArray) return d_.arrays_[table_field(entry)].last;
    return table_field(entry);
  }

  // Records an error that building meets before the next entry of `table` would be built.
  void defer(std::uint32_t table, ErrorKind kind, std::string message, std::size_t at) {
    TableInfo& t = d_.tables_[table];
    if (t.error != NO_INDEX) return;
    d_.deferred_.push_back(ReadError{kind, std::move(message), at, {}});
    t.error = static_cast<std::uint32_t>(d_.deferred_.size() - 1);
    t.error_at = t.count;
  }

  // Resolves the dotted prefix keys_[from, to) inside `table` for the current block, creating
  // dotted tables whose recorded start is `value_start`. Most keys have no prefix: that case
  // costs no call.
  [[nodiscard]] bool resolve_dotted(std::uint32_t& table, std::size_t from, std::size_t to,
                                    std::size_t value_start) {
    return from == to || resolve_prefix(table, from, to, value_start);
  }
  [[nodiscard]] bool resolve_prefix(std::uint32_t& table, std::size_t from, std::size_t to,
                                    std::size_t value_start) {
    for (std::size_t i = from; i < to; ++i) {
      const Key& k = keys_[i];
      std::string_view name = key_text(k);
      std::uint32_t found = NO_INDEX;
      for_each_same_key(table, name, [&](std::uint32_t e) {
        if (e < block_start_) return false;
        found = e;
        return true;
      });
      if (found == NO_INDEX) {
        std::uint32_t t = new_table(TableKind::Dotted, d_.tables_[table].depth + 1, value_start);
        add_entry(table, k, table_node(t, value_start));
        table = t;
        continue;
      }
      const Entry& n = d_.entries_[found];
      if (n.kind == NodeKind::Table && d_.tables_[table_field(n)].kind == TableKind::Dotted) {
        table = table_field(n);
        continue;
      }
      return fail(n.offset, ErrorKind::DottedKeyExtendsNonTable,
                  "dotted key attempted to extend non-table type");
    }
    return true;
  }

  // MARK: Document structure

  [[nodiscard]] bool document() {
    for (;;) {
      for (;;) {
        if (!poll()) return false;
        skip_ws();
        if (pos_ >= n_) return true;
        char c = s_[pos_];
        if (c == '#') {
          skip_comment();
          continue;
        }
        if (!eat_newline()) break;
      }
      if (s_[pos_] == '[') {
        if (!header()) return false;
      } else if (!key_value()) {
        return false;
      }
    }
  }

  [[nodiscard]] bool key_value() {
    const std::uint32_t table = cur_;
    const std::uint32_t depth = d_.tables_[table].depth;
    keys_.clear();
    if (!dotted_key(depth)) return false;
    if (pos_ >= n_ || s_[pos_] != '=') return fail_expected(pos_, "an equals");
    ++pos_;
    skip_ws();
    const std::size_t value_start = pos_;
    Node value;
    if (!parse_value(value, depth + static_cast<std::uint32_t>(keys_.size()))) return false;
    if (!line_end()) return false;
    std::uint32_t target = table;
    if (!resolve_dotted(target, 0, keys_.size() - 1, value_start)) return false;
    add_entry(target, keys_.back(), value);
    return true;
  }

  [[nodiscard]] bool header() {
    const std::size_t at = pos_;
    ++pos_;
    const bool array = pos_ < n_ && s_[pos_] == '[';
    if (array) ++pos_;
    keys_.clear();
    for (;;) {
      skip_ws();
      Key k;
      if (!key(k)) return false;
      keys_.push_back(k);
      skip_ws();
      if (pos_ < n_ && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      if (pos_ >= n_ || s_[pos_] != ']') return fail_expected(pos_, "a right bracket");
      ++pos_;
      if (array) {
        if (pos_ >= n_ || s_[pos_] != ']') return fail_expected(pos_, "a right bracket");
        ++pos_;
      }
      break;
    }
    if (!line_end()) return false;
    d_.last_header_ = at;
    block_start_ = static_cast<std::uint32_t>(d_.entries_.size());
    return open_header(array, at);
  }

  std::string header_path() const {
    std::string path;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (i) path += '.';
      path += key_text(keys_[i]);
    }
    return path;
  }

  [[nodiscard]] bool check_depth(std::uint32_t depth, const Key& k) {
    if (depth > MAX_DEPTH) return fail(k.start, ErrorKind::TooDeep, DEPTH_MESSAGE);
    return true;
  }

  // Finds or makes the table that a header names, and makes it receive the lines that follow.
  [[nodiscard]] bool open_header(bool array, std::size_t at) {
    std::uint32_t t = Document::ROOT;
    for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
      const Key& k = keys_[i];
      std::uint32_t e = last_tableish(t, key_text(k));
      if (e == NO_INDEX) {
        std::uint32_t depth = d_.tables_[t].depth + 1;
        if (!check_depth(depth, k)) return false;
        std::uint32_t nt = new_table(TableKind::Implicit, depth, at);
        add_entry(t, k, table_node(nt, at));
        t = nt;
      } else {
        t = table_of(e);
      }
    }
    const Key& last = keys_.back();
    std::uint32_t e = last_tableish(t, key_text(last));
    const std::uint32_t depth = d_.tables_[t].depth + 1;
    if (!check_depth(depth + (array ? 1 : 0), last)) return false;
    if (e != NO_INDEX) {
      const Entry& n = d_.entries_[e];
      const std::uint32_t held = table_field(n);
      if (n.kind == NodeKind::TableArray) {
        if (array) {
          cur_ = new_element(held, depth + 1, at);
          return true;
        }
        defer(d_.arrays_[held].last, ErrorKind::TableRedefined,
              "redefinition of table `" + header_path() + "`", at);
        cur_ = new_table(TableKind::Detached, depth, at);
        return true;
      }
      TableInfo& existing = d_.tables_[held];
      if (existing.kind == TableKind::Implicit) {
        if (array) {
          defer(held, ErrorKind::TableRedefinedAsArray, "table redefined as array", at);
          cur_ = new_table(TableKind::Detached, depth, at);
          return true;
        }
        existing.kind = TableKind::Header;
        cur_ = held;
        return true;
      }
      if (existing.kind == TableKind::Header) {
        defer(held, ErrorKind::TableRedefined, "redefinition of table `" + header_path() + "`", at);
        cur_ = new_table(TableKind::Detached, depth, at);
        return true;
      }
      // A table made by dotted keys cannot be reopened by a header: the repeated key is found
      // while building.
    }
    if (array) {
      d_.arrays_.push_back(ArrayOfTables{});
      std::uint32_t a = static_cast<std::uint32_t>(d_.arrays_.size() - 1);
      Node n{};
      n.offset = static_cast<std::uint32_t>(at);
      n.kind = NodeKind::TableArray;
      n.table = a;
      add_entry(t, last, n);
      cur_ = new_element(a, depth + 1, at);
      return true;
    }
    std::uint32_t nt = new_table(TableKind::Header, depth, at);
    add_entry(t, last, table_node(nt, at));
    cur_ = nt;
    return true;
  }

  std::uint32_t new_element(std::uint32_t array, std::uint32_t depth, std::size_t at) {
    std::uint32_t t = new_table(TableKind::Element, depth, at);
    ArrayOfTables& a = d_.arrays_[array];
    if (a.last == NO_INDEX) {
      a.first = t;
    } else {
      d_.tables_[a.last].next_element = t;
    }
    a.last = t;
    ++a.count;
    return t;
  }

  // MARK: Values

  // Whether an array or an inline table may start at pos_ at a depth of STACK_LOOK_DEPTH or more
  // (the depth limit lies beyond): one comparison on the common path, the rest out of line.
  [[gnu::noinline]] bool deep_container(std::uint32_t depth) {
    static_assert(MAX_DEPTH >= STACK_LOOK_DEPTH);
    if (depth > MAX_DEPTH) return fail(pos_, ErrorKind::TooDeep, DEPTH_MESSAGE);
    if (native_stack_.spent()) return fail(pos_, ErrorKind::TooDeep, STACK_SPENT_MESSAGE);
    return true;
  }

  // Reads one value at pos_; `depth` is the nesting level the value would have as a container.
  [[nodiscard]] bool parse_value(Node& out, std::uint32_t depth) {
    if (pos_ >= n_) return fail(n_, ErrorKind::UnexpectedEof, "unexpected eof encountered");
    out = Node{};
    out.offset = static_cast<std::uint32_t>(pos_);
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    switch (c) {
      case '"':
      case '\'': {
        StringToken tok;
        if (!scan_string(tok)) return false;
        decoded_string(tok);
        out.kind = NodeKind::String;
        out.span = tok.span;
        out.flags = tok.flags;
        return true;
      }
      case '[':
        if (depth >= STACK_LOOK_DEPTH && !deep_container(depth)) [[unlikely]]
          return false;
        return parse_array(out, depth);
      case '{':
        if (depth >= STACK_LOOK_DEPTH && !deep_container(depth)) [[unlikely]]
          return false;
        return parse_inline_table(out, depth);
      case '+': {
        ++pos_;
        if (pos_ >= n_ || !is_bare(static_cast<unsigned char>(s_[pos_])))
          return fail(pos_, ErrorKind::InvalidNumber, "invalid number");
        const std::size_t b = pos_;
        pos_ = bare_end(b + 1);
        return number(out, b, pos_);
      }
      default:
        break;
    }
    if (!is_bare(c)) return fail_expected(pos_, "a value");
    std::size_t b = pos_;
    if (is_digit(c) && quick_datetime(out, b)) return true;
    if ((is_digit(c) || c == '-') && quick_number(out, b)) return true;
    pos_ = bare_end(pos_);
    std::string_view word = s_.substr(b, pos_ - b);
    if (word == "true" || word == "false") {
      out.kind = NodeKind::Boolean;
      out.boolean = word[0] == 't';
      return true;
    }
    if (is_digit(c) || c == '-' || word == "inf" || word == "nan") return number_or_date(out, b);
    return fail(b, ErrorKind::InvalidValue,
                "invalid TOML value, did you mean to use a quoted string?");
  }

  [[nodiscard]] bool skip_array_gaps() {
    for (;;) {
      if (!poll()) return false;
      skip_ws();
      if (eat_newline()) continue;
      if (pos_ < n_ && s_[pos_] == '#') {
        skip_comment();
        eat_newline();
        continue;
      }
      return true;
    }
  }

  [[nodiscard]] bool parse_array(Node& out, std::uint32_t depth) {
    ++pos_;  // '['
    const std::size_t mark = stack_.size();
    for (;;) {
      if (!skip_array_gaps()) return false;
      if (pos_ < n_ && s_[pos_] == ']') {
        ++pos_;
        break;
      }
      Node v;
      if (!parse_value(v, depth + 1)) return false;
      stack_.push_back(v);
      // Most values end at their comma: the gaps are skipped (and the hook asked) after it.
      if (pos_ < n_ && s_[pos_] == ',') [[likely]] {
        ++pos_;
        continue;
      }
      if (!skip_array_gaps()) return false;
      if (pos_ < n_ && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < n_ && s_[pos_] == ']') {
        ++pos_;
        break;
      }
      return fail_expected(pos_, "a right bracket");
    }
    const std::size_t count = stack_.size() - mark;
    out.kind = NodeKind::Array;
    out.span = Span{static_cast<std::uint32_t>(d_.element_bits_.size()),
                    static_cast<std::uint32_t>(count)};
    for (std::size_t i = mark; i < stack_.size(); ++i) {
      if (stack_[i].kind == NodeKind::String && (stack_[i].flags & TEXT_DECODED))
        d_.count_text(stack_[i].span.begin);
      d_.element_bits_.push_back(stack_[i].integer);
      d_.element_tags_.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(stack_[i].kind) |
                                                           (unsigned{stack_[i].flags} << 4)));
    }
    stack_.resize(mark);
    return true;
  }

  [[nodiscard]] bool parse_inline_table(Node& out, std::uint32_t depth) {
    const std::size_t open = pos_;
    ++pos_;  // '{'
    const std::uint32_t saved_start = block_start_;
    block_start_ = static_cast<std::uint32_t>(d_.entries_.size());
    const std::uint32_t table = new_table(TableKind::Inline, depth, open);
    out.kind = NodeKind::Table;
    out.table = table;
    if (!skip_inline_gaps()) return false;
    if (pos_ < n_ && s_[pos_] == '}') {
      ++pos_;
      block_start_ = saved_start;
      return true;
    }
    const std::size_t mark = keys_.size();
    for (;;) {
      if (!poll()) return false;
      if (!dotted_key_at(mark, depth)) return false;
      if (pos_ >= n_ || s_[pos_] != '=') return fail_expected(pos_, "an equals");
      ++pos_;
      skip_ws();
      const std::size_t value_start = pos_;
      Node value;
      const std::uint32_t parts = static_cast<std::uint32_t>(keys_.size() - mark);
      if (!parse_value(value, depth + parts)) return false;
      std::uint32_t target = table;
      if (!resolve_dotted(target, mark, keys_.size() - 1, value_start)) return false;
      add_entry(target, keys_.back(), value);
      keys_.resize(mark);
      if (!skip_inline_gaps()) return false;
      if (pos_ < n_ && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (pos_ >= n_ || s_[pos_] != ',') return fail_expected(pos_, "a comma");
      ++pos_;
      if (!skip_inline_gaps()) return false;
      // TOML 1.1 allows a trailing comma.
      if (pos_ < n_ && s_[pos_] == '}' && toml11_) {
        ++pos_;
        break;
      }
    }
    block_start_ = saved_start;
    return true;
  }

  // Blanks between the parts of an inline table; TOML 1.1 also lets newlines and comments stand
  // there (as in an array), but not inside an entry.
  // False when the hook stopped the read there.
  [[nodiscard]] bool skip_inline_gaps() {
    skip_ws();
    // One compare settles the usual case: ',', '}' and key characters all lie above '#'.
    if (pos_ < n_ && static_cast<unsigned char>(s_[pos_]) <= '#' && toml11_)
      return skip_array_gaps();
    return true;
  }

  // A dotted key inside an inline table; its parts are pushed after keys_[mark].
  [[nodiscard]] bool dotted_key_at(std::size_t mark, std::uint32_t depth) {
    for (;;) {
      Key k;
      if (!key(k)) return false;
      keys_.push_back(k);
      if (depth + (keys_.size() - mark) > MAX_DEPTH + 1)
        return fail(k.start, ErrorKind::TooDeep, DEPTH_MESSAGE);
      skip_ws();
      if (pos_ < n_ && s_[pos_] == '.') {
        ++pos_;
        skip_ws();
        continue;
      }
      return true;
    }
  }
};

bool Document::seal(std::size_t remaining) {
  const std::size_t size = decoded_.size();
  const std::size_t bytes = (size + TEXT_PAGE - 1) & ~(TEXT_PAGE - 1);
  // Every span's end must stay below 2^32, the texts still to come included.
  if (std::size_t{open_base_} + bytes + remaining >= NO_INDEX) return false;
  // Room first, so that a failure leaves no block unowned; growing as push_back would.
  auto room = [](auto& v, std::size_t more) {
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  };
  room(text_blocks_, 1);
  room(text_pages_, bytes / TEXT_PAGE);
  room(page_block_, bytes / TEXT_PAGE);
  char* data = static_cast<char*>(blocks_->allocate(size));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, decoded_.data(), size);
  const std::uint32_t block = static_cast<std::uint32_t>(text_blocks_.size());
  text_blocks_.push_back(TextBlock{data, open_live_});
  const std::uintptr_t biased = reinterpret_cast<std::uintptr_t>(data) - open_base_;
  for (std::size_t page = 0; page < bytes / TEXT_PAGE; ++page) {
    text_pages_.push_back(biased);
    page_block_.push_back(block);
  }
  open_base_ += static_cast<std::uint32_t>(bytes);
  open_live_ = 0;
  // The buffer's room is used again, but for the rare string that made it much larger.
  if (decoded_.capacity() > 65536)
    std::string().swap(decoded_);
  else
    decoded_.clear();
  return true;
}

std::string_view Document::late_text(Span span, std::uint8_t flags) const {
  if (span.begin < released_) return units_->bytes(span.begin, span.length, flags & TEXT_ASCII);
  // The mark stays at or below this span, whose view is given out.
  released_ = span.begin - release_->lag;
  release_at_ = span.begin + release_->lag;
  release_->release_below(release_->context, released_);
  return std::string_view(text_.data() + span.begin, span.length);
}

void Document::decoded_done(std::uint32_t begin) {
  TextBlock& b = text_blocks_[page_block_[begin >> TEXT_PAGE_SHIFT]];
  if (--b.live == 0) {
    blocks_->release(b.data);
    b.data = nullptr;
  }
}

Document::~Document() {
  for (const TextBlock& b : text_blocks_)
    if (b.data != nullptr) blocks_->release(b.data);
}

std::size_t Document::key_start(const Entry& e, std::uint32_t i) const {
  if (!(e.key_flags & TEXT_DECODED)) return e.key.begin - ((e.key_flags & KEY_QUOTED) ? 1 : 0);
  auto it = std::lower_bound(decoded_key_starts_.begin(), decoded_key_starts_.end(),
                             std::pair<std::uint32_t, std::uint32_t>{i, 0});
  return it->second;
}

const HashKey& hash_key() {
  static const HashKey key = [] {
#ifdef KARVO_FIXED_HASH_KEY
    return HashKey{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
#else
    HashKey k;
#if defined(__linux__)
    std::uint64_t words[2];
    if (getrandom(words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
      k = HashKey{words[0], words[1]};
    } else
#endif
    {
      // Elsewhere the library's device reads the system's source (arc4random on macOS and the
      // BSDs, rand_s on Windows).
      std::random_device source;
      auto word = [&] { return (std::uint64_t{source()} << 32) ^ source(); };
      k.k0 = word();
      k.k1 = word();
    }
    return k;
#endif
  }();
  return key;
}

std::optional<ReadError> Document::read(std::string_view text, ReadOptions options,
                                        const ReadHook* hook) {
  if (text.size() >= NO_INDEX) {
    return ReadError{ErrorKind::TooLarge,
                     "document is too large: at most 4 GiB of text can be read",
                     std::nullopt,
                     {}};
  }
  blocks_ = options.blocks;
  entries_.use(*blocks_);
  element_bits_.use(*blocks_);
  element_tags_.use(*blocks_);
  tables_.use(*blocks_);
  arrays_.use(*blocks_);
  Parser p(text, *this, options, hook);
  return p.run();
}

}  // namespace toml
