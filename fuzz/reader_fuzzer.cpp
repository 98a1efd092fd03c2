// libFuzzer target for the TOML reader, the TOML writer and the date-time grammar, with no Python.
//
// Each input is read as a document. A failed read must render its error; a successful one is
// walked through, touching every table, entry, node and text view and checking the invariants
// the builder relies on (lengths that match their chains, text flags that tell the truth, offsets
// inside the document, a tree without sharing), and then walked in building order by the same
// walk that the Python builder uses, with a visitor that makes nothing. Every date-time
// literal met, and the whole input, also go through from_text, whose successes must read back
// unchanged from their to_text form. A document that would build is then written in both
// layouts, the way the object walker feeds the writer, and what is written must read back to
// the same tree. Each input is also read as TOML 1.1 with floats kept as text and walked alike:
// that reading must accept every text that the 1.0 reading accepts, with the same values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toml/datetime.hpp"
#include "toml/reader.hpp"
#include "toml/scalars.hpp"  // read_float
#include "toml/walk.hpp"
#include "toml/writer.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "reader_fuzzer: %s\n", what);
  std::abort();
}

#define CHECK(cond)                               \
  do {                                            \
    if (!(cond)) finding("check failed: " #cond); \
  } while (0)

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The reader's input
// comes from a Python str, which is always such text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool same_record(const toml::TomlDateTime& a, const toml::TomlDateTime& b) {
  if (a.date.has_value() != b.date.has_value() || a.time.has_value() != b.time.has_value() ||
      a.offset.has_value() != b.offset.has_value())
    return false;
  if (a.date && (a.date->year != b.date->year || a.date->month != b.date->month ||
                 a.date->day != b.date->day))
    return false;
  if (a.time && (a.time->hour != b.time->hour || a.time->minute != b.time->minute ||
                 a.time->second != b.time->second || a.time->nanosecond != b.time->nanosecond))
    return false;
  if (a.offset &&
      (a.offset->z != b.offset->z || a.offset->hours != b.offset->hours ||
       a.offset->minutes != b.offset->minutes || a.offset->negative != b.offset->negative))
    return false;
  return true;
}

// When `text` parses, its print form parses to the same record and prints the same again.
void check_datetime(std::string_view text) {
  auto parsed = toml::from_text(text);
  const auto* record = std::get_if<toml::TomlDateTime>(&parsed);
  if (record == nullptr) return;
  CHECK(record->date || record->time);
  CHECK(!record->offset || (record->date && record->time));
  std::string printed = toml::to_text(*record);
  auto again = toml::from_text(printed);
  const auto* record2 = std::get_if<toml::TomlDateTime>(&again);
  if (record2 == nullptr) finding("to_text gave a text that from_text refuses");
  if (!same_record(*record, *record2)) finding("from_text(to_text(x)) differs from x");
  CHECK(toml::to_text(*record2) == printed);
}

// Every byte of a view is read, so that a view past its buffer shows under AddressSanitizer.
volatile unsigned char sink;
void touch(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc = static_cast<unsigned char>(acc ^ static_cast<unsigned char>(c));
  sink = acc;
}

class Walker {
 public:
  Walker(const toml::Document& doc, std::string_view text) : doc_(doc), text_(text) {}

  void table(std::uint32_t index, std::uint32_t depth) {
    CHECK(depth <= toml::MAX_DEPTH + 1);
    mark(index);
    const toml::TableInfo& t = doc_.table(index);
    CHECK(t.offset <= text_.size());
    CHECK(t.kind != toml::TableKind::Detached);
    std::uint32_t count = 0;
    for (std::uint32_t e = t.first_entry; e != toml::NO_INDEX; e = doc_.entry(e).next) {
      if (t.error != toml::NO_INDEX && t.error_at == count) deferred(t.error);
      const toml::Entry& entry = doc_.entry(e);
      CHECK(count < t.count);
      if (t.count > 0 && count + 1 == t.count) CHECK(e == t.last_entry);
      std::string_view key = doc_.key(entry);
      view(entry.key, entry.key_flags, key);
      value(doc_.value(entry), depth);
      ++count;
    }
    CHECK(count == t.count);
    CHECK(t.first_entry == toml::NO_INDEX ? t.last_entry == toml::NO_INDEX && count == 0
                                          : count > 0);
    if (t.error != toml::NO_INDEX) {
      CHECK(t.error_at <= t.count);
      if (t.error_at == count) deferred(t.error);
    }
  }

