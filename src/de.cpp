// The value builder: turns the reader's tree into Python objects, table by table.
#include "src/de.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "binding/error.hpp"
#include "src/datetime.hpp"
#include "toml/datetime.hpp"
#include "toml/reader.hpp"

namespace karvo {

using binding::check_api;
using binding::PyErr;
using binding::Ref;
using toml::Document;
using toml::Entry;
using toml::Node;
using toml::NodeKind;
using toml::NONE;
using toml::ReadError;
using toml::TableInfo;
using toml::TableKind;

namespace {

// Returns a new str holding the UTF-8 text `s`.
PyObject* new_text(std::string_view s, bool ascii) {
  if (ascii) {
    // Pure ASCII needs no decoding: copy it straight into a compact str.
    PyObject* str = check_api(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str), s.data(), s.size());
    return str;
  }
  return check_api(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// The key cache's hash: a cheap multiply-mix, keyed like the reader's index. The cache is
// direct-mapped, so keys that collide in it cost one miss each, as keys that never repeat do:
// nothing there grows with the number of colliding keys.
inline std::uint32_t cache_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (n != 0) {
    // The tail by fixed-size loads: a copy of variable length would cost a call.
    std::uint64_t w;
    if (key.size() >= 8) {
      std::memcpy(&w, key.data() + key.size() - 8, 8);
      w >>= 8 * (8 - n);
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

bool offset_in_range(const toml::TomlDateTime& dt) {
  return !dt.offset || dt.offset->z ||
         (dt.offset->hours >= -23 && dt.offset->hours <= 23 && dt.offset->minutes <= 59);
}

class PyDeserializer {
 public:
  PyDeserializer(const Document& doc, std::optional<std::string_view> none_value,
                 std::size_t text_size)
      : doc_(doc), none_value_(none_value), key_cache_(key_cache_size(text_size)) {}

  // Each returns a new reference, or null with error_ set.
  PyObject* build_table(std::uint32_t index);
  PyObject* build_value(const Node& n);

  std::optional<ReadError> error_;
  // The exception a signal handler raised, which ended the build.
  std::optional<PyErr> raised_;
  // parse_float's results, by the index of a FloatText node.
  const std::vector<Ref>* float_objects_ = nullptr;

 private:
  // Lets signal handlers run once per so many entries and elements built.
  static constexpr std::uint32_t POLL_INTERVAL = 32768;
  std::uint32_t until_poll_ = POLL_INTERVAL;
  bool poll() {
    if (--until_poll_ != 0) [[likely]]
      return true;
    until_poll_ = POLL_INTERVAL;
    if (PyErr_CheckSignals() == 0) return true;
    raised_ = PyErr::fetch();
    fail("interrupted");
    return false;
  }

  PyObject* fail(std::string message) {
    error_ = ReadError{std::move(message), std::nullopt, {}};
    // Keys of the abandoned result may be freed now; the cache must not hand them out.
    std::fill(key_cache_.begin(), key_cache_.end(), KeySlot{});
    return nullptr;
  }
  PyObject* fail_python(PyErr err) { return fail(binding::error_text(std::move(err))); }

  PyObject* build_datetime_text(std::string_view text, bool seconds_optional = false);
  PyObject* build_marker(PyObject* value);
  PyObject* build_array(const Node& n);
  PyObject* build_table_array(const Node& n);
  PyObject* make_key(const Entry& e);

  static bool is_header_table(TableKind k) {
    return k == TableKind::Root || k == TableKind::Header || k == TableKind::Implicit ||
           k == TableKind::Element;
  }

  const Document& doc_;
  std::optional<std::string_view> none_value_;

  // Recently made keys, so that repeated keys share one str (and its cached hash): a
  // direct-mapped cache, larger for larger documents, which hold more distinct keys.
  static constexpr std::size_t KEY_CACHE_MAX_LENGTH = 32;
  // Its set-up and tear-down are a fixed cost of every call, so small texts get a small one.
  static std::size_t key_cache_size(std::size_t text_size) {
    std::size_t size = 8;
    while (size < 256 && size * 16 < text_size) size *= 2;
    while (size < 16384 && size * 256 < text_size) size *= 2;
    return size;
  }
  // The slots borrow their str: every key made goes into a dict of the result, which keeps it
  // alive while the build succeeds, and an evicted key then costs no visit to its cold memory.
  struct KeySlot {
    PyObject* key = nullptr;
    std::uint32_t hash = 0;
  };
  std::vector<KeySlot> key_cache_;
  // Derived from the process's key by its hash, so that it tells nothing about that key.
  const std::uint64_t cache_seed_ = toml::keyed_hash("key cache", toml::hash_key());
  // Where keys rarely repeat, the lookups only cost: after a window of lookups with few hits,
  // the next keys skip the cache for a while, and then it is tried again.
  static constexpr std::uint32_t KEY_CACHE_WINDOW = 2048;
  std::uint32_t key_lookups_ = 0;
  std::uint32_t key_hits_ = 0;
  std::uint32_t key_cache_skips_ = 0;
};

PyObject* PyDeserializer::make_key(const Entry& e) {
  std::string_view k = doc_.key(e);
  const bool ascii = e.key_flags & toml::TEXT_ASCII;
  if (!ascii || k.empty() || k.size() > KEY_CACHE_MAX_LENGTH) return new_text(k, ascii);
  if (key_cache_skips_ != 0) {
    --key_cache_skips_;
    return new_text(k, true);
  }
  if (++key_lookups_ == KEY_CACHE_WINDOW) {
    if (key_hits_ < KEY_CACHE_WINDOW / 8) key_cache_skips_ = 2 * KEY_CACHE_WINDOW;
    key_lookups_ = key_hits_ = 0;
  }
  const std::uint32_t h = cache_hash(k, cache_seed_);
  KeySlot& slot = key_cache_[h & (key_cache_.size() - 1)];
  // The hash kept in the slot settles most misses without touching the cached str.
  if (slot.hash == h && slot.key != nullptr &&
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.key)) == k.size() &&
      std::memcmp(PyUnicode_1BYTE_DATA(slot.key), k.data(), k.size()) == 0) {
    ++key_hits_;
    Py_INCREF(slot.key);
    return slot.key;
  }
  PyObject* str = new_text(k, true);
  slot.key = str;
  slot.hash = h;
  return str;
}

PyObject* PyDeserializer::build_value(const Node& n) {
  switch (n.kind) {
    case NodeKind::Integer:
      return check_api(PyLong_FromLongLong(n.integer));
    case NodeKind::Float:
      return check_api(PyFloat_FromDouble(n.real));
    case NodeKind::FloatText: {
      PyObject* f = (*float_objects_)[n.index].get();
      Py_INCREF(f);
      return f;
    }
    case NodeKind::Boolean: {
      PyObject* b = n.boolean ? Py_True : Py_False;
      Py_INCREF(b);
      return b;
    }
    case NodeKind::String: {
      std::string_view s = doc_.string(n);
      if (none_value_ && s == *none_value_) Py_RETURN_NONE;
      return new_text(s, n.flags & toml::TEXT_ASCII);
    }
    case NodeKind::DateTime: {
      // A date-time literal stays a date-time even when its text equals the none text.
      PyObject* dt = build_datetime_text(doc_.string(n), doc_.toml_1_1());
      if (dt == nullptr) error_->set_offset_if_unset(n.offset);
      return dt;
    }
    case NodeKind::Array:
      return build_array(n);
    case NodeKind::TableArray:
      return build_table_array(n);
    case NodeKind::Table: {
      PyObject* t = build_table(n.table);
      TableKind kind = doc_.table(n.table).kind;
      if (t == nullptr && (kind == TableKind::Inline || kind == TableKind::Dotted))
        error_->set_offset_if_unset(n.offset);
      return t;
    }
  }
  binding::fault("unknown kind of value");
}

PyObject* PyDeserializer::build_array(const Node& n) {
  const std::uint32_t count = n.span.length;
  Ref list = Ref::steal(check_api(PyList_New(count)));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!poll()) return nullptr;
    PyObject* item = build_value(doc_.element(n.span.begin + i));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

PyObject* PyDeserializer::build_table_array(const Node& n) {
  const toml::ArrayOfTables& a = doc_.array_of_tables(n.table);
  Ref list = Ref::steal(check_api(PyList_New(a.count)));
  std::uint32_t i = 0;
  for (std::uint32_t t = a.first; t != NONE; t = doc_.table(t).next_element, ++i) {
    PyObject* item = build_table(t);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

PyObject* PyDeserializer::build_datetime_text(std::string_view text, bool seconds_optional) {
  toml::TomlDateTime record;
  if (!toml::from_text_into(text, record, seconds_optional) || !offset_in_range(record))
    return fail(std::string(toml::TomlDateTimeError::message));
  auto obj = parse(record);
  if (!obj.ok()) return fail_python(std::move(obj).error());
  return std::move(obj).value().release();
}

// The first value of a table whose first key is the date-time marker.
PyObject* PyDeserializer::build_marker(PyObject* value) {
  if (!PyUnicode_Check(value)) return fail_python(binding::conversion_error(value, "PyString"));
  bool ok;
  std::string_view text = binding::utf8_view(value, &ok);
  if (!ok) return fail_python(PyErr::fetch());
  return build_datetime_text(text);
}

PyObject* PyDeserializer::build_table(std::uint32_t index) {
  const TableInfo& t = doc_.table(index);
  const bool header_table = is_header_table(t.kind);
  Ref dict;
  std::uint32_t i = 0;
  for (std::uint32_t e = t.first_entry; e != NONE; e = doc_.entry(e).next, ++i) {
    if (t.error != NONE && t.error_at == i) {
      error_ = doc_.deferred_error(t.error);
      return nullptr;
    }
    if (!poll()) return nullptr;
    const Entry& entry = doc_.entry(e);
    const Node v = doc_.value(entry);
    Ref value = Ref::steal(build_value(v));
    if (!value) {
      bool from_header = v.kind == NodeKind::TableArray ||
                         (v.kind == NodeKind::Table && is_header_table(doc_.table(v.table).kind));
      if (header_table || from_header) error_->prepend_key(doc_.key(entry));
      return nullptr;
    }
    if (i == 0 && doc_.key(entry) == toml::DATETIME_MARKER) return build_marker(value.get());
    // Sized for every entry at once, so that a large table is never rehashed while it fills.
    if (!dict)
      dict = Ref::steal(check_api(t.count > 8 ? _PyDict_NewPresized(t.count) : PyDict_New()));
    Ref key = Ref::steal(make_key(entry));
    const Py_ssize_t before = PyDict_GET_SIZE(dict.get());
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return fail_python(PyErr::fetch());
    if (PyDict_GET_SIZE(dict.get()) == before) {
      // The dict already held this key: it was written twice in this table. The error stands
      // at the repeated key as written.
      fail("duplicate key: `" + std::string(doc_.key(entry)) + "`");
      error_->offset = doc_.key_start(e);
      return nullptr;
    }
  }
  if (t.error != NONE && t.error_at == i) {
    error_ = doc_.deferred_error(t.error);
    return nullptr;
  }
  if (!dict) return check_api(PyDict_New());
  return dict.release();
}

// Pauses the cyclic garbage collector while the result is built: the new containers hold no
// cycles, and collections triggered by their allocation would only traverse them again and again.
class GcPause {
 public:
  GcPause() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable();
#endif
  }
  ~GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    if (was_enabled_) PyGC_Enable();
#endif
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_ = 0;
};

// The reader's hook: lets signal handlers run, and keeps the exception one of them raised.
bool keep_reading(void* raised) {
  if (PyErr_CheckSignals() == 0) return true;
  *static_cast<std::optional<PyErr>*>(raised) = PyErr::fetch();
  return false;
}

// Calls parse_float on the text of every float, in document order, as tomllib does while it
// reads. A dict or list in place of a float is refused with tomllib's own error.
std::optional<PyErr> call_parse_float(const Document& doc, PyObject* parse_float,
                                      std::vector<Ref>& out) {
  const std::size_t count = doc.float_texts().size();
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Ref text = Ref::steal(new_text(doc.float_text(i), true));
    Ref value = Ref::steal(PyObject_CallOneArg(parse_float, text.get()));
    if (!value) return PyErr::fetch();
    if (PyDict_Check(value.get()) || PyList_Check(value.get()))
      return PyErr::deferred(PyExc_ValueError, "parse_float must not return dicts or lists");
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

}  // namespace

Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                     ParseFailure& failure, const LoadOptions& options) {
  Document doc;
  std::optional<PyErr> raised;
  const toml::ReadHook hook{keep_reading, &raised};
  std::optional<ReadError> error =
      doc.read(text, toml::ReadOptions{options.toml_1_1, options.parse_float != nullptr}, &hook);
  Ref result;
  if (!error) {
    std::vector<Ref> floats;
    if (options.parse_float != nullptr) {
      failure.raised = call_parse_float(doc, options.parse_float, floats);
      if (failure.raised) return Ref();
    }
    GcPause pause;
    PyDeserializer builder(doc, none_value, text.size());
    builder.float_objects_ = &floats;
    result = Ref::steal(builder.build_table(Document::ROOT));
    if (result) return result;
    error = std::move(builder.error_);
    raised = std::move(builder.raised_);
    // Building errors with no place of their own stand at the last table header.
    error->set_offset_if_unset(doc.last_header().value_or(0));
  }
  failure.message = error->message;
  failure.offset = error->offset;
  if (error->offset) {
    toml::LineColumn lc = toml::line_column(text, *error->offset);
    failure.line = lc.line;
    failure.column = lc.column;
  }
  failure.text = error->render(text);
  failure.raised = std::move(raised);
  return Ref();
}

}  // namespace karvo
