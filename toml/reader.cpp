#include "toml/reader.hpp"

#include <locale.h>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

#include <sys/random.h>

namespace toml {

namespace {

// MARK: - Character classes and message pieces

// How a character is shown inside a message.
std::string show_char(char32_t c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\'':
      return "\\'";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  (void)ec;
  return "\\u{" + std::string(buf, end) + "}";
}

// Control characters that no string may hold (tab is allowed).
inline bool is_string_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}
// Control characters that end a comment.
inline bool is_comment_control(unsigned char c) {
  return c < 0x20 && c != '\t';
}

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

// What scanning a string yields.
struct StringToken {
  Span span;
  std::uint8_t flags;
  bool multiline;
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

  bool is_ordered() const { return is_ordered_; }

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

  bool over_budget() const {
    return probes_ > PROBES_PER_OPERATION * operations_ + PROBE_ALLOWANCE;
  }

  // The slot of `key`, or the empty slot where it belongs; null when the probing went over
  // budget, and the index is ordered now.
  template <class KeyOf>
  Slot* probe(std::string_view key, std::uint32_t h, KeyOf key_of) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.head == NO_INDEX || (s.hash == h && key_of(s.head) == key)) return &s;
      if (++probes_ > PROBES_PER_OPERATION * operations_ + PROBE_ALLOWANCE) [[unlikely]] {
        to_ordered();
        return nullptr;
      }
    }
  }

  // Makes room for one more key; slots found before are no longer valid. False when the index
  // turned ordered instead.
  bool reserve_one() {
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

class Parser {
 public:
  Parser(std::string_view text, Document& doc, ReadOptions options, const ReadHook* hook)
      : s_(text),
        n_(text.size()),
        d_(doc),
        toml11_(options.toml_1_1),
        float_text_(options.float_text),
        hash_key_(hash_key()),
        hook_(hook),
        next_poll_(hook != nullptr ? HOOK_INTERVAL : SIZE_MAX) {}

  std::optional<ReadError> run() {
    d_.text_ = s_;
    d_.toml_1_1_ = toml11_;
    d_.tables_.push_back(TableInfo{});  // the root
    if (n_ >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    cur_ = Document::ROOT;
    const bool ok = document();
    for (const KeyIndex& index : indexes_) d_.ordered_indexes_ += index.is_ordered();
    if (!ok) return errors_.take();
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t n_;
  Document& d_;
  // The read options, tested only where 1.1 forms or float texts part from the 1.0 path.
  const bool toml11_;
  const bool float_text_;
  std::size_t pos_ = 0;
  std::uint32_t cur_ = 0;          // table that receives the current block's lines
  std::uint32_t block_start_ = 0;  // entries made from here on belong to the current block
  std::vector<Key> keys_;          // key paths being read, nested ones stacked after outer ones
  std::vector<Node> stack_;        // array elements being read, nested ones stacked likewise
  std::vector<KeyIndex> indexes_;
  const HashKey hash_key_;
  const ReadHook* hook_;
  std::size_t next_poll_;  // the hook is asked when the reading gets here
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
  ErrorSink errors_;
  std::string number_text_;  // a float's text without underscores, reused

  // MARK: Errors

  bool fail(std::size_t at, ErrorKind kind, std::string message) {
    return errors_.fail(kind, std::move(message), at);
  }

  // Asks the hook once per interval of text read; false when it stops the read.
  bool poll() {
    if (pos_ < next_poll_) [[likely]]
      return true;
    next_poll_ = pos_ + HOOK_INTERVAL;
    if (hook_->keep_going(hook_->context)) return true;
    next_poll_ = SIZE_MAX;
    return fail(pos_, ErrorKind::Interrupted, "interrupted");
  }

  bool fail_unexpected(std::size_t at) {
    return fail(at, ErrorKind::UnexpectedCharacter,
                "unexpected character found: `" + show_char(code_point_at(s_, at)) + "`");
  }

  // "expected {}, found {}" naming the token at `at`; a token that does not lex reports its own
  // error instead, as the tokenizer would meet it first.
  bool fail_expected(std::size_t at, const char* expected) {
    const char* found = nullptr;
    if (at >= n_) {
      return fail(n_, ErrorKind::Expected, std::string("expected ") + expected + ", found eof");
    }
    unsigned char c = static_cast<unsigned char>(s_[at]);
    switch (c) {
      case ' ':
      case '\t':
        found = "whitespace";
        break;
      case '\n':
        found = "a newline";
        break;
      case '\r':
        if (at + 1 < n_ && s_[at + 1] == '\n') {
          found = "a newline";
          break;
        }
        return fail_unexpected(at);
      case '#':
        found = "a comment";
        break;
      case '=':
        found = "an equals";
        break;
      case '.':
        found = "a period";
        break;
      case ',':
        found = "a comma";
        break;
      case ':':
        found = "a colon";
        break;
      case '+':
        found = "a plus";
        break;
      case '{':
        found = "a left brace";
        break;
      case '}':
        found = "a right brace";
        break;
      case '[':
        found = "a left bracket";
        break;
      case ']':
        found = "a right bracket";
        break;
      case '"':
      case '\'': {
        std::size_t save = pos_;
        std::size_t decoded = d_.decoded_.size();
        pos_ = at;
        StringToken tok;
        bool ok = scan_string(tok);
        pos_ = save;
        d_.decoded_.resize(decoded);
        if (!ok) return false;
        found = tok.multiline ? "a multiline string" : "a string";
        break;
      }
      default:
        if (is_bare(c)) {
          found = "an identifier";
          break;
        }
        return fail_unexpected(at);
    }
    return fail(at, ErrorKind::Expected, std::string("expected ") + expected + ", found " + found);
  }

  // MARK: Lexing helpers

  std::uint64_t load8(std::size_t at) const { return toml::load8(s_.data() + at); }

  void skip_ws() {
    if (pos_ >= n_ || (s_[pos_] != ' ' && s_[pos_] != '\t')) return;
    // Runs of spaces that line up columns go eight bytes at a time.
    if constexpr (SCAN_WORDS) {
      while (pos_ + 8 <= n_) {
        const std::uint64_t v = load8(pos_);
        const std::uint64_t other =
            nonzero_bytes(v ^ (ONES * ' ')) & nonzero_bytes(v ^ (ONES * '\t'));
        if (other != 0) {
          pos_ += first_marked(other);
          return;
        }
        pos_ += 8;
      }
    }
    while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  void skip_comment() {
    ++pos_;  // '#'
    if constexpr (SCAN_WORDS) {
      // To the first control character (a tab is looked at one by one).
      while (pos_ + 8 <= n_) {
        const std::uint64_t v = load8(pos_);
        const std::uint64_t low = control_bytes(v);
        if (low != 0) {
          pos_ += first_marked(low);
          break;
        }
        pos_ += 8;
      }
    }
    while (pos_ < n_ && !is_comment_control(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // A newline at pos_ (LF or CRLF): consumes it.
  bool eat_newline() {
    if (pos_ < n_ && s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (pos_ + 1 < n_ && s_[pos_] == '\r' && s_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // After a value or a header: blanks, an optional comment, then a newline or the end.
  bool line_end() {
    skip_ws();
    if (pos_ < n_ && s_[pos_] == '#') skip_comment();
    if (pos_ >= n_ || eat_newline()) return true;
    return fail_expected(pos_, "newline");
  }

  // MARK: Strings

  // Scans the string starting at pos_ (a quote), decoding escapes into the decoded buffer when
  // there are any; leaves pos_ after the closing delimiter.
  bool scan_string(StringToken& out) {
    const std::size_t open = pos_;
    const char q = s_[pos_];
    const bool basic = q == '"';
    bool multi = pos_ + 2 < n_ && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    out.multiline = multi;
    pos_ += multi ? 3 : 1;
    if (multi) {
      // A newline right after the opening delimiter is not part of the string.
      eat_newline();
    }
    const std::size_t begin = pos_;
    std::uint8_t flags = TEXT_ASCII;
    std::string* buf = nullptr;  // set once an escape or a CRLF forces decoding
    std::size_t buf_start = 0;
    std::size_t copied = begin;  // text before this offset has been copied into buf
    auto start_decoding = [&]() {
      if (buf == nullptr) {
        buf = &d_.decoded_;
        buf_start = buf->size();
        flags |= TEXT_DECODED;
      }
      buf->append(s_.data() + copied, pos_ - copied);
    };
    for (;;) {
      if (!poll()) return false;
      skip_plain(q, basic, flags);
      if (pos_ >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == static_cast<unsigned char>(q)) {
        if (!multi) {
          std::size_t end = pos_;
          ++pos_;
          return finish_string(out, begin, end, flags, buf, buf_start, copied);
        }
        if (pos_ + 2 < n_ && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          // Up to two more quotes before the closing three belong to the content.
          std::size_t end = pos_;
          pos_ += 3;
          for (int extra = 0; extra < 2 && pos_ < n_ && s_[pos_] == q; ++extra) {
            ++pos_;
            ++end;
          }
          return finish_string(out, begin, end, flags, buf, buf_start, copied);
        }
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
        ++pos_;
        continue;
      }
      if (c == '\\' && basic) {
        start_decoding();
        if (!escape(multi, open, flags)) return false;
        copied = pos_;
        continue;
      }
      if (c == '\n') {
        if (!multi) return fail(pos_, ErrorKind::NewlineInString, "newline in string found");
        ++pos_;
        continue;
      }
      if (c == '\r' && pos_ + 1 < n_ && s_[pos_ + 1] == '\n') {
        if (!multi) return fail(pos_, ErrorKind::NewlineInString, "newline in string found");
        // CRLF inside a multi-line string reads as LF.
        start_decoding();
        *buf += '\n';
        pos_ += 2;
        copied = pos_;
        continue;
      }
      if (is_string_control(c))
        return fail(pos_, ErrorKind::InvalidStringCharacter,
                    "invalid character in string: `" + show_char(c) + "`");
      ++pos_;
    }
  }

  // Moves pos_ eight bytes at a time over string content that needs no look: no quote `q`, no
  // backslash of a basic string, no control character or DEL. Stops at the first byte that may
  // need one, and clears TEXT_ASCII on passing a byte of a multi-byte character.
  void skip_plain(char q, bool basic, std::uint8_t& flags) {
    if constexpr (!SCAN_WORDS) return;
    const std::uint64_t quotes = ONES * static_cast<unsigned char>(q);
    const std::uint64_t slashes = basic ? ONES * '\\' : quotes;
    while (pos_ + 8 <= n_) {
      const std::uint64_t v = load8(pos_);
      const std::uint64_t special = zero_bytes(v ^ quotes) | zero_bytes(v ^ slashes) |
                                    zero_bytes(v ^ (ONES * 0x7F)) | control_bytes(v);
      const std::uint64_t high = v & HIGH;
      if (special == 0) {
        if (high != 0) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
        pos_ += 8;
        continue;
      }
      const int skip = static_cast<int>(first_marked(special));
      if ((high & ((std::uint64_t{1} << (8 * skip)) - 1)) != 0)
        flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
      pos_ += static_cast<std::size_t>(skip);
      return;
    }
  }

  bool finish_string(StringToken& out, std::size_t begin, std::size_t end, std::uint8_t flags,
                     std::string* buf, std::size_t buf_start, std::size_t copied) {
    if (buf == nullptr) {
      out.span = Span{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
    } else {
      buf->append(s_.data() + copied, end - copied);
      out.span = Span{static_cast<std::uint32_t>(buf_start),
                      static_cast<std::uint32_t>(buf->size() - buf_start)};
    }
    out.flags = flags;
    return true;
  }

  // At a backslash of a basic string: appends the escaped character to the decoded buffer.
  bool escape(bool multi, std::size_t open, std::uint8_t& flags) {
    std::string& buf = d_.decoded_;
    ++pos_;  // the backslash
    if (pos_ >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    char simple = 0;
    switch (c) {
      case 'b':
        simple = '\b';
        break;
      case 't':
        simple = '\t';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'r':
        simple = '\r';
        break;
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case 'e':
        if (toml11_) simple = '\x1B';
        break;
      default:
        break;
    }
    if (simple != 0) {
      buf += simple;
      ++pos_;
      return true;
    }
    if (c == 'u' || c == 'U' || (c == 'x' && toml11_)) {
      const std::size_t at = pos_;
      // \xHH (TOML 1.1) names one of the first 256 code points, all of them valid.
      const std::size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 2;
      std::uint32_t value = 0;
      for (std::size_t i = 1; i <= digits; ++i) {
        if (at + i >= n_) return fail(open, ErrorKind::UnterminatedString, "unterminated string");
        int h = hex_value(static_cast<unsigned char>(s_[at + i]));
        if (h < 0)
          return fail(at + i, ErrorKind::InvalidHexEscape,
                      "invalid hex escape character in string: `" +
                          show_char(code_point_at(s_, at + i)) + "`");
        value = value * 16 + static_cast<std::uint32_t>(h);
      }
      if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return fail(at, ErrorKind::InvalidEscapeValue,
                    "invalid escape value: `" + std::to_string(value) + "`");
      if (value >= 0x80) flags &= static_cast<std::uint8_t>(~TEXT_ASCII);
      append_utf8(buf, value);
      pos_ = at + digits + 1;
      return true;
    }
    if (multi && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      // A backslash that ends a line drops the line break and every blank and line break after.
      std::size_t p = pos_;
      while (p < n_ && (s_[p] == ' ' || s_[p] == '\t')) ++p;
      const bool at_break =
          p >= n_ || s_[p] == '\n' || (s_[p] == '\r' && p + 1 < n_ && s_[p + 1] == '\n');
      if (at_break) {
        while (p < n_) {
          if (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\n') {
            ++p;
          } else if (s_[p] == '\r' && p + 1 < n_ && s_[p + 1] == '\n') {
            p += 2;
          } else {
            break;
          }
        }
        pos_ = p;
        return true;
      }
    }
    return fail(pos_, ErrorKind::InvalidEscape,
                "invalid escape character in string: `" + show_char(code_point_at(s_, pos_)) + "`");
  }

  // MARK: Keys

  // One key component at pos_: a bare word or a single-line string.
  bool key(Key& out) {
    out.start = static_cast<std::uint32_t>(pos_);
    if (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) {
      std::size_t b = pos_;
      while (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) ++pos_;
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
      out.span = tok.span;
      out.flags = tok.flags;
      return true;
    }
    return fail_expected(pos_, "a table key");
  }

  // A dotted key; its parts are pushed onto keys_. `depth` is that of the table receiving it.
  bool dotted_key(std::uint32_t depth) {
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

  bool is_tableish(const Entry& e) const {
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
        if (entry_key(e) == key && fn(e)) return;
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

  void index_entry(std::uint32_t table, std::uint32_t e) {
    KeyIndex& index = indexes_[d_.tables_[table].index];
    auto key_of = [this](std::uint32_t i) { return entry_key(i); };
    std::string_view key = entry_key(e);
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
    } else if (k.start != k.span.begin) {
      e.key_flags |= KEY_QUOTED;
    }
    e.offset = value.offset;
    e.kind = value.kind;
    e.flags = value.flags;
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
    if (t.index != NO_INDEX) index_entry(table, idx);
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
  // dotted tables whose recorded start is `value_start`.
  bool resolve_dotted(std::uint32_t& table, std::size_t from, std::size_t to,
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

  bool document() {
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

  bool key_value() {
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

  bool header() {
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

  bool check_depth(std::uint32_t depth, const Key& k) {
    if (depth > MAX_DEPTH) return fail(k.start, ErrorKind::TooDeep, DEPTH_MESSAGE);
    return true;
  }

  // Finds or makes the table that a header names, and makes it receive the lines that follow.
  bool open_header(bool array, std::size_t at) {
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

  // Reads one value at pos_; `depth` is the nesting level the value would have as a container.
  bool parse_value(Node& out, std::uint32_t depth) {
    if (pos_ >= n_) return fail(n_, ErrorKind::UnexpectedEof, "unexpected eof encountered");
    out = Node{};
    out.offset = static_cast<std::uint32_t>(pos_);
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    switch (c) {
      case '"':
      case '\'': {
        StringToken tok;
        if (!scan_string(tok)) return false;
        out.kind = NodeKind::String;
        out.span = tok.span;
        out.flags = tok.flags;
        return true;
      }
      case '[':
        if (depth > MAX_DEPTH) return fail(pos_, ErrorKind::TooDeep, DEPTH_MESSAGE);
        return parse_array(out, depth);
      case '{':
        if (depth > MAX_DEPTH) return fail(pos_, ErrorKind::TooDeep, DEPTH_MESSAGE);
        return parse_inline_table(out, depth);
      case '+': {
        ++pos_;
        if (pos_ >= n_ || !is_bare(static_cast<unsigned char>(s_[pos_])))
          return fail(pos_, ErrorKind::InvalidNumber, "invalid number");
        std::size_t b = pos_;
        while (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        return number(out, b, pos_);
      }
      default:
        break;
    }
    if (!is_bare(c)) return fail_expected(pos_, "a value");
    std::size_t b = pos_;
    if (is_digit(c) && quick_datetime(out, b)) return true;
    if ((is_digit(c) || c == '-') && quick_number(out, b)) return true;
    while (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) ++pos_;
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

  // The common layouts of a date-time literal at `b`, told by their fixed shape: a date, then
  // maybe a time with a fraction and an offset. Anything else is left to the general path,
  // which would gather exactly the same text for these.
  bool quick_datetime(Node& out, std::size_t b) {
    auto digits = [&](std::size_t at, std::size_t count) {
      if (at + count > n_) return false;
      for (std::size_t i = at; i < at + count; ++i)
        if (!is_digit(static_cast<unsigned char>(s_[i]))) return false;
      return true;
    };
    if (b + 10 > n_ || s_[b + 4] != '-' || s_[b + 7] != '-' || !digits(b, 4) || !digits(b + 5, 2) ||
        !digits(b + 8, 2))
      return false;
    std::size_t e = b + 10;
    bool has_time = false;
    if (e < n_ && (s_[e] == 'T' || s_[e] == 't' || s_[e] == ' ') && digits(e + 1, 2) &&
        e + 9 <= n_ && s_[e + 3] == ':' && digits(e + 4, 2) && s_[e + 6] == ':' &&
        digits(e + 7, 2)) {
      has_time = true;
      e += 9;
      if (e < n_ && s_[e] == '.') {
        const std::size_t f = ++e;
        while (e < n_ && is_digit(static_cast<unsigned char>(s_[e]))) ++e;
        if (e == f) return false;
      }
      if (e < n_ && (s_[e] == 'Z' || s_[e] == 'z')) {
        ++e;
      } else if (e < n_ && (s_[e] == '+' || s_[e] == '-')) {
        if (!digits(e + 1, 2) || e + 6 > n_ || s_[e + 3] != ':' || !digits(e + 4, 2)) return false;
        e += 6;
      }
    }
    if (e < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[e]);
      if (is_bare(c) || c == ':' || c == '.' || c == '+') return false;
      // A date and a space before a word: the general path reads the word as the time.
      if (!has_time && c == ' ' && e + 1 < n_ && is_bare(static_cast<unsigned char>(s_[e + 1])))
        return false;
    }
    pos_ = e;
    out.kind = NodeKind::DateTime;
    out.span = Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)};
    out.flags = TEXT_ASCII;
    return true;
  }

  // Plain decimal integers and floats ("-12", "3.25"): no underscores, no exponent, no
  // leading zero, told in one pass. Anything else is left to the general path (pos_ unmoved).
  bool quick_number(Node& out, std::size_t b) {
    std::size_t i = b;
    const bool negative = s_[i] == '-';
    if (negative) ++i;
    const std::size_t first = i;
    std::uint64_t v = 0;
    constexpr std::size_t MAX_DIGITS = 19;  // below 2^64 whatever they are
    while (i < n_ && i - first < MAX_DIGITS && is_digit(static_cast<unsigned char>(s_[i])))
      v = v * 10 + static_cast<unsigned>(s_[i++] - '0');
    if (i == first || (i - first > 1 && s_[first] == '0')) return false;
    auto ends_value = [&](std::size_t at) {
      if (at >= n_) return true;
      const unsigned char c = static_cast<unsigned char>(s_[at]);
      return !is_bare(c) && c != '.' && c != ':';
    };
    if (i < n_ && s_[i] == '.') {
      std::size_t j = i + 1;
      while (j < n_ && is_digit(static_cast<unsigned char>(s_[j]))) ++j;
      if (j == i + 1 || !ends_value(j)) return false;
      if (float_text_) return keep_float_text(out, b, j);
      double d = 0;
      auto [ptr, ec] = std::from_chars(s_.data() + b, s_.data() + j, d);
      if (ec != std::errc() || ptr != s_.data() + j || !std::isfinite(d)) return false;
      out.kind = NodeKind::Float;
      out.real = d;
      pos_ = j;
      return true;
    }
    if (!ends_value(i)) return false;
    constexpr std::uint64_t MAX = static_cast<std::uint64_t>(INT64_MAX);
    if (v > MAX + (negative ? 1 : 0)) return false;
    out.kind = NodeKind::Integer;
    out.integer = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    pos_ = i;
    return true;
  }

  bool number_or_date(Node& out, std::size_t b) {
    // One pass over the word: a 'T', or a '-' after the first character that is no exponent sign.
    bool has_t = false, inner_dash = false, exponent_dash = false;
    for (std::size_t i = b; i < pos_; ++i) {
      char c = s_[i];
      if (c == 'T' || c == 't') {
        has_t = true;
      } else if (c == '-' && i > b) {
        inner_dash = true;
        if (s_[i - 1] == 'e' || s_[i - 1] == 'E') exponent_dash = true;
      }
    }
    if (has_t || (inner_dash && !exponent_dash)) return datetime(out, b, false);
    if (pos_ < n_ && s_[pos_] == ':') {
      ++pos_;
      return datetime(out, b, true);
    }
    return number(out, b, pos_);
  }

  // Takes a bare word directly at pos_, if there is one.
  bool eat_word() {
    if (pos_ >= n_ || !is_bare(static_cast<unsigned char>(s_[pos_]))) return false;
    while (pos_ < n_ && is_bare(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return true;
  }

  // Gathers the raw text of a date-time literal that starts at `b`; pos_ is after its first word.
  bool datetime(Node& out, std::size_t b, bool colon_eaten) {
    if (!colon_eaten && pos_ + 1 < n_ && s_[pos_] == ' ' &&
        is_bare(static_cast<unsigned char>(s_[pos_ + 1]))) {
      ++pos_;
      eat_word();
    }
    if (colon_eaten || (pos_ < n_ && s_[pos_] == ':')) {
      if (!colon_eaten) ++pos_;
      if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
      if (pos_ < n_ && s_[pos_] == ':') {
        ++pos_;
        if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
      } else if (!toml11_) {
        // TOML 1.1 makes the seconds optional.
        return fail_expected(pos_, "a colon");
      }
      for (char sep : {'.', '+', ':'}) {
        if (pos_ < n_ && s_[pos_] == sep) {
          ++pos_;
          if (!eat_word()) return fail(b, ErrorKind::InvalidDate, "invalid date");
        }
      }
    }
    out.kind = NodeKind::DateTime;
    out.span = Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(pos_ - b)};
    out.flags = TEXT_ASCII;
    return true;
  }

  // Splits a digit run at `b` (up to `e`): digits with single underscores between them. Returns
  // where the run ends, or fails with the position its rule gives.
  bool digit_run(std::size_t b, std::size_t e, bool allow_sign, bool allow_leading_zeros, int radix,
                 std::size_t& end) {
    bool first = true, first_zero = false, underscore = false;
    end = e;
    for (std::size_t i = b; i < e; ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (i == b && allow_sign && (c == '+' || c == '-')) continue;
      int v = hex_value(c);
      bool digit = v >= 0 && v < radix;
      if (c == '0' && first) {
        first_zero = true;
      } else if (digit) {
        if (!first && first_zero && !allow_leading_zeros)
          return fail(i, ErrorKind::InvalidNumber, "invalid number");
        underscore = false;
      } else if (c == '_' && first) {
        return fail(i, ErrorKind::InvalidNumber, "invalid number");
      } else if (c == '_' && !underscore) {
        underscore = true;
      } else {
        end = i;
        break;
      }
      first = false;
    }
    if (first || underscore) return fail(b, ErrorKind::InvalidNumber, "invalid number");
    return true;
  }

  // Digits of [b, e) without underscores, into `buf`.
  static void strip(std::string_view s, std::size_t b, std::size_t e, std::string& buf) {
    for (std::size_t i = b; i < e; ++i)
      if (s[i] != '_') buf += s[i];
  }

  bool integer(Node& out, std::size_t b, std::size_t e, int radix) {
    std::size_t end;
    if (!digit_run(b, e, radix == 10, radix != 10, radix, end)) return false;
    if (end != e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
    // Accumulate as a negative number, so that the most negative value fits.
    std::size_t i = b;
    bool negative = false;
    if (radix == 10 && (s_[i] == '-' || s_[i] == '+')) negative = s_[i++] == '-';
    std::int64_t v = 0;
    const std::int64_t lo = INT64_MIN;
    for (; i < e; ++i) {
      if (s_[i] == '_') continue;
      int d = hex_value(static_cast<unsigned char>(s_[i]));
      if (v < (lo + d) / radix) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      v = v * radix - d;
    }
    if (!negative) {
      if (v == lo) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      v = -v;
    }
    out.kind = NodeKind::Integer;
    out.integer = v;
    return true;
  }

  // A number word [b, e); pos_ is at e.
  bool number(Node& out, std::size_t b, std::size_t e) {
    std::string_view w = s_.substr(b, e - b);
    out.kind = NodeKind::Integer;
    if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'o' || w[1] == 'b'))
      return integer(out, b + 2, e, w[1] == 'x' ? 16 : w[1] == 'o' ? 8 : 2);
    for (char c : w)
      if (c == 'e' || c == 'E') return real(out, b, e, NO_INDEX, 0);
    if (pos_ < n_ && s_[pos_] == '.') {
      ++pos_;
      std::size_t fb = pos_;
      if (!eat_word()) return fail(fb, ErrorKind::InvalidNumber, "invalid number");
      return real(out, b, e, static_cast<std::uint32_t>(fb), pos_);
    }
    if (w == "inf" || w == "-inf" || w == "nan" || w == "-nan") {
      if (float_text_) return keep_float_text(out, out.offset, e);
      out.kind = NodeKind::Float;
      bool neg = w[0] == '-';
      double v = w.back() == 'f' ? HUGE_VAL : std::nan("");
      out.real = neg ? -v : v;
      return true;
    }
    return integer(out, b, e, 10);
  }

  // A float: integer part [b, e), optional fraction word [fb, fe), exponent inside the words or
  // after a '+'.
  bool real(Node& out, std::size_t b, std::size_t e, std::uint32_t fb, std::size_t fe) {
    std::size_t int_end;
    if (!digit_run(b, e, true, false, 10, int_end)) return false;
    std::size_t suffix_b = int_end, suffix_e = e;
    std::size_t frac_b = 0, frac_e = 0;
    if (fb != NO_INDEX) {
      if (int_end != e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
      std::size_t end;
      if (!digit_run(fb, fe, false, true, 10, end)) return false;
      frac_b = fb;
      frac_e = end;
      suffix_b = end;
      suffix_e = fe;
    }
    std::size_t exp_b = 0, exp_e = 0;
    bool has_exp = false;
    if (suffix_b < suffix_e && (s_[suffix_b] == 'e' || s_[suffix_b] == 'E')) {
      if (suffix_e - suffix_b == 1) {
        if (pos_ < n_ && s_[pos_] == '+') ++pos_;
        std::size_t wb = pos_;
        if (!eat_word()) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        std::size_t end;
        if (!digit_run(wb, pos_, false, true, 10, end)) return false;
        if (end != pos_) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        exp_b = wb;
        exp_e = end;
      } else {
        std::size_t end;
        if (!digit_run(suffix_b + 1, suffix_e, true, true, 10, end)) return false;
        if (end != suffix_e) return fail(b, ErrorKind::InvalidNumber, "invalid number");
        exp_b = suffix_b + 1;
        exp_e = end;
      }
      has_exp = true;
    } else if (suffix_b != suffix_e) {
      return fail(b, ErrorKind::InvalidNumber, "invalid number");
    }
    if (float_text_) return keep_float_text(out, out.offset, pos_);
    std::size_t ib = b;
    if (s_[ib] == '+') ++ib;
    const std::size_t last = has_exp ? exp_e : fb != NO_INDEX ? frac_e : int_end;
    std::string& buf = number_text_;
    buf.clear();
    bool plain = true;  // no underscores: from_chars can read the text where it stands
    for (std::size_t i = ib; i < last; ++i) plain &= s_[i] != '_';
    if (plain) {
      buf.assign(s_.data() + ib, last - ib);
    } else {
      strip(s_, ib, int_end, buf);
      if (fb != NO_INDEX) {
        buf += '.';
        strip(s_, frac_b, frac_e, buf);
      }
      if (has_exp) {
        buf += 'e';
        strip(s_, exp_b, exp_e, buf);
      }
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal, and a value just above the largest double may
      // still round to it: only a result that is not finite is refused.
      static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      char* end = nullptr;
      v = strtod_l(buf.c_str(), &end, c_locale);
      ec = end == buf.data() + buf.size() ? std::errc() : std::errc::invalid_argument;
      ptr = end;
    }
    if (ec != std::errc() || ptr != buf.data() + buf.size() || !std::isfinite(v))
      return fail(b, ErrorKind::InvalidNumber, "invalid number");
    out.kind = NodeKind::Float;
    out.real = v;
    return true;
  }

  // A float as the text of its literal [b, e), sign and underscores included; pos_ goes to e.
  bool keep_float_text(Node& out, std::size_t b, std::size_t e) {
    pos_ = e;
    out.kind = NodeKind::FloatText;
    out.index = static_cast<std::uint32_t>(d_.float_texts_.size());
    d_.float_texts_.push_back(
        Span{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)});
    return true;
  }

  bool skip_array_gaps() {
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

  bool parse_array(Node& out, std::uint32_t depth) {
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
      if (!skip_array_gaps()) return false;
      if (pos_ < n_ && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (!skip_array_gaps()) return false;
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
      d_.element_bits_.push_back(stack_[i].integer);
      d_.element_tags_.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(stack_[i].kind) |
                                                           (stack_[i].flags << 4)));
    }
    stack_.resize(mark);
    return true;
  }

  bool parse_inline_table(Node& out, std::uint32_t depth) {
    const std::size_t open = pos_;
    ++pos_;  // '{'
    const std::uint32_t saved_start = block_start_;
    block_start_ = static_cast<std::uint32_t>(d_.entries_.size());
    const std::uint32_t table = new_table(TableKind::Inline, depth, open);
    out.kind = NodeKind::Table;
    out.table = table;
    skip_inline_gaps();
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
      skip_inline_gaps();
      if (pos_ < n_ && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (pos_ >= n_ || s_[pos_] != ',') return fail_expected(pos_, "a comma");
      ++pos_;
      skip_inline_gaps();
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
  void skip_inline_gaps() {
    skip_ws();
    // One compare settles the usual case: ',', '}' and key characters all lie above '#'.
    if (pos_ < n_ && static_cast<unsigned char>(s_[pos_]) <= '#' && toml11_) skip_array_gaps();
  }

  // A dotted key inside an inline table; its parts are pushed after keys_[mark].
  bool dotted_key_at(std::size_t mark, std::uint32_t depth) {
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

std::size_t Document::key_start(std::uint32_t i) const {
  const Entry& e = entries_[i];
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
    std::uint64_t words[2];
    if (getrandom(words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
      k = HashKey{words[0], words[1]};
    } else {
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
  Parser p(text, *this, options, hook);
  return p.run();
}

}  // namespace toml