 private:
  void mark(std::uint32_t index) {
    if (index >= seen_.size()) seen_.resize(index + 1, false);
    if (seen_[index]) finding("a table is reached twice");
    seen_[index] = true;
  }

  void deferred(std::uint32_t i) {
    const toml::ReadError& err = doc_.deferred_error(i);
    CHECK(!err.message.empty());
    CHECK(err.offset && *err.offset <= text_.size());
    touch(err.render(text_));
  }

  // A text view: inside the document when it is not decoded, valid UTF-8, and pure ASCII when it
  // says so (the builder copies such text straight into a one-byte str).
  void view(toml::Span span, std::uint8_t flags, std::string_view s) {
    if (!(flags & toml::TEXT_DECODED)) CHECK(std::size_t{span.begin} + span.length <= text_.size());
    touch(s);
    CHECK(valid_utf8(s));
    if (flags & toml::TEXT_ASCII) CHECK(ascii_only(s));
  }

  void value(const toml::Node& n, std::uint32_t depth) {
    CHECK(n.offset <= text_.size());
    switch (n.kind) {
      case toml::NodeKind::Integer:
      case toml::NodeKind::Boolean:
        break;
      case toml::NodeKind::Float:
        sink = static_cast<unsigned char>(n.real == n.real);
        break;
      case toml::NodeKind::FloatText: {
        CHECK(n.index < doc_.float_texts().size());
        const toml::Span span = doc_.float_texts()[n.index];
        std::string_view s = doc_.float_text(n.index);
        view(span, toml::TEXT_ASCII, s);
        CHECK(!s.empty());
        break;
      }
      case toml::NodeKind::String:
        view(n.span, n.flags, doc_.string(n));
        break;
      case toml::NodeKind::DateTime: {
        std::string_view s = doc_.string(n);
        view(n.span, n.flags, s);
        CHECK(!(n.flags & toml::TEXT_DECODED));
        CHECK(s.data() == text_.data() + n.offset);
        check_datetime(s);
        break;
      }
      case toml::NodeKind::Array:
        CHECK(depth + 1 <= toml::MAX_DEPTH + 1);
        for (std::uint32_t i = 0; i < n.span.length; ++i)
          value(doc_.element(n.span.begin + i), depth + 1);
        break;
      case toml::NodeKind::Table:
        table(n.table, depth + 1);
        break;
      case toml::NodeKind::TableArray: {
        const toml::ArrayOfTables& a = doc_.array_of_tables(n.table);
        // The builder sizes the list by `count` and fills it along the chain.
        std::uint32_t count = 0;
        for (std::uint32_t t = a.first; t != toml::NO_INDEX; t = doc_.table(t).next_element) {
          CHECK(doc_.table(t).kind == toml::TableKind::Element);
          if (doc_.table(t).next_element == toml::NO_INDEX) CHECK(t == a.last);
          table(t, depth + 1);
          ++count;
        }
        CHECK(count == a.count);
        CHECK(count > 0);
        break;
      }
      default:
        finding("a node of no known kind");
    }
  }

  const toml::Document& doc_;
  std::string_view text_;
  std::vector<bool> seen_;
};

// MARK: - Writing back

// The building walk with a visitor that makes nothing: it answers what the walk asks, deciding
// key presence exactly by the set of each table's decoded key texts.
struct Made {
  bool ok = false;
  bool is_string = false;
  std::string_view text;  // of a string
  explicit operator bool() const { return ok; }
};

class PlainVisitor {
 public:
  using Value = Made;
  using Array = int;
  using Table = std::set<std::string_view>;  // the keys live in the document, as long as it

  explicit PlainVisitor(toml::ErrorSink& errors) : errors_(errors) {}

  // A date-time marker key was met anywhere: the writer gives no such document back unchanged,
  // as its regrouping may move the key first.
  bool saw_marker = false;

