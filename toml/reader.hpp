// The TOML reader: reads a whole document into a compact tree before any Python object exists;
// the building walk (toml/walk.hpp) then goes through it table by table. No Python here.
//
// Reading phase: every syntax error, and a dotted key that extends a non-table, stops the read
// with its position. Conflicts that only show while building (a table header written twice, a
// table redefined as an array) are recorded on the table where the walk meets them, at the
// entry index where they arise, so that the walk reports the first error in building order.
// Repeated keys are kept as separate entries: the walk's visitor detects them exactly when it
// adds them to its table.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toml/error.hpp"
#include "toml/text.hpp"
#include "toml/unit_text.hpp"

namespace toml {

// An index that names nothing: no entry, no table, no error.
inline constexpr std::uint32_t NO_INDEX = 0xFFFFFFFFu;
// Deepest nesting of arrays and tables accepted; deeper documents are refused, not overflowed.
inline constexpr std::uint32_t MAX_DEPTH = 1000;
// The key that marks a one-entry table standing for a date-time.
inline constexpr std::string_view DATETIME_MARKER = "$__toml_private_datetime";

enum class NodeKind : std::uint8_t {
  Integer,
  Float,
  Boolean,
  String,
  DateTime,
  Array,       // span: its elements (Document::element)
  Table,       // table: index of its TableInfo
  TableArray,  // table: index of its ArrayOfTables
  FloatText,   // index: its literal's text in Document::float_texts
};

enum NodeFlags : std::uint8_t {
  TEXT_ASCII = 1,    // the text is pure ASCII
  TEXT_DECODED = 2,  // the text lives in the decoded buffer, not in the document
  KEY_QUOTED = 4,    // of a key in the document: written between quotes, it starts at the quote
};

struct Span {
  std::uint32_t begin;
  std::uint32_t length;
};

// 16 bytes per value.
struct Node {
  std::uint32_t offset;  // where the value starts in the document
  NodeKind kind;
  std::uint8_t flags;
  std::uint16_t reserved;
  union {
    std::int64_t integer;
    double real;
    bool boolean;
    Span span;
    std::uint32_t table;
    std::uint32_t index;
  };
};
static_assert(sizeof(Node) == 16);

enum class TableKind : std::uint8_t {
  Root,
  Header,    // opened by a [header]
  Implicit,  // a parent that only longer headers made
  Dotted,    // made by dotted keys of one block
  Inline,
  Element,   // an element of an array of tables
  Detached,  // lines under a conflicting header: read, never built
};

struct TableInfo {
  std::uint32_t first_entry = NO_INDEX;
  std::uint32_t last_entry = NO_INDEX;
  std::uint32_t count = 0;
  std::uint32_t depth = 0;
  std::uint32_t error = NO_INDEX;  // deferred error, met before entry `error_at` is built
  std::uint32_t error_at = 0;
  std::uint32_t next_element = NO_INDEX;  // next element of the same array of tables
  std::uint32_t offset = 0;
  std::uint32_t index = NO_INDEX;  // the reader's key index, for large tables
  TableKind kind = TableKind::Root;
};

struct ArrayOfTables {
  std::uint32_t first = NO_INDEX;
  std::uint32_t last = NO_INDEX;
  std::uint32_t count = 0;
};

// One key and its value. The value is stored in place: a table holds most values this way, and
// only array elements live apart.
struct Entry {
  Span key;
  std::uint32_t next = NO_INDEX;
  std::uint32_t offset;  // where the value starts in the document
  NodeKind kind;
  std::uint8_t flags;  // the value's text flags
  std::uint8_t key_flags;
  std::uint8_t reserved = 0;
  std::uint32_t payload[2];  // the value's bits, as in Node
};
static_assert(sizeof(Entry) == 28);

// Where the tree's blocks come from. The default is the C heap; the Python builder gives the
// interpreter's own allocator, so that the blocks the walk frees while it builds are reused at
// once for the objects it makes, without returning pages to the system and faulting them in
// again.
struct BlockAllocator {
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* block);
};
inline constexpr BlockAllocator HEAP_BLOCKS{std::malloc, std::free};

// A growable array that never moves what it holds: it adds blocks instead of reallocating, so
// growing costs no copy and no second buffer at the peak. For trivially copyable records only.
//
// The first blocks double in size from 16 records, from the C heap, so that a small text costs
// a few small allocations. Past SMALL_END records the blocks are small (up to 512 bytes, what
// the interpreter's allocator serves from its pools) and come from the document's allocator,
// so that a consumer done with a run of records gives their memory back as it goes.
template <class T>
class Chunked {
  static constexpr unsigned FIRST_SHIFT = 4;
  static constexpr std::size_t FIRST = std::size_t{1} << FIRST_SHIFT;
  // Records are numbered x = i + FIRST: doubling block k holds x in [FIRST << k, FIRST << (k + 1))
  // up to SMALL_END, and from there each block holds BLOCK of them.
  static constexpr unsigned SMALL_BLOCKS = 8;
  static constexpr std::size_t SMALL_END = FIRST << SMALL_BLOCKS;
  static constexpr unsigned SHIFT =
      static_cast<unsigned>(std::bit_width(std::size_t{512} / sizeof(T))) - 1;
  static constexpr std::size_t BLOCK = std::size_t{1} << SHIFT;
  static_assert(BLOCK >= 8 && BLOCK <= SMALL_END && SMALL_END % BLOCK == 0);

