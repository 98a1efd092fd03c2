// The building walk: goes through a read document in building order and applies every rule of
// the building phase, while a visitor makes the values. No Python here: the Python builder
// (src/de.cpp) is one visitor, the fuzzer and the C++ tests have plain ones.
//
// The rules that live here, and nowhere else:
// - building order: a table's entries in the order each key was first written, array elements
//   and the elements of an array of tables in document order, each value built before its key
//   is added;
// - the conflicts of headers that the reader deferred ("redefinition of table `{}`", "table
//   redefined as array") are raised when the walk reaches the entry index where they arose;
// - a table whose first key is the date-time marker stands for a date-time made of its first
//   value's text; entries after the first are neither built nor checked;
// - date-time literals go through the grammar with the document's rules (the offset range, and
//   seconds optional in TOML 1.1): "failed to parse datetime";
// - a key the visitor reports present already is "duplicate key: `{}`", at the repeated key as
//   written;
// - key paths: an error leaving an entry of a root, header, implicit or array-element table, or
//   leaving a value that a header made, gains that entry's key in front;
// - positions: an error leaving a date-time, an inline table or a dotted-key table without a
//   position takes the start of that value; any error still without one stands at the last
//   table header of the document (offset 0 without headers).
//
// The visitor V provides these types and calls. Every Value is owned: the walk hands each one
// on to exactly one of set(), add(), discard(), or its own caller.
//
//   using Value = ...;  // what was made of a value; `!value` when nothing was (after a failure)
//   using Array = ...;  // an array or an array of tables being filled
//   using Table = ...;  // a table being filled
//   Value integer(std::int64_t);  Value real(double);  Value boolean(bool);
//   Value float_text(std::uint32_t index);  // a float kept as text (ReadOptions::float_text)
//   Value string(std::string_view text, bool ascii);
//   // Optional: a string made from the characters of the span of a document that has them
//   // (Document::units()); text not decoded by the reader only.
//   Value unit_string(const UnitText&, Span, bool ascii);
//   Value datetime(const TomlDateTime&);
//   Array open_array(std::uint32_t count);
//   void set(Array&, std::uint32_t i, Value);
//   Value close_array(Array&);
//   Table open_table(std::uint32_t count);  // at the first entry that is added
//   Added add(Table&, std::string_view key, bool ascii, Value);
//   Value close_table(Table&);
//   Value empty_table();
//   // The text of the first value of a marker table; none when it has none, with the failure
//   // recorded.
//   std::optional<std::string_view> marker_text(const Value&);
//   void discard(Value);
//   bool keep_going();  // asked once per POLL_INTERVAL entries and elements; false stops
//
// A visitor that fails records the failure in the walk's ErrorSink with ErrorKind::Visitor and
// returns an empty Value, or Added::Failed.
//
// Use: `Walk<V> walk(doc, errors, visitor arguments...)`, then `walk.document()` for the root
// value; `walk.visitor()` reaches the visitor, which the walk holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "toml/datetime.hpp"
#include "toml/error.hpp"
#include "toml/reader.hpp"
#include "toml/stack.hpp"

namespace toml {

// What a visitor says when it adds an entry to a table.
enum class Added : std::uint8_t {
  Made,        // the key is new in the table
  KeyPresent,  // the table holds the key already: the walk reports the repeat
  Failed,      // the visitor failed and recorded why
};

// Entries and elements built between two questions to the visitor's keep_going().
inline constexpr std::uint32_t POLL_INTERVAL = 32768;

template <class V>
class Walk {
 public:
  using Value = typename V::Value;

  // The visitor lives inside the walk, made from `args`: its state and the walk's are one
  // object, which the hot paths reach without a pointer between them.
  template <class... Args>
  Walk(const Document& doc, ErrorSink& errors, Args&&... args)
      : doc_(doc), errors_(errors), visitor_(std::forward<Args>(args)...) {}

  V& visitor() { return visitor_; }

  // Lets the walk free the document's records as it builds them, so that the memory of the tree
  // goes while the values come: `doc` must be the walked document, walked once, and read no
  // more afterwards (but to be destroyed).
  void release_as_built(Document& doc) {
    if (&doc == &doc_) release_ = &doc;
  }

