// The value builder: the visitor that turns the reader's tree into Python objects as the
// building walk goes through it.
#include "src/de.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "binding/error.hpp"
#include "src/datetime.hpp"
#include "toml/datetime.hpp"
#include "toml/reader.hpp"
#include "toml/text.hpp"
#include "toml/unit_text.hpp"
#include "toml/walk.hpp"

namespace karvo {

using binding::check_api;
using binding::PyErr;
using binding::Ref;
using toml::Document;
using toml::ReadError;

// Made at its final width and filled in one pass, with no decoding by the interpreter, which
// would widen the str as it meets wider characters. The text is valid UTF-8: the caller's str and
// the escapes that the reader checked, or the writer's output. Out of line, so that the ASCII
// path of the reader's callers stays small.
[[gnu::noinline]] PyObject* new_wide_str(std::string_view s) {
  const toml::Utf8Measure m = toml::measure_utf8(s);
  PyObject* str =
      check_api(PyUnicode_New(static_cast<Py_ssize_t>(m.length), static_cast<Py_UCS4>(m.max_char)));
  switch (m.max_char) {
    case 0x7F:
      std::memcpy(PyUnicode_1BYTE_DATA(str), s.data(), s.size());
      break;
    case 0xFF:
      toml::decode_utf8(s, PyUnicode_1BYTE_DATA(str), m.length);
      break;
    case 0xFFFF:
      toml::decode_utf8(s, PyUnicode_2BYTE_DATA(str), m.length);
      break;
    default:
      toml::decode_utf8(s, PyUnicode_4BYTE_DATA(str), m.length);
      break;
  }
  return str;
}

namespace {

template <class From, class To>
void narrow_units(const From* from, std::size_t n, To* to) {
  for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<To>(from[i]);
}

// Returns a new str of the characters `u` (code units of `width` bytes), made at the narrowest
// width they allow: copied as they are, or narrowed.
[[gnu::noinline]] PyObject* new_unit_str(const toml::UnitText::Units& u, unsigned width) {
  const Py_UCS4 max_char = u.ored < 0x80      ? 0x7F
                           : u.ored < 0x100   ? 0xFF
                           : u.ored < 0x10000 ? 0xFFFF
                                              : 0x10FFFF;
  PyObject* str = check_api(PyUnicode_New(static_cast<Py_ssize_t>(u.count), max_char));
  if (str == nullptr) return nullptr;
  const auto kind = static_cast<unsigned>(PyUnicode_KIND(str));
  void* out = PyUnicode_DATA(str);
  if (kind == width) {
    std::memcpy(out, u.data, u.count * width);
  } else if (width == 2) {
    narrow_units(static_cast<const Py_UCS2*>(u.data), u.count, static_cast<Py_UCS1*>(out));
  } else if (kind == 1) {
    narrow_units(static_cast<const Py_UCS4*>(u.data), u.count, static_cast<Py_UCS1*>(out));
  } else {
    narrow_units(static_cast<const Py_UCS4*>(u.data), u.count, static_cast<Py_UCS2*>(out));
  }
  return str;
}

// Returns a new str holding the UTF-8 text `s`; `ascii` tells that it is all ASCII.
PyObject* new_text(std::string_view s, bool ascii) {
  if (!ascii) [[unlikely]]
    return new_wide_str(s);
  // Pure ASCII needs no decoding: copy it straight into a compact str.
  PyObject* str = check_api(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(str), s.data(), s.size());
  return str;
}

// A cached key str and the cache's hash of its text.
struct KeySlot {
  PyObject* key = nullptr;
  std::uint32_t hash = 0;
};

// The seed of the key caches' hash: derived from the process's random key by its keyed hash, so
// that it tells nothing about that key, and no document can be made in advance to collide in
// the caches (where a collision would only cost a miss anyway).
std::uint64_t key_cache_seed() {
  static const std::uint64_t seed = toml::keyed_hash("key cache", toml::hash_key());
  return seed;
}

// Short ASCII keys kept from one call to the next, so that a program reading many small
// documents of one shape makes each key str (and hashes it) once. A fixed table of two-way sets:
// it holds at most SLOTS strs of at most 32 characters each (some 200 KiB), however many keys go
// through it, and a key that finds its set full replaces the one used longer ago. Sharing the strs
// is safe: a str cannot change, dicts compare keys by value, and these are plain strs the builder
// made (not interned, referring to nothing), so they keep no caller's object alive and a result
// holds keys equal to the fresh ones it would hold otherwise. The strs stay until the process
// ends, as the module's other process-wide cells do; the module runs in the main interpreter
// only.
//
// The interpreter lock serialises the calls today (the module does not declare that it runs
// without the GIL). A free-threaded build (Py_GIL_DISABLED) turns the table off, since slots
// shared by threads without a lock would race, and every text then uses the per-call cache,
// which belongs to its call.
struct SharedKeys {
#ifdef Py_GIL_DISABLED
  static constexpr bool ENABLED = false;
#else
  static constexpr bool ENABLED = true;
#endif
  static constexpr std::size_t SLOTS = 2048;
  // Larger texts keep the per-call cache.
  static constexpr std::size_t MAX_TEXT = 64 * 1024;
  static KeySlot slots[SLOTS];
};
KeySlot SharedKeys::slots[SharedKeys::SLOTS];

// The Python builder: the visitor of the building walk (toml/walk.hpp) that makes the objects.
// Duplicate keys are told by the dict itself: an insertion that leaves its size unchanged met
// the key there already, which is exact and costs nothing more than the insertion.
class PyDeserializer {
 public:
  using Value = PyObject*;  // a new reference, or null after a failure
  using Array = Ref;
  using Table = Ref;