  Made integer(std::int64_t) { return made(); }
  Made real(double) { return made(); }
  Made float_text(std::uint32_t) { return made(); }
  Made boolean(bool) { return made(); }
  Made string(std::string_view text, bool) { return Made{true, true, text}; }
  Made datetime(const toml::TomlDateTime& record) {
    CHECK(record.date || record.time);
    CHECK(!record.offset || record.offset->z ||
          (record.offset->hours >= -23 && record.offset->hours <= 23 &&
           record.offset->minutes <= 59));
    return made();
  }
  int open_array(std::uint32_t) { return 0; }
  void set(int&, std::uint32_t, Made) {}
  Made close_array(int&) { return made(); }
  Table open_table(std::uint32_t) { return {}; }
  toml::Added add(Table& keys, std::string_view key, bool, Made) {
    saw_marker |= key == toml::DATETIME_MARKER;
    return keys.insert(key).second ? toml::Added::Made : toml::Added::KeyPresent;
  }
  Made close_table(Table&) { return made(); }
  Made empty_table() { return made(); }
  std::optional<std::string_view> marker_text(const Made& first) {
    saw_marker = true;
    if (first.is_string) return first.text;
    errors_.fail(toml::ErrorKind::Visitor, "the date-time marker holds no string");
    return std::nullopt;
  }
  void discard(Made) {}
  bool keep_going() { return true; }

 private:
  static Made made() { return Made{true, false, {}}; }
  toml::ErrorSink& errors_;
};

// Walks a read document in building order. A failed walk ends with one error of the building
// phase, placed inside the text. True when the walk built the document and the writer can be
// asked to give it back.
bool buildable(const toml::Document& doc, std::string_view text) {
  toml::ErrorSink errors;
  toml::Walk<PlainVisitor> walk(doc, errors, errors);
  if (walk.document()) {
    CHECK(!errors.failed());
    return !walk.visitor().saw_marker;
  }
  const toml::ReadError& err = errors.error();
  switch (err.kind) {
    case toml::ErrorKind::TableRedefined:
    case toml::ErrorKind::TableRedefinedAsArray:
    case toml::ErrorKind::DuplicateKey:
    case toml::ErrorKind::InvalidDateTime:
    case toml::ErrorKind::Visitor:
      break;
    default:
      finding("the walk ends with an error of the reading phase");
  }
  CHECK(err.offset && *err.offset <= text.size());
  touch(err.render(text));
  return false;
}

// The tree as one text, with each table's keys sorted (the writer regroups entries), floats by
// their bits (a float kept as its literal's text by the value it reads as) and date-times by
// their print form; arrays of tables and arrays of inline tables are the same list of dicts.
// Written into one string as the tree is walked, so that it costs what the tree is long.
class Canonical {
 public:
  explicit Canonical(const toml::Document& doc) : doc_(doc) {}

  std::string document() {
    out_.clear();
    table(toml::Document::ROOT);
    return std::move(out_);
  }