  // Walks the whole document from its root table: the visitor's root value, or an empty Value
  // with the one error in the sink, positioned.
  [[nodiscard]] Value document() {
    Value root = table(Document::ROOT);
    if (!root) {
      if (!errors_.failed())
        errors_.fail(ErrorKind::Visitor, "the builder failed without a reason");
      // Building errors with no place of their own stand at the last table header.
      errors_.error().set_offset_if_unset(doc_.last_header().value_or(0));
    }
    return root;
  }

  // The table `index` as a value, or an empty Value with the error recorded.
  [[nodiscard]] Value table(std::uint32_t index);
  [[nodiscard]] Value value(const Node& n);

 private:
  static bool is_header_table(TableKind k) {
    return k == TableKind::Root || k == TableKind::Header || k == TableKind::Implicit ||
           k == TableKind::Element;
  }

  [[nodiscard]] bool poll() {
    if (--until_poll_ != 0) [[likely]]
      return true;
    until_poll_ = POLL_INTERVAL;
    if (visitor_.keep_going()) return true;
    return errors_.fail(ErrorKind::Interrupted, "interrupted");
  }

  Value nothing() { return Value{}; }
  [[gnu::cold, gnu::noinline]] Value fail(ErrorKind kind, std::string message,
                                          std::optional<std::size_t> at = std::nullopt) {
    errors_.fail(kind, std::move(message), at);
    return nothing();
  }

  // A date-time text read with `rules`, made by the visitor. Out of line, as in the builder
  // before: the grammar inlined would swell the switch that every value goes through.
  [[gnu::noinline]] Value datetime(std::string_view text, DateTimeRules rules) {
    TomlDateTime record;
    if (!from_text_into(text, record, rules))
      return fail(ErrorKind::InvalidDateTime, std::string(TomlDateTimeError::message));
    return visitor_.datetime(record);
  }

  // A table whose first key is the date-time marker, made of its first value.
  [[gnu::cold, gnu::noinline]] Value marker(Value first) {
    std::optional<std::string_view> text = visitor_.marker_text(first);
    Value made = text ? datetime(*text, DateTimeRules{false, true}) : nothing();
    visitor_.discard(std::move(first));
    return made;
  }

  Value array(const Node& n) {
    // Tables know their depth, looked at where they are met; arrays are counted as they are
    // built (a failed walk is given up, so only its success needs the count and the place back).
    // An array in an array keeps no start of its own: the error stands where the outermost of
    // them starts.
    const std::uint32_t outer_at = array_at_;
    if (n.offset != 0) array_at_ = n.offset;
    if (native_stack_.spent_at(++arrays_)) [[unlikely]]
      return stack_spent(array_at_);
    const std::uint32_t count = n.span.length;
    typename V::Array list = visitor_.open_array(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!poll()) return nothing();
      Value item = value(doc_.element(n.span.begin + i));
      if (!item) return nothing();
      visitor_.set(list, i, std::move(item));
    }
    if (release_) release_->elements_done(n.span.begin, count);
    --arrays_;
    array_at_ = outer_at;
    return visitor_.close_array(list);
  }

  Value table_array(const Node& n) {
    const ArrayOfTables& a = doc_.array_of_tables(n.table);
    typename V::Array list = visitor_.open_array(a.count);
    std::uint32_t i = 0;
    for (std::uint32_t t = a.first, next; t != NO_INDEX; t = next, ++i) {
      const TableInfo& info = doc_.table(t);
      if (native_stack_.spent_at(info.depth)) [[unlikely]]
        return stack_spent(info.offset);
      next = info.next_element;  // read first: building the table frees it
      Value item = table(t);
      if (!item) return nothing();
      visitor_.set(list, i, std::move(item));
    }
    return visitor_.close_array(list);
  }

  [[gnu::cold, gnu::noinline]] Value stack_spent(std::size_t at) {
    return fail(ErrorKind::TooDeep, STACK_SPENT_MESSAGE, at);
  }

  // The error the reader deferred to this point of the walk.
  [[gnu::cold, gnu::noinline]] Value deferred(std::uint32_t error) {
    errors_.fail(doc_.deferred_error(error));
    return nothing();
  }

  // Whether a failed value was made by a header: kept as it failed, since its table may be
  // gone by then.
  bool from_header(const Node& v) const {
    return v.kind == NodeKind::TableArray ||
           (v.kind == NodeKind::Table && is_header_table(failed_kind_));
  }