  PyDeserializer(std::optional<std::string_view> none_value, std::size_t text_size,
                 toml::ErrorSink& errors)
      : none_value_(none_value),
        errors_(errors),
        key_cache_(use_shared_keys(text_size) ? 0 : key_cache_size(text_size)),
        shared_keys_(use_shared_keys(text_size)),
        slots_(shared_keys_ ? SharedKeys::slots : key_cache_.data()),
        set_mask_((shared_keys_ ? SharedKeys::SLOTS : key_cache_.size()) - 2) {}

  // The exception a signal handler raised, which ended the build.
  std::optional<PyErr> raised_;
  // parse_float's results, by the index of a FloatText node.
  const std::vector<Ref>* float_objects_ = nullptr;

  // MARK: The visitor's calls

  PyObject* integer(std::int64_t v) { return check_api(PyLong_FromLongLong(v)); }
  PyObject* real(double v) { return check_api(PyFloat_FromDouble(v)); }
  PyObject* float_text(std::uint32_t index) {
    PyObject* f = (*float_objects_)[index].get();
    Py_INCREF(f);
    return f;
  }
  PyObject* boolean(bool v) {
    PyObject* b = v ? Py_True : Py_False;
    Py_INCREF(b);
    return b;
  }
  PyObject* string(std::string_view s, bool ascii) {
    if (none_value_ && s == *none_value_) Py_RETURN_NONE;
    return new_text(s, ascii);
  }
  // The same from the characters of the document str (read through a private copy); the none
  // text is compared as UTF-8.
  PyObject* unit_string(const toml::UnitText& text, toml::Span span, bool ascii) {
    if (none_value_) return string(text.bytes(span.begin, span.length, ascii), ascii);
    return new_unit_str(text.units(span.begin, span.length), text.width());
  }
  // A date-time literal stays a date-time even when its text equals the none text.
  PyObject* datetime(const toml::TomlDateTime& record) {
    auto obj = make_datetime(record);
    if (!obj.ok()) [[unlikely]]
      return failed_datetime(std::move(obj).error());
    return std::move(obj).value().release();
  }
  Ref open_array(std::uint32_t count) { return Ref::steal(check_api(PyList_New(count))); }
  void set(Ref& list, std::uint32_t i, PyObject* item) { PyList_SET_ITEM(list.get(), i, item); }
  PyObject* close_array(Ref& list) { return list.release(); }
  // Sized for every entry at once, so that a large table is never rehashed while it fills.
  Ref open_table(std::uint32_t count) {
    return Ref::steal(check_api(count > 8 ? _PyDict_NewPresized(count) : PyDict_New()));
  }
  toml::Added add(Ref& dict, std::string_view k, bool ascii, PyObject* value_obj) {
    Ref value = Ref::steal(value_obj);
    Ref key = Ref::steal(make_key(k, ascii));
    const Py_ssize_t before = PyDict_GET_SIZE(dict.get());
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
      fail_python(PyErr::fetch());
      return toml::Added::Failed;
    }
    return PyDict_GET_SIZE(dict.get()) == before ? toml::Added::KeyPresent : toml::Added::Made;
  }
  PyObject* close_table(Ref& dict) { return dict.release(); }
  PyObject* empty_table() { return check_api(PyDict_New()); }
  std::optional<std::string_view> marker_text(PyObject* value) {
    if (!PyUnicode_Check(value)) {
      fail_python(binding::conversion_error(value, "PyString"));
      return std::nullopt;
    }
    binding::Result<std::string_view> text = binding::utf8_view(value);
    if (!text.ok()) {
      fail_python(std::move(text).error());
      return std::nullopt;
    }
    return text.value();
  }
  void discard(PyObject* value) { Py_DECREF(value); }
  // Lets signal handlers run, and keeps the exception one of them raised.
  bool keep_going() {
    if (PyErr_CheckSignals() == 0) return true;
    raised_ = PyErr::fetch();
    return false;
  }