 public:
  Chunked() = default;
  Chunked(const Chunked&) = delete;
  Chunked& operator=(const Chunked&) = delete;
  ~Chunked() {
    for (std::size_t k = 0; k < small_count_; ++k) std::free(small_[k]);
    for (T* p : big_)
      if (p != nullptr) alloc_->release(p);
  }

  // Where the blocks past the first ones come from; set before the first record is added.
  void use(const BlockAllocator& alloc) { alloc_ = &alloc; }

  [[gnu::always_inline]] T& operator[](std::size_t i) { return at(i); }
  [[gnu::always_inline]] const T& operator[](std::size_t i) const {
    return const_cast<Chunked*>(this)->at(i);
  }
  std::size_t size() const noexcept { return size_; }

  void push_back(const T& value) {
    const std::size_t i = size_;
    if (i == capacity_) add_block();
    at(i) = value;
    ++size_;
  }

  // Says that record `i` will not be read again: a block all of whose records are done is freed
  // there and then, so that a consumer going through the records gives their memory back as it
  // goes. Each record may be done once at most, and only once no record is added any more.
  void done(std::size_t i) {
    const std::size_t x = i + FIRST;
    if (x >= SMALL_END) [[likely]] {
      const std::size_t j = big_of(x);
      if (++big_done_[j] == filled(x & ~(BLOCK - 1), BLOCK)) [[unlikely]]
        free_big(j);
      return;
    }
    const unsigned k = small_of(x);
    if (++small_done_[k] == filled(FIRST << k, FIRST << k)) [[unlikely]]
      free_small(k);
  }
  // The same of the `count` records from `first` on.
  void done(std::size_t first, std::size_t count) {
    for (std::size_t x = first + FIRST, end = x + count; x < end;) {
      if (x >= SMALL_END) {
        const std::size_t j = big_of(x);
        const std::size_t start = x & ~(BLOCK - 1);
        const std::size_t here = std::min(end, start + BLOCK) - x;
        big_done_[j] = static_cast<std::uint16_t>(big_done_[j] + here);
        if (big_done_[j] == filled(start, BLOCK)) free_big(j);
        x += here;
      } else {
        const unsigned k = small_of(x);
        const std::size_t start = FIRST << k;
        const std::size_t here = std::min(end, 2 * start) - x;
        small_done_[k] += here;
        if (small_done_[k] == filled(start, start)) free_small(k);
        x += here;
      }
    }
  }