 private:
  void table(std::uint32_t index) {
    std::vector<std::pair<std::string_view, toml::Node>> items;
    const toml::TableInfo& t = doc_.table(index);
    for (std::uint32_t e = t.first_entry; e != toml::NO_INDEX; e = doc_.entry(e).next) {
      const toml::Entry& entry = doc_.entry(e);
      items.emplace_back(doc_.key(entry), doc_.value(entry));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (const auto& [k, n] : items) {
      out_ += std::to_string(k.size());
      out_ += ':';
      out_ += k;
      out_ += '=';
      value(n);
      out_ += ',';
    }
    out_ += '}';
  }

  void real(double v) {
    // Every NaN of one sign is the same value.
    if (v != v) {
      out_ += std::signbit(v) ? "f-nan" : "f+nan";
      return;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out_ += 'f';
    out_ += std::to_string(bits);
  }

  // A float literal's text as the reader reads it: underscores and a leading '+' dropped.
  void float_text(std::string_view literal) {
    std::string t;
    for (char c : literal)
      if (c != '_') t += c;
    if (t[0] == '+') t.erase(0, 1);
    const bool negative = t[0] == '-';
    const std::string_view word = std::string_view(t).substr(negative ? 1 : 0);
    if (word == "inf") return real(negative ? -HUGE_VAL : HUGE_VAL);
    if (word == "nan") return real(negative ? -std::nan("") : std::nan(""));
    double v = 0;
    // Finite only: a literal out of range is kept as text, and refused by a reading of values.
    if (!toml::read_float(t, v)) {
      out_ += "f-out-of-range";
      return;
    }
    real(v);
  }

  void value(const toml::Node& n) {
    switch (n.kind) {
      case toml::NodeKind::Integer:
        out_ += 'i';
        out_ += std::to_string(n.integer);
        return;
      case toml::NodeKind::Float:
        return real(n.real);
      case toml::NodeKind::FloatText:
        return float_text(doc_.float_text(n.index));
      case toml::NodeKind::Boolean:
        out_ += n.boolean ? "true" : "false";
        return;
      case toml::NodeKind::String: {
        std::string_view s = doc_.string(n);
        out_ += 's';
        out_ += std::to_string(s.size());
        out_ += ':';
        out_ += s;
        return;
      }
      case toml::NodeKind::DateTime: {
        auto parsed = toml::from_text(doc_.string(n));
        out_ += 'd';
        out_ += toml::to_text(std::get<toml::TomlDateTime>(parsed));
        return;
      }
      case toml::NodeKind::Array:
        out_ += '[';
        for (std::uint32_t i = 0; i < n.span.length; ++i) {
          value(doc_.element(n.span.begin + i));
          out_ += ',';
        }
        out_ += ']';
        return;
      case toml::NodeKind::Table:
        return table(n.table);
      case toml::NodeKind::TableArray:
        out_ += '[';
        for (std::uint32_t t = doc_.array_of_tables(n.table).first; t != toml::NO_INDEX;
             t = doc_.table(t).next_element) {
          table(t);
          out_ += ',';
        }
        out_ += ']';
        return;
    }
    out_ += '?';
  }

  const toml::Document& doc_;
  std::string out_;
};

// Feeds the writer as the object walker does: a table's plain values, then its arrays, then its
// sub-tables.
class Feeder {
 public:
  explicit Feeder(const toml::Document& doc) : doc_(doc) {}

  bool table(toml::Writer& w, std::uint32_t index) {
    toml::OpenTable open;
    if (!w.begin_table(open)) return false;
    const toml::TableInfo& t = doc_.table(index);
    for (int group = 0; group < 3; ++group) {
      for (std::uint32_t e = t.first_entry; e != toml::NO_INDEX; e = doc_.entry(e).next) {
        const toml::Entry& entry = doc_.entry(e);
        const toml::Node n = doc_.value(entry);
        if (group_of(n) != group) continue;
        if (!open.entry(doc_.key(entry), [&](toml::Writer& ew) { return value(ew, n); }))
          return false;
      }
    }
    return open.end();
  }

 private:
  static int group_of(const toml::Node& n) {
    return n.kind == toml::NodeKind::Table                                           ? 2
           : n.kind == toml::NodeKind::Array || n.kind == toml::NodeKind::TableArray ? 1
                                                                                     : 0;
  }

  bool value(toml::Writer& w, const toml::Node& n) {
    switch (n.kind) {
      case toml::NodeKind::Integer:
        return w.write_integer(n.integer);
      case toml::NodeKind::Float:
        return w.write_float(n.real);
      case toml::NodeKind::FloatText:
        finding("a float kept as text in a document read for its values");
      case toml::NodeKind::Boolean:
        return w.write_boolean(n.boolean);
      case toml::NodeKind::String:
        return w.write_string(doc_.string(n));
      case toml::NodeKind::DateTime: {
        auto parsed = toml::from_text(doc_.string(n));
        return w.write_datetime(std::get<toml::TomlDateTime>(parsed));
      }
      case toml::NodeKind::Array: {
        // As the walker tells it: an array whose first item is a table and which holds other
        // items too cannot be an array of tables.
        bool mixed = false;
        if (n.span.length > 0 && doc_.element(n.span.begin).kind == toml::NodeKind::Table) {
          for (std::uint32_t i = 1; i < n.span.length; ++i)
            mixed |= doc_.element(n.span.begin + i).kind != toml::NodeKind::Table;
        }
        toml::OpenArray open;
        if (!w.begin_array(open, n.span.length, mixed)) return false;
        for (std::uint32_t i = 0; i < n.span.length; ++i) {
          const toml::Node item = doc_.element(n.span.begin + i);
          if (!open.element([&](toml::Writer& ew) { return value(ew, item); })) return false;
        }
        return open.end();
      }
      case toml::NodeKind::Table:
        return table(w, n.table);
      case toml::NodeKind::TableArray: {
        const toml::ArrayOfTables& a = doc_.array_of_tables(n.table);
        toml::OpenArray open;
        if (!w.begin_array(open, a.count)) return false;
        for (std::uint32_t t = a.first; t != toml::NO_INDEX; t = doc_.table(t).next_element) {
          if (!open.element([&](toml::Writer& ew) { return table(ew, t); })) return false;
        }
        return open.end();
      }
    }
    return false;
  }

  const toml::Document& doc_;
};

// The shape of read documents that the writer refuses by design: an array of values after an
// array of tables in one table.
bool refusal(std::string_view error) {
  return error == toml::VALUES_BEFORE_TABLES;
}

// Writes a buildable document `doc` read from `text`, whose canonical text is `expected`, in both
// layouts.
void write_back(const toml::Document& doc, std::string_view text, const std::string& expected) {
  for (const toml::WriterSettings& settings :
       {toml::WriterSettings::compact(), toml::WriterSettings::pretty()}) {
    toml::Output out(settings);
    toml::Position document;
    toml::Writer root(out, document);
    if (!Feeder(doc).table(root, toml::Document::ROOT)) {
      if (!refusal(out.error))
        finding(("the writer refuses a read document: " + out.error).c_str());
      continue;
    }
    std::string written(out.text.view());
    toml::Document again;
    std::optional<toml::ReadError> err = again.read(written);
    if (err && err->kind == toml::ErrorKind::TooDeep && text.size() >= toml::MAX_DEPTH)
      continue;  // the written form of a document nested to the limit may count one level more
    if (err) {
      std::fprintf(stderr, "written:\n%s\nerror: %s\n", written.c_str(),
                   err->render(written).c_str());
      finding("what the writer wrote does not read");
    }
    if (!buildable(again, written)) {
      std::fprintf(stderr, "written:\n%s\n", written.c_str());
      finding("what the writer wrote does not build");
    }
    if (Canonical(again).document() != expected) {
      std::fprintf(stderr, "written:\n%s\n", written.c_str());
      finding("what the writer wrote reads back different");
    }
  }
}

// An error of the reading phase: a message at a place in the text, and no key path yet.
void check_read_error(const toml::ReadError& err, std::string_view text) {
  CHECK(!err.message.empty());
  CHECK(err.offset && *err.offset <= text.size());
  CHECK(err.keys_inner_first.empty());
  std::string rendered = err.render(text);
  CHECK(rendered.rfind(err.message, 0) == 0);
  const toml::Location at = toml::locate(text, *err.offset);
  CHECK(at.line >= 1 && at.column >= 1 && at.char_column >= 1);
  CHECK(at.column - 1 <= *err.offset && at.char_offset <= at.offset);
  CHECK(at.char_column <= at.column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_datetime(text);
  if (!valid_utf8(text)) return -1;  // never reaches the reader: keep it out of the corpus

  // TOML 1.1 with floats kept as text reads everything that 1.0 reads, to the same values, and
  // more.
  toml::Document doc11;
  std::optional<toml::ReadError> err11 = doc11.read(text, toml::ReadOptions{true, true});
  bool built11 = false;
  if (err11) {
    check_read_error(*err11, text);
  } else {
    Walker(doc11, text).table(toml::Document::ROOT, 0);
    built11 = buildable(doc11, text);
  }

  toml::Document doc;
  std::optional<toml::ReadError> err = doc.read(text);
  if (err) {
    check_read_error(*err, text);
    return 0;
  }
  if (err11) finding("TOML 1.1 refuses a text that TOML 1.0 reads");
  if (doc.last_header()) CHECK(*doc.last_header() < text.size());
  Walker(doc, text).table(toml::Document::ROOT, 0);
  // A date-time that 1.0 reads but cannot build may be a 1.1 form ("07:32-07:00" is a time
  // without seconds and an offset), so only a document that 1.0 builds binds the 1.1 reading.
  if (!buildable(doc, text)) return 0;
  if (!built11) finding("TOML 1.1 does not build a document that TOML 1.0 builds");
  const std::string expected = Canonical(doc).document();
  if (Canonical(doc11).document() != expected) finding("TOML 1.1 reads otherwise than TOML 1.0");
  write_back(doc, text, expected);
  return 0;
}