 private:
  // Ctrl-C while the first date-time imported the datetime module ends the build as an
  // interrupt does; any other failure is the value's.
  [[gnu::cold, gnu::noinline]] PyObject* failed_datetime(PyErr err) {
    if (!PyErr_GivenExceptionMatches(err.type(), PyExc_KeyboardInterrupt))
      return fail_python(std::move(err));
    raised_ = std::move(err);
    errors_.fail(toml::ErrorKind::Interrupted, "interrupted");
    return nullptr;
  }
  PyObject* fail_python(PyErr err) {
    errors_.fail(toml::ErrorKind::Visitor, binding::error_text(std::move(err)));
    return nullptr;
  }

  PyObject* make_key(std::string_view k, bool ascii);

  std::optional<std::string_view> none_value_;
  toml::ErrorSink& errors_;

  // Recently made keys, so that repeated keys share one str (and its cached hash): a cache of
  // two-way sets, larger for larger documents, which hold more distinct keys. Keys that
  // collide in it cost one miss each, as keys that never repeat do: nothing there grows with
  // the number of colliding keys.
  static constexpr std::size_t KEY_CACHE_MAX_LENGTH = 32;
  // Its set-up and tear-down are a fixed cost of every call, so small texts get a small one.
  static std::size_t key_cache_size(std::size_t text_size) {
    std::size_t size = 8;
    while (size < 256 && size * 16 < text_size) size *= 2;
    while (size < 16384 && size * 256 < text_size) size *= 2;
    return size;
  }
  // Texts of up to SharedKeys::MAX_TEXT use the cache kept from call to call instead, whose keys
  // a program reading many small documents meets again and again; a larger text would mostly
  // flush it, and finds its repeats within itself.
  static bool use_shared_keys(std::size_t text_size) {
    return SharedKeys::ENABLED && text_size <= SharedKeys::MAX_TEXT;
  }
  // Its slots borrow their str: every key made goes into a dict of the result, which keeps it
  // alive while the build succeeds, and an evicted key then costs no visit to its cold memory.
  // A failure ends the build, so no key is looked up once the result is being dropped.
  std::vector<KeySlot> key_cache_;
  const bool shared_keys_;
  // The slots looked up: the shared ones or key_cache_'s, a power of two of them, in sets of
  // two; the mask gives a set's first slot.
  KeySlot* const slots_;
  const std::size_t set_mask_;
  // Where keys rarely repeat, the lookups only cost: after a window of lookups with few hits,
  // the next keys skip the cache for a while, and then it is tried again.
  static constexpr std::uint32_t KEY_CACHE_WINDOW = 2048;
  std::uint32_t key_lookups_ = 0;
  std::uint32_t key_hits_ = 0;
  std::uint32_t key_cache_skips_ = 0;
};

PyObject* PyDeserializer::make_key(std::string_view k, bool ascii) {
  if (!ascii || k.empty() || k.size() > KEY_CACHE_MAX_LENGTH) return new_text(k, ascii);
  if (key_cache_skips_ != 0) {
    --key_cache_skips_;
    return new_text(k, true);
  }
  if (++key_lookups_ == KEY_CACHE_WINDOW) {
    if (key_hits_ < KEY_CACHE_WINDOW / 8) key_cache_skips_ = 2 * KEY_CACHE_WINDOW;
    key_lookups_ = key_hits_ = 0;
  }
  const std::uint32_t h = toml::mix_hash(k, key_cache_seed());
  // Two ways per set, the one used last first: a key then keeps its str unless two others of
  // its set come between its uses, where with one way any other key of its slot evicted it
  // (in a document of a few hundred distinct keys, a third or more of them, each call).
  KeySlot* const set = slots_ + (h & set_mask_);
  auto holds = [&](const KeySlot& slot) {
    // The hash kept in the slot settles most misses without touching the cached str.
    return slot.hash == h && slot.key != nullptr &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.key)) == k.size() &&
           toml::same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(slot.key)), k.data(),
                            k.size());
  };
  const bool in_first = holds(set[0]);
  if (in_first || holds(set[1])) {
    if (!in_first) std::swap(set[0], set[1]);
    ++key_hits_;
    Py_INCREF(set[0].key);
    return set[0].key;
  }
  PyObject* str = new_text(k, true);
  if (shared_keys_) {
    // The shared slots own their str. Freeing the evicted one runs no Python code, so no other
    // call can come in between.
    Py_INCREF(str);
    Py_XDECREF(set[1].key);
  }
  set[1] = set[0];
  set[0] = KeySlot{str, h};
  return str;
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
  [[maybe_unused]] int was_enabled_ = 0;  // read only where the interpreter can pause collection
};