 private:
  static unsigned small_of(std::size_t x) {
    return static_cast<unsigned>(std::bit_width(x >> FIRST_SHIFT)) - 1;
  }
  static std::size_t big_of(std::size_t x) { return (x - SMALL_END) >> SHIFT; }
  // Records held by the block of `length` that starts at number `start`: all, but in the last.
  std::size_t filled(std::size_t start, std::size_t length) const {
    return std::min(size_ + FIRST - start, length);
  }
  [[gnu::noinline]] void free_small(unsigned k) noexcept {
    std::free(small_[k]);
    small_[k] = nullptr;
  }
  [[gnu::noinline]] void free_big(std::size_t j) noexcept {
    alloc_->release(big_[j]);
    big_[j] = nullptr;
  }
  [[gnu::always_inline]] T& at(std::size_t i) {
    const std::size_t x = i + FIRST;
    if (x >= SMALL_END) [[likely]]
      return big_[big_of(x)][x & (BLOCK - 1)];
    const unsigned k = small_of(x);
    return small_[k][x - (FIRST << k)];
  }
  [[gnu::noinline]] void add_block() {
    if (small_count_ < SMALL_BLOCKS) {
      const std::size_t count = FIRST << small_count_;
      void* p = std::malloc(count * sizeof(T));
      if (p == nullptr) throw std::bad_alloc();
      small_[small_count_++] = static_cast<T*>(p);
      capacity_ += count;
      return;
    }
    // Room first, so that a failure leaves no block unowned.
    if (big_.size() == big_.capacity()) {
      big_.reserve(2 * big_.size() + 64);
      big_done_.reserve(big_.capacity());
    }
    void* p = alloc_->allocate(BLOCK * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    big_.push_back(static_cast<T*>(p));
    big_done_.push_back(0);
    capacity_ += BLOCK;
  }

  const BlockAllocator* alloc_ = &HEAP_BLOCKS;
  std::array<T*, SMALL_BLOCKS> small_{};                // null once freed
  std::array<std::size_t, SMALL_BLOCKS> small_done_{};  // records done, by block
  std::size_t small_count_ = 0;
  std::vector<T*> big_;  // null once freed
  std::vector<std::uint16_t> big_done_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Asked now and then during a long read, about once per HOOK_INTERVAL bytes of text: false stops
// the read, which then fails with "interrupted". The entry point lets signal handlers run there.
struct ReadHook {
  bool (*keep_going)(void* context);
  void* context;
};
inline constexpr std::size_t HOOK_INTERVAL = std::size_t{1} << 20;
// How a document is read. The defaults read TOML 1.0 exactly.
struct ReadOptions {
  // TOML 1.1.0: newlines, comments and a trailing comma inside inline tables, the escapes \e
  // and \xHH, and times without seconds. Every text that 1.0 reads reads the same.
  bool toml_1_1 = false;
  // Floats keep the text of their literal (NodeKind::FloatText) for a caller that converts it
  // itself: the syntax is checked as usual, the range is the caller's business.
  bool float_text = false;
  // Where the tree's blocks come from (see BlockAllocator); used by the thread that reads, and
  // for as long as the document lives.
  const BlockAllocator* blocks = &HEAP_BLOCKS;
};

class Document {
 public:
  // Reads `text` (which must stay alive and unchanged while the document is used).
  [[nodiscard]] std::optional<ReadError> read(std::string_view text, ReadOptions options = {},
                                              const ReadHook* hook = nullptr);

  const TableInfo& table(std::uint32_t i) const { return tables_[i]; }
  const Entry& entry(std::uint32_t i) const { return entries_[i]; }
  // The value of an entry.
  Node value(const Entry& e) const {
    Node n;
    n.offset = e.offset;
    n.kind = e.kind;
    n.flags = e.flags;
    n.reserved = 0;
    std::memcpy(&n.integer, e.payload, sizeof e.payload);
    return n;
  }
  // Element `i` of the array elements; arrays refer to theirs by a span of this numbering.
  Node element(std::uint32_t i) const {
    Node n;
    const std::uint8_t tag = element_tags_[i];
    n.kind = static_cast<NodeKind>(tag & 15);
    n.flags = static_cast<std::uint8_t>(tag >> 4);
    n.reserved = 0;
    n.integer = element_bits_[i];
    // Elements keep no start of their own: only date-times and inline tables report one.
    n.offset = n.kind == NodeKind::DateTime ? n.span.begin
               : n.kind == NodeKind::Table  ? tables_[n.table].offset
                                            : 0;
    return n;
  }
  const ArrayOfTables& array_of_tables(std::uint32_t i) const { return arrays_[i]; }
  // For a single walk that builds every value once (toml/walk.hpp): entry, elements or table
  // have been read and will not be again, and their memory can go once their neighbours' has.
  void entry_done(std::uint32_t i) { entries_.done(i); }
  void elements_done(std::uint32_t first, std::uint32_t count) {
    element_bits_.done(first, count);
    element_tags_.done(first, count);
  }
  void table_done(std::uint32_t i) { tables_.done(i); }
  // The same of the decoded text of a string value or a key (TEXT_DECODED): once every text of
  // its block is done, the block goes.
  void text_done(Span span) {
    if (span.begin < open_base_) decoded_done(span.begin);
  }
  const ReadError& deferred_error(std::uint32_t i) const { return deferred_[i]; }
  // The literal text of every float, in document order, when read with float_text.
  const std::vector<Span>& float_texts() const { return float_texts_; }
  std::string_view float_text(std::uint32_t i) const { return text(float_texts_[i], TEXT_ASCII); }
  // Read as TOML 1.1: date-times may omit the seconds.
  bool toml_1_1() const { return toml_1_1_; }
  std::string_view text(Span span, std::uint8_t flags) const {
    if (!(flags & TEXT_DECODED)) [[likely]] {
      // Once the text read is going, between its mark and the next one (the common case).
      if (units_ != nullptr && (span.begin < released_ || span.begin >= release_at_)) [[unlikely]]
        return late_text(span, flags);
      return std::string_view(text_.data() + span.begin, span.length);
    }
    return std::string_view(decoded_at(span.begin), span.length);
  }
  std::string_view key(const Entry& e) const { return text(e.key, e.key_flags); }
  // Offset of entry `i`'s key as written: its first character, or its opening quote.
  std::size_t key_start(std::uint32_t i) const { return key_start(entries_[i], i); }
  // The same of `e`, a copy of entry `i`.
  std::size_t key_start(const Entry& e, std::uint32_t i) const;
  std::string_view string(const Node& n) const { return text(n.span, n.flags); }
  // Gives back the pages of the text read below a byte offset (a multiple of nothing: the pages
  // wholly below it), which is never read again.
  struct TextRelease {
    void (*release_below)(void* context, std::size_t offset);
    void* context;
    // How far behind the furthest text asked for the text is kept (for the keys, asked after
    // their values, and the like).
    std::size_t lag;
  };
  // From here on the text's bytes below released() come from `units` (alive while the document
  // is used), and the text read there may go: `release` is told each time the mark moves, one
  // lag behind the furthest text asked for; with none, all the text goes at once. A view of
  // text() then stays valid only until the next call of text().
  const UnitText* units() const { return units_; }
  void take_text_from(const UnitText* units, const TextRelease* release = nullptr) {
    units_ = units;
    release_ = release;
    if (release == nullptr) {
      text_ = {};
      released_ = SIZE_MAX;
    } else {
      release_at_ = 2 * release->lag;
    }
  }
  // Text spans that start below this come from units().
  std::size_t released() const { return released_; }
  static constexpr std::uint32_t ROOT = 0;
  // Offset of the last table header line, where building errors without a place of their own
  // are reported.
  std::optional<std::size_t> last_header() const { return last_header_; }
  // How many tables had their key index turn to the ordered form, which keys that collide in
  // the hash cannot slow down (for tests and diagnostics).
  std::uint32_t ordered_indexes() const { return ordered_indexes_; }

 private:
  friend class Scanner;
  friend class Parser;
  // Decoded text: texts are numbered across the sealed blocks and the open buffer, so that a
  // span names its text wherever it lives.
  struct TextBlock {
    char* data;
    std::uint32_t live;  // texts stored in the tree and not done yet
  };
  // Decoded texts take one page table slot per TEXT_PAGE bytes; each sealed block starts at a
  // multiple of it.
  static constexpr unsigned TEXT_PAGE_SHIFT = 9;
  static constexpr std::size_t TEXT_PAGE = std::size_t{1} << TEXT_PAGE_SHIFT;
  // The open buffer is sealed into a block of its own past this size: blocks of up to 512 bytes
  // (but for long strings), as the tree's records.
  static constexpr std::size_t SEAL_BYTES = 384;

  // text() once the text read is going (take_text_from).
  std::string_view late_text(Span span, std::uint8_t flags) const;
  const char* decoded_at(std::uint32_t begin) const {
    if (begin >= open_base_) return decoded_.data() + (begin - open_base_);
    return reinterpret_cast<const char*>(text_pages_[begin >> TEXT_PAGE_SHIFT] + begin);
  }
  // Counts a decoded text stored in the tree, which the walk will say done once.
  void count_text(std::uint32_t begin) {
    if (begin >= open_base_)
      ++open_live_;
    else
      ++text_blocks_[page_block_[begin >> TEXT_PAGE_SHIFT]].live;
  }
  void decoded_done(std::uint32_t begin);
  // Moves the open buffer's texts into a block of their own; `remaining` bounds the decoded text
  // still to come. False when it did not, so that the numbering stays within 32 bits.
  bool seal(std::size_t remaining);

 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

 private:
  std::string_view text_;
  const UnitText* units_ = nullptr;
  const TextRelease* release_ = nullptr;
  mutable std::size_t released_ = 0;
  mutable std::size_t release_at_ = SIZE_MAX;  // where the mark moves next
  const BlockAllocator* blocks_ = &HEAP_BLOCKS;
  // The open buffer, which the scanner appends decoded texts to; its offset 0 is numbered
  // open_base_.
  std::string decoded_;
  std::uint32_t open_base_ = 0;
  std::uint32_t open_live_ = 0;
  std::vector<TextBlock> text_blocks_;
  // By TEXT_PAGE of the numbering below open_base_: the address of number 0 as its block sees
  // it (the block's data less its first number), and the block.
  std::vector<std::uintptr_t> text_pages_;
  std::vector<std::uint32_t> page_block_;
  Chunked<Entry> entries_;
  // Array elements, stored as 9 bytes each: the value's bits and a tag of kind and flags.
  Chunked<std::int64_t> element_bits_;
  Chunked<std::uint8_t> element_tags_;
  Chunked<TableInfo> tables_;
  Chunked<ArrayOfTables> arrays_;
  std::vector<ReadError> deferred_;
  // Where each key with escapes starts, by entry in increasing order: the rare keys whose text
  // does not tell it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded_key_starts_;
  std::optional<std::size_t> last_header_;
  std::uint32_t ordered_indexes_ = 0;
  std::vector<Span> float_texts_;
  bool toml_1_1_ = false;
};

}  // namespace toml