  const Document& doc_;
  TableKind failed_kind_ = TableKind::Root;  // of the last table that failed
  Document* release_ = nullptr;  // the same document, when its records go as they are built
  ErrorSink& errors_;
  std::uint32_t until_poll_ = POLL_INTERVAL;
  std::uint32_t arrays_ = 0;    // the nesting of the arrays being built
  std::uint32_t array_at_ = 0;  // where the outermost of the arrays directly nested starts
  StackBound native_stack_;
  V visitor_;
};

template <class V>
typename Walk<V>::Value Walk<V>::value(const Node& n) {
  switch (n.kind) {
    case NodeKind::Integer:
      return visitor_.integer(n.integer);
    case NodeKind::Float:
      return visitor_.real(n.real);
    case NodeKind::FloatText:
      return visitor_.float_text(n.index);
    case NodeKind::Boolean:
      return visitor_.boolean(n.boolean);
    case NodeKind::String: {
      // A visitor that can make a string from the characters of the text it was read from
      // takes them, when the document has them and the text read is gone there, rather than
      // their UTF-8 made again.
      if constexpr (requires(const UnitText& u) { visitor_.unit_string(u, n.span, true); }) {
        if (const UnitText* units = doc_.units();
            units && !(n.flags & TEXT_DECODED) && n.span.begin < doc_.released()) [[unlikely]]
          return visitor_.unit_string(*units, n.span, n.flags & TEXT_ASCII);
      }
      Value s = visitor_.string(doc_.string(n), n.flags & TEXT_ASCII);
      if (release_ && (n.flags & TEXT_DECODED)) release_->text_done(n.span);
      return s;
    }
    case NodeKind::DateTime: {
      Value dt = datetime(doc_.string(n), DateTimeRules{doc_.toml_1_1(), true});
      if (!dt) errors_.error().set_offset_if_unset(n.offset);
      return dt;
    }
    case NodeKind::Array:
      return array(n);
    case NodeKind::TableArray:
      return table_array(n);
    case NodeKind::Table: {
      const TableInfo& info = doc_.table(n.table);
      if (native_stack_.spent_at(info.depth)) [[unlikely]]
        return stack_spent(info.offset);
      const TableKind kind = info.kind;  // read first: building frees it
      Value t = table(n.table);
      if (!t) {
        if (kind == TableKind::Inline || kind == TableKind::Dotted)
          errors_.error().set_offset_if_unset(n.offset);
        failed_kind_ = kind;
      }
      return t;
    }
  }
  return fail(ErrorKind::Visitor, "unknown kind of value");
}

template <class V>
typename Walk<V>::Value Walk<V>::table(std::uint32_t index) {
  // Copied, as each entry below: the records may go as soon as they are read.
  const TableInfo t = doc_.table(index);
  if (release_) release_->table_done(index);
  const bool header_table = is_header_table(t.kind);
  typename V::Table built{};
  bool open = false;
  std::uint32_t i = 0;
  for (std::uint32_t e = t.first_entry, next; e != NO_INDEX; e = next, ++i) {
    if (t.error != NO_INDEX && t.error_at == i) [[unlikely]]
      return deferred(t.error);
    if (!poll()) return nothing();
    const Entry entry = doc_.entry(e);
    next = entry.next;
    if (release_) release_->entry_done(e);
    const Node v = doc_.value(entry);
    Value item = value(v);
    if (!item) {
      if (header_table || from_header(v)) errors_.error().prepend_key(doc_.key(entry));
      return nothing();
    }
    const std::string_view key = doc_.key(entry);
    if (i == 0 && key == DATETIME_MARKER) [[unlikely]]
      return marker(std::move(item));
    if (!open) {
      built = visitor_.open_table(t.count);
      open = true;
    }
    switch (visitor_.add(built, key, entry.key_flags & TEXT_ASCII, std::move(item))) {
      case Added::Made:
        if (release_ && (entry.key_flags & TEXT_DECODED)) release_->text_done(entry.key);
        break;
      case Added::KeyPresent:
        // Written twice in this table: the error stands at the repeated key as written.
        return fail(ErrorKind::DuplicateKey, "duplicate key: `" + std::string(key) + "`",
                    doc_.key_start(entry, e));
      case Added::Failed:
        return nothing();
    }
  }
  if (t.error != NO_INDEX && t.error_at == i) [[unlikely]]
    return deferred(t.error);
  if (!open) return visitor_.empty_table();
  return visitor_.close_table(built);
}

}  // namespace toml