// The reader's hook: lets signal handlers run, and keeps the exception one of them raised.
bool keep_reading(void* raised) {
  if (PyErr_CheckSignals() == 0) return true;
  *static_cast<std::optional<PyErr>*>(raised) = PyErr::fetch();
  return false;
}

// Calls parse_float on the text of every float, in document order, as tomllib does while it
// reads. A dict or list in place of a float is refused with tomllib's own error.
binding::Status call_parse_float(const Document& doc, PyObject* parse_float,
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
  return binding::Ok{};
}

}  // namespace

// The tree's blocks come from the interpreter's allocator, so that those the walk frees are
// reused for the objects it makes (the call holds the interpreter throughout).
constexpr toml::BlockAllocator PYTHON_BLOCKS{PyObject_Malloc, PyObject_Free};

namespace {
// Reading through a private copy costs time: the text is encoded on every call (a str read again
// and again reuses the cached form for free) into pages that fault in anew, and the texts behind
// the walk's pages given back are found again among the str's characters (a few megabytes of
// accented or wider text read again and again take 14-26% longer; a str read once, which is
// encoded either way, 0-8%). Below this many characters, the cached form's memory weighs less
// than that; above, the memory of a text held twice weighs more. Where the copy's pages cannot
// go one by one, all texts come from the characters, 35-40% longer: only larger strs take it.
#if defined(__linux__)
std::size_t utf8_copy_min_length = std::size_t{1} << 20;
#else
std::size_t utf8_copy_min_length = std::size_t{1} << 22;
#endif
// Keys are asked for after their values, a table's after all its entries: a text this far behind
// the furthest one asked for is kept, one further back is taken from the characters.
std::size_t utf8_release_lag = std::size_t{1} << 16;

#if defined(__linux__)
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}
#endif
}  // namespace

std::size_t Utf8Copy::set_min_length(std::size_t n) {
  return std::exchange(utf8_copy_min_length, n);
}

std::size_t Utf8Copy::set_release_lag(std::size_t n) {
  return std::exchange(utf8_release_lag, std::min(n, NO_RELEASE));
}

std::size_t Utf8Copy::release_lag() {
  return utf8_release_lag;
}

std::optional<Utf8Copy> Utf8Copy::of(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(str) < 0) {
    PyErr_Clear();  // the caller's path meets it again and reports it
    return std::nullopt;
  }
#endif
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  if (n < utf8_copy_min_length || PyUnicode_IS_ASCII(str) ||
      reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8 != nullptr)
    return std::nullopt;
  const auto width = static_cast<unsigned>(PyUnicode_KIND(str));
  // Room for the widest form; the pages the text does not reach are never touched, and the
  // buffer is cut to the text's size once written.
  const std::size_t room = n * toml::utf8_room_per_unit(width);
  std::vector<std::uint64_t> starts;
#if defined(__linux__)
  void* map = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return std::nullopt;  // the interpreter's own encoding reports it
  char* bytes = static_cast<char*>(map);
#if defined(MADV_POPULATE_WRITE)
  // The text takes a byte a character at least: those pages are faulted in at once, not one by
  // one as the encoding reaches them (an older kernel refuses, and they fault as before).
  madvise(map, n, MADV_POPULATE_WRITE);
#endif
  char* end = toml::UnitText::encode(PyUnicode_DATA(str), width, n, bytes, starts);
  if (end == nullptr) {
    munmap(map, room);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(end - bytes);
  // The pages the text reaches stay mapped (never more than were: a text of the widest
  // characters alone fills the room).
  const std::size_t page = page_size();
  const std::size_t mapped = std::min(size / page + 1, (room + page - 1) / page) * page;
  if (mapped < room) munmap(bytes + mapped, room - mapped);
  return Utf8Copy(str, bytes, size, mapped, std::move(starts));
#else
  char* bytes = static_cast<char*>(std::malloc(room));
  if (bytes == nullptr) return std::nullopt;  // the interpreter's own encoding reports it
  char* end = toml::UnitText::encode(PyUnicode_DATA(str), width, n, bytes, starts);
  if (end == nullptr) {
    std::free(bytes);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(end - bytes);
  if (char* cut = static_cast<char*>(std::realloc(bytes, size == 0 ? 1 : size)); cut != nullptr)
    bytes = cut;
  return Utf8Copy(str, bytes, size, 0, std::move(starts));
#endif
}

void Utf8Copy::release_below(std::size_t offset) {
#if defined(__linux__)
  if (mapped_ == 0 || bytes_ == nullptr) return;
  const std::size_t page = page_size();
  const std::size_t upto = std::min(offset, size_) / page * page;
  if (upto <= released_) return;
  // Once advised so, the pages are the system's again; the mapping stays, so a read there
  // (none is made) would find zeros, not fault.
  madvise(bytes_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
#else
  (void)offset;
#endif
}

void Utf8Copy::release() {
  if (bytes_ == nullptr) return;
#if defined(__linux__)
  if (mapped_ != 0) {
    munmap(bytes_, mapped_);
    bytes_ = nullptr;
    return;
  }
#endif
  std::free(bytes_);
  bytes_ = nullptr;
}

Ref deserialize_text(std::string_view text, std::optional<std::string_view> none_value,
                     ParseFailure& failure, const LoadOptions& options, Utf8Copy* copy) {
  std::optional<toml::UnitText> units;  // outlives the document, which may read from it
  Document doc;
  std::optional<PyErr> raised;
  const toml::ReadHook hook{keep_reading, &raised};
  std::optional<ReadError> error = doc.read(
      text, toml::ReadOptions{options.toml_1_1, options.parse_float != nullptr, &PYTHON_BLOCKS},
      &hook);
  if (!error) {
    std::vector<Ref> floats;
    if (options.parse_float != nullptr) {
      binding::Status called = call_parse_float(doc, options.parse_float, floats);
      if (!called.ok()) {
        failure.raised = std::move(called).error();
        return Ref();
      }
    }
    // Once read, a private copy goes as the objects are made (or at once, where its pages
    // cannot go one by one): the texts behind come from the str itself.
    std::optional<Document::TextRelease> release;
    if (copy != nullptr) {
      PyObject* str = copy->str();
      units.emplace(PyUnicode_DATA(str), static_cast<unsigned>(PyUnicode_KIND(str)),
                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)), text.size(),
                    copy->take_starts());
      if (copy->releases_pages() && Utf8Copy::release_lag() < Utf8Copy::NO_RELEASE) {
        release.emplace(Document::TextRelease{
            [](void* c, std::size_t offset) { static_cast<Utf8Copy*>(c)->release_below(offset); },
            copy, Utf8Copy::release_lag()});
        doc.take_text_from(&*units, &*release);
      } else {
        doc.take_text_from(&*units);
        copy->release();
      }
    }
    GcPause pause;
    toml::ErrorSink errors;
    toml::Walk<PyDeserializer> walk(doc, errors, none_value, text.size(), errors);
    walk.release_as_built(doc);
    walk.visitor().float_objects_ = &floats;
    Ref result = Ref::steal(walk.document());
    if (result) return result;
    error = errors.take();
    raised = std::move(walk.visitor().raised_);
  }
  if (error->offset) {
    failure.position =
        units ? toml::locate(units->utf8(), *error->offset) : toml::locate(text, *error->offset);
  }
  failure.text = error->render(failure.position);
  failure.message = std::move(error->message);
  failure.raised = std::move(raised);
  return Ref();
}

}  // namespace karvo
