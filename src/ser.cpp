// The object walker: feeds a tree of Python objects to the TOML writer, dispatching on exact
// types, ordering each dict's entries (values, arrays on key/value lines, arrays of tables,
// tables) and applying the none text. Which dicts become inline tables is the writer's choice;
// the walker only tells it which sequences mix dicts with other items.
#include "src/ser.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binding/dict.hpp"
#include "binding/error.hpp"
#include "src/datetime.hpp"
#include "src/de.hpp"
#include "toml/datetime.hpp"
#include "toml/stack.hpp"
#include "toml/text.hpp"
#include "toml/writer.hpp"

namespace karvo {

using binding::PyErr;
using binding::Ref;

namespace {

// MARK: - Type table

// The exact types the walker knows, compared by identity.
struct TypeLookup {
  PyTypeObject* none_type;
  PyTypeObject* int_type;
  PyTypeObject* bool_type;
  PyTypeObject* float_type;
  PyTypeObject* str_type;
  PyTypeObject* bytes_type;
  PyTypeObject* bytearray_type;
  PyTypeObject* list_type;
  PyTypeObject* tuple_type;
  PyTypeObject* dict_type;
  PyTypeObject* datetime_type;
  PyTypeObject* date_type;
  PyTypeObject* time_type;
};

TypeLookup TYPE_LOOKUP_STORE;
const TypeLookup* TYPE_LOOKUP = nullptr;

// Filled with TYPE_LOOKUP: what reading an aware datetime's offset needs.
PyTypeObject* DELTA_TYPE = nullptr;
PyObject* UTCOFFSET_NAME = nullptr;
PyTypeObject* TIMEZONE_TYPE = nullptr;  // datetime.timezone, which has no subclasses

// Fills TYPE_LOOKUP on first use. The capsule import may let another thread in; the table
// stored first stays. Null, with the exception pending, when Ctrl-C ended the import: that is
// the caller's interrupt, not a failed import.
const TypeLookup* type_lookup() {
  if (TYPE_LOOKUP != nullptr) [[likely]]
    return TYPE_LOOKUP;
  PyDateTime_CAPI* api = import_datetime_api();
  if (api == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
    std::string why = PyErr::fetch().text();
    binding::fault("failed to import `datetime` C API: " + why);
  }
  PyObject* utcoffset = binding::check_api(PyUnicode_InternFromString("utcoffset"));
  if (TYPE_LOOKUP == nullptr) {
    DELTA_TYPE = api->DeltaType;
    UTCOFFSET_NAME = utcoffset;
    TIMEZONE_TYPE = Py_TYPE(api->TimeZone_UTC);
    TYPE_LOOKUP_STORE = TypeLookup{
        Py_TYPE(Py_None),  &PyLong_Type,      &PyBool_Type, &PyFloat_Type, &PyUnicode_Type,
        &PyBytes_Type,     &PyByteArray_Type, &PyList_Type, &PyTuple_Type, &PyDict_Type,
        api->DateTimeType, api->DateType,     api->TimeType};
    TYPE_LOOKUP = &TYPE_LOOKUP_STORE;
    // Dicts are then read by PyDict_Next alone, as they are where the check cannot be made.
    if (!binding::check_dict_layout()) PyErr_Clear();
  } else {
    Py_DECREF(utcoffset);
  }
  return TYPE_LOOKUP;
}

// MARK: - Messages

// "{repr} ({type name})", or the type name alone when repr() raises.
std::string any_repr(PyObject* obj) {
  std::string name = "unknown";
  Ref name_obj =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name_obj) {
    PyErr_Clear();
  } else if (PyUnicode_Check(name_obj.get())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(name_obj.get(), &n);
    if (p != nullptr) {
      name.assign(p, static_cast<std::size_t>(n));
    } else {
      PyErr_Clear();
    }
  }
  Ref repr = Ref::steal(PyObject_Repr(obj));
  if (!repr) {
    PyErr_Clear();
    return name;
  }
  // A repr holding lone surrogates still describes the object.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(repr.get(), "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return name;
  }
  std::string out(PyBytes_AS_STRING(bytes.get()),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  out += " (";
  out += name;
  out += ')';
  return out;
}

// MARK: - Text

// The largest code point a str of each kind may hold; every str is stored in the narrowest kind
// its characters allow, so the widest input kind is the result's kind.
constexpr Py_UCS4 max_char_of_kind(int kind) noexcept {
  return kind == PyUnicode_1BYTE_KIND ? 0xFF : kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
}

// MARK: - Walker

// The order in which a table section takes its entries: everything written as a key/value line
// comes before the first header below the table.
enum Group : std::uint8_t { PLAIN, VALUE_ARRAYS, TABLE_ARRAYS, TABLES, GROUPS };

// One dict entry waiting to be written.
struct Entry {
  Ref key;
  Ref value;
  std::uint8_t group;
};

// How the writer lays out a list or tuple at a table entry: an array of tables when its first
// written item is a dict and so is every other written item; otherwise a value array on one
// key/value line, with any dicts in it as inline tables.
enum class SequenceShape : std::uint8_t { values, tables, mixed };

// The UTF-8 texts of non-ASCII keys, which must stay put while the walk below them runs: bumped
// out of blocks that never move, and given back in the reverse order of taking (a dict's keys
// when the dict is done), so the blocks serve one dict after another without allocating.
class KeyArena {
 public:
  struct Mark {
    std::size_t block;
    std::size_t used;
  };
  Mark mark() const noexcept { return {block_, used_}; }
  // Gives back everything taken since `m`.
  void release(Mark m) noexcept {
    block_ = m.block;
    used_ = m.used;
  }
  // Room for `n` bytes, which stays put until it is released.
  char* take(std::size_t n) {
    if (block_ < blocks_.size() && blocks_[block_].size - used_ >= n) [[likely]] {
      char* p = blocks_[block_].data.get() + used_;
      used_ += n;
      return p;
    }
    return take_fresh(n);
  }
  // Gives back the last `n` bytes of the last room taken.
  void give_back(std::size_t n) noexcept { used_ -= n; }
  std::size_t reserved() const noexcept {
    std::size_t total = 0;
    for (const Block& b : blocks_) total += b.size;
    return total;
  }
  void clear() noexcept {
    blocks_.clear();
    block_ = 0;
    used_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  // The next block, made or enlarged as needed: blocks after the current one hold nothing.
  [[gnu::noinline]] char* take_fresh(std::size_t n) {
    const std::size_t next = blocks_.empty() ? 0 : block_ + 1;
    if (next == blocks_.size()) {
      blocks_.push_back(Block{nullptr, 0});
    }
    Block& b = blocks_[next];
    if (b.size < n) {
      const std::size_t size = std::max(n, BLOCK);
      b.data = std::make_unique_for_overwrite<char[]>(size);
      b.size = size;
    }
    block_ = next;
    used_ = n;
    return b.data.get();
  }
  static constexpr std::size_t BLOCK = 4096;
  std::vector<Block> blocks_;
  std::size_t block_ = 0;
  std::size_t used_ = 0;
};

// A non-ASCII str value whose characters go straight into the result, at `at` in the output
// (between what its string form puts before and after them): no UTF-8 is made of it on the way.
// Its `length` characters of `kind` are at `data`, held by `str` until they are copied; `extra`
// counts the characters that its escapes add in the form's body `body`.
struct TextSlot {
  std::size_t at;
  Ref str;
  const void* data;
  std::size_t length;
  std::size_t extra;
  std::uint8_t kind;
  toml::detail::StringForm::Body body;
};

// The lists a walk grows as it goes down (each dict's entries, the indices of those that are
// not key/value lines, the UTF-8 of non-ASCII keys, the texts put in at the end) and the room for
// the UTF-8 of a non-ASCII value. All of them are empty between walks; their memory is kept from
// one walk to the next, as the output's is, since allocating it afresh is much of what writing a
// small document costs.
struct WalkLists {
  std::vector<Entry> entries;
  std::vector<std::size_t> others;
  KeyArena key_texts;
  std::unique_ptr<char[]> scratch;
  std::size_t scratch_size = 0;
  std::vector<TextSlot> slots;
};

// Up to these sizes the lists are kept; larger ones are given back after the walk.
constexpr std::size_t KEPT_ENTRIES_MAX = 1 << 16;
// Texts beyond this many in one write go the UTF-8 way: the slots' memory (48 bytes each, a text
// written again taking another) stays within a few megabytes, and a large output gains little.
constexpr std::size_t MAX_SLOTS = KEPT_ENTRIES_MAX;
constexpr std::size_t KEPT_TEXT_MAX = std::size_t{1} << 20;

WalkLists KEPT_LISTS;  // taken and given back with KEPT

// The output's memory, kept from one write to the next: a fresh block for each write has its
// pages mapped anew by the kernel as the text first touches them, which costs about as much as
// writing the text. One block is kept, up to KEPT_MAX bytes, which a write holds while it runs:
// a write made inside another (by a default() hook) or, in a build without the GIL, on another
// thread at once, finds it taken and uses memory of its own.
constexpr std::size_t KEPT_MAX = std::size_t{8} << 20;

struct KeptBlock {
  char* data;
  std::size_t capacity;
};

KeptBlock KEPT{nullptr, 0};
std::atomic<bool> KEPT_TAKEN{false};  // whether a write holds KEPT

// Takes KEPT when no write holds it. Only a build without the GIL needs the atomic exchange,
// whose full barrier costs a tenth of writing a small document: with the GIL, the thread running
// here holds it, and a write that could meet the flag at once (inside a default() hook, or on a
// thread the hook let in) sees it through the GIL's own ordering.
bool take_kept() noexcept {
#ifdef Py_GIL_DISABLED
  return !KEPT_TAKEN.exchange(true, std::memory_order_acquire);
#else
  if (KEPT_TAKEN.load(std::memory_order_relaxed)) return false;
  KEPT_TAKEN.store(true, std::memory_order_relaxed);
  return true;
#endif
}

class KeptStorage final : public toml::BufferStorage {
 public:
  KeptStorage() : own_(take_kept()) {
    if (own_) {
      block_ = KEPT;
      lists_ = &KEPT_LISTS;
    } else {
      local_lists_ = std::make_unique<WalkLists>();
      lists_ = local_lists_.get();
    }
  }
  ~KeptStorage() {
    if (!own_) {
      std::free(block_.data);
      return;
    }
    if (block_.capacity > KEPT_MAX) {
      std::free(block_.data);
      block_ = KeptBlock{nullptr, 0};
    }
    KEPT = block_;
    tidy(KEPT_LISTS);
    KEPT_TAKEN.store(false, std::memory_order_release);
  }
  KeptStorage(const KeptStorage&) = delete;
  KeptStorage& operator=(const KeptStorage&) = delete;

  // The walk's lists, kept with the block.
  WalkLists& lists() noexcept { return *lists_; }

  char* resize(char* /*data*/, std::size_t /*size*/, std::size_t& capacity) override {
    if (capacity > block_.capacity) {
      void* p = std::realloc(block_.data, capacity);
      if (p == nullptr) return nullptr;
      block_ = KeptBlock{static_cast<char*>(p), capacity};
    }
    capacity = block_.capacity;
    return block_.data;
  }

 private:
  // Empties the lists for the next walk, giving back what grew beyond the kept sizes.
  static void tidy(WalkLists& l) noexcept {
    l.entries.clear();
    l.others.clear();
    l.key_texts.release(KeyArena::Mark{0, 0});
    if (l.entries.capacity() > KEPT_ENTRIES_MAX) std::vector<Entry>().swap(l.entries);
    if (l.others.capacity() > KEPT_ENTRIES_MAX) std::vector<std::size_t>().swap(l.others);
    if (l.slots.capacity() > KEPT_ENTRIES_MAX) std::vector<TextSlot>().swap(l.slots);
    if (l.key_texts.reserved() > KEPT_TEXT_MAX) l.key_texts.clear();
    if (l.scratch_size > KEPT_TEXT_MAX) {
      l.scratch.reset();
      l.scratch_size = 0;
    }
  }

  KeptBlock block_{nullptr, 0};
  WalkLists* lists_;
  std::unique_ptr<WalkLists> local_lists_;  // when another write holds KEPT
  bool own_;                                // holds KEPT, to give back
};

// Releases what a dict pushed onto the shared lists when the dict is done.
class EntryScope {
 public:
  EntryScope(std::vector<Entry>& entries, std::vector<std::size_t>& others, KeyArena& key_texts)
      : entries_(entries),
        others_(others),
        key_texts_(key_texts),
        base_(entries.size()),
        others_base_(others.size()),
        key_mark_(key_texts.mark()) {}
  // Most scopes hold nothing by their end (their entries went out straight): only the others go
  // out of line, where inlined into write_dict they call the reference destructor for each.
  ~EntryScope() {
    if (entries_.size() != base_) [[unlikely]]
      drop_entries();
    others_.resize(others_base_);
    key_texts_.release(key_mark_);
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

  std::size_t base() const noexcept { return base_; }
  std::size_t others_base() const noexcept { return others_base_; }

 private:
  [[gnu::noinline]] void drop_entries() noexcept { entries_.resize(base_); }

  std::vector<Entry>& entries_;
  std::vector<std::size_t>& others_;
  KeyArena& key_texts_;
  std::size_t base_;
  std::size_t others_base_;
  KeyArena::Mark key_mark_;
};

constexpr const char* RECURSION_WHERE = " while serializing to TOML";

// Deepest nesting of dicts, lists and tuples written. Each level takes a few hundred bytes of
// native stack, whatever the interpreter's recursion limit allows: this bound keeps a raised
// limit from overflowing the stack. It lies above what the interpreter's own guard allows at
// its default limits, so there that guard still speaks first.
constexpr std::size_t MAX_DEPTH = 12000;
// The interpreter's guard counts levels, not bytes, and a default() hook that nests its argument
// puts the interpreter's own frames between the walk's: on 3.13, whose guard allows 10,000 such
// levels, that passed the usual 8 MiB. The walk therefore also ends, with the guard's error,
// where the thread's stack is nearly spent (toml::StackBound).

// A set of object addresses: open addressing with linear probing, at most a quarter full. Erasing
// moves the entries after the gap back, so no tombstones pile up over a long walk.
class AddressSet {
 public:
  // False when `p` is in the set already.
  bool insert(PyObject* p) {
    if (4 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = home(p);
    for (; slots_[i] != nullptr; i = (i + 1) & mask_) {
      if (slots_[i] == p) return false;
    }
    slots_[i] = p;
    ++count_;
    return true;
  }
  void erase(PyObject* p) {
    std::size_t i = home(p);
    for (; slots_[i] != p; i = (i + 1) & mask_) {
      if (slots_[i] == nullptr) return;
    }
    for (std::size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
      // The entry at j may fill the gap at i when i lies on its way from its home slot to j.
      if (((j - home(slots_[j])) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = nullptr;
    --count_;
  }

 private:
  std::size_t home(PyObject* p) const noexcept {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> shift_) & mask_;
  }
  void grow() {
    std::vector<PyObject*> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
    count_ = 0;
    for (PyObject* p : old) {
      if (p != nullptr) insert(p);
    }
  }

  std::vector<PyObject*> slots_;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// The dicts, lists and tuples being written, outermost first, so that a container met again
// inside itself is caught. The first levels, all that most documents have, are compared with the
// container; deeper ones go into a set of addresses too, so the check costs the same at any depth.
class ContainerPath {
 public:
  // Puts `c` on the path; false when it is on it already.
  bool enter(PyObject* c) {
    if (depth_ < SCANNED) {
      if (among_first(c, depth_)) return false;
      first_[depth_] = c;
#if KARVO_SSE2
      low_[depth_] = low_bits(c);
#endif
    } else if (among_first(c, SCANNED) || !deep_.insert(c)) {
      return false;
    }
    ++depth_;
    return true;
  }
  void leave(PyObject* c) {
    if (--depth_ >= SCANNED) deep_.erase(c);
  }
  std::size_t depth() const noexcept {
    return depth_;
  }

 private:
  static constexpr std::size_t SCANNED = 16;
  // Whether `c` is among the first `n` levels. A few are compared one by one; more, by the low
  // halves of their addresses, four a step with SSE2, and only a match of those is compared in
  // full. Levels from `n` on hold what earlier paths left there: their lanes are masked off.
  bool among_first(PyObject* c, std::size_t n) const noexcept {
#if KARVO_SSE2
    if (n > 4) {
      const __m128i want = _mm_set1_epi32(static_cast<int>(low_bits(c)));
      const auto* lows = reinterpret_cast<const __m128i*>(low_);
      unsigned marks = 0;
      for (std::size_t v = 0; v < SCANNED / 4; ++v) {
        const __m128i eq = _mm_cmpeq_epi32(_mm_load_si128(lows + v), want);
        marks |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq))) << (4 * v);
      }
      marks &= (1u << n) - 1;
      for (; marks != 0; marks &= marks - 1) {
        if (first_[std::countr_zero(marks)] == c) return true;
      }
      return false;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
      if (first_[i] == c) return true;
    }
    return false;
  }
#if KARVO_SSE2
  static std::uint32_t low_bits(PyObject* c) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(c));
  }
  alignas(16) std::uint32_t low_[SCANNED] = {};
#endif
  PyObject* first_[SCANNED] = {};
  AddressSet deep_;
  std::size_t depth_ = 0;
};

// Keeps a container on the path while it is written.
class PathScope {
 public:
  PathScope(ContainerPath& path, PyObject* container)
      : path_(path), container_(container), entered_(path.enter(container)) {}
  ~PathScope() {
    if (entered_) path_.leave(container_);
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
  // False when the container was on the path already.
  bool entered() const noexcept { return entered_; }

 private:
  ContainerPath& path_;
  PyObject* container_;
  bool entered_;
};

// Writes objects through the writer. Holds what the whole walk shares: the options with the none
// text (borrowed for the call), TYPE_LOOKUP and the output. Every step returns false after
// recording the error.
class SerializePyObject {
 public:
  SerializePyObject(const WriteOptions& options, const TypeLookup& types, toml::Output& out,
                    WalkLists& lists)
      : none_(options.none_value),
        options_(options),
        looks_again_(options.second_look),
        types_(types),
        out_(out),
        home_(lists),
        entries_(std::move(lists.entries)),
        others_(std::move(lists.others)),
        key_texts_(std::move(lists.key_texts)),
        scratch_(std::move(lists.scratch)),
        scratch_size_(lists.scratch_size),
        slots_(std::move(lists.slots)),
        slots_on_(!options.utf8_bytes) {
    if (none_) max_char_ = toml::measure_utf8(*none_).max_char;
  }
  // The lists go back for the next walk; held here meanwhile, so the hot loops reach them
  // without going through the storage.
  ~SerializePyObject() {
    home_.entries = std::move(entries_);
    home_.others = std::move(others_);
    home_.key_texts = std::move(key_texts_);
    home_.scratch = std::move(scratch_);
    home_.scratch_size = scratch_size_;
    slots_.clear();
    home_.slots = std::move(slots_);
  }
  SerializePyObject(const SerializePyObject&) = delete;
  SerializePyObject& operator=(const SerializePyObject&) = delete;

  // Inlined at each caller: the dispatch then follows the caller's own branches (a call here
  // cost up to a tenth of a large document's write).
  [[gnu::always_inline]] bool write(PyObject* obj, toml::Writer& w) {
    PyTypeObject* t = Py_TYPE(obj);
    // Exact types only, in this order: a subclass matches nothing and is refused.
    if (t == types_.none_type) return w.write_string(none_ ? *none_ : "null");
    if (t == types_.int_type) return write_int(obj, w);
    if (t == types_.bool_type) return w.write_boolean(obj == Py_True);
    if (t == types_.float_type) return w.write_float(PyFloat_AS_DOUBLE(obj));
    if (t == types_.str_type) return write_str(obj, w);
    if (t == types_.dict_type) return write_dict(obj, w);
    if (t == types_.list_type) return write_sequence(obj, true, w);
    if (t == types_.tuple_type) return write_sequence(obj, false, w);
    return write_rare(obj, w);
  }

  // The largest code point written: 127 for ASCII text.
  Py_UCS4 max_char() const noexcept { return max_char_; }
  // The str values whose characters the result is to take, in the order of their places.
  std::vector<TextSlot>& slots() noexcept { return slots_; }

  // A walk of exact types that only finds out whether the second look is needed: it ends at the
  // first object of no known type, without describing it.
  void probe() noexcept { probing_ = true; }
  bool met_unknown() const noexcept { return met_unknown_; }

  // After a failed write that a signal handler ended: sets its exception as the pending one.
  bool restore_interrupt() {
    if (!interrupt_) return false;
    std::move(*interrupt_).restore();
    interrupt_.reset();
    return true;
  }

  // The writer error after a failed write: the text of a Python exception met on the way, or
  // the output's own message.
  std::string take_error() {
    if (py_error_) return binding::error_text(std::move(*py_error_));
    return std::move(out_.error);
  }

  // The same, with the exception itself and whether a type was refused.
  WriteFailure take_failure() {
    WriteFailure failure;
    if (interrupt_) {
      // Goes on as it is: it is no Exception, so it becomes no writer error.
      failure.cause = std::move(interrupt_);
      interrupt_.reset();
    } else if (py_error_) {
      failure.text = py_error_->text();
      failure.type_error = PyErr_GivenExceptionMatches(py_error_->type(), PyExc_TypeError) != 0;
      failure.cause = std::move(py_error_);
      py_error_.reset();
    } else {
      failure.text = std::move(out_.error);
      failure.type_error = type_refused_;
    }
    return failure;
  }

 private:
  // Takes the exception pending in the interpreter; it becomes the writer error's text once the
  // walk has unwound, since its str() may need the recursion depth that ran out. Ctrl-C met in
  // Python code run by the walk stays what it is.
  bool map_py_err() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      interrupt_.emplace(PyErr::fetch());
      return false;
    }
    py_error_.emplace(PyErr::fetch());
    return false;
  }

  // Looks for signals once about SIGNAL_INTERVAL values have been written since the last look.
  // A container counts all its items when it is entered (one count for many small ones), and
  // one with more items than that also looks every SIGNAL_INTERVAL items (`look_at` below); a
  // long text counts one value per 256 bytes.
  bool count_values(std::size_t n) {
    until_signals_ -= static_cast<std::int64_t>(n);
    if (until_signals_ > 0) [[likely]]
      return true;
    return check_signals();
  }

  [[gnu::noinline]] bool count_text(std::size_t bytes) { return count_values(bytes >> 8); }

  // Runs the interpreter's signal handlers, as its own loop would between instructions. An
  // exception one raises (KeyboardInterrupt for Ctrl-C) ends the write and reaches the caller
  // unchanged. A handler is Python code: it may change what is being written, as a time zone's
  // utcoffset may, and every step is ready for that.
  [[gnu::noinline]] bool check_signals() {
    until_signals_ = SIGNAL_INTERVAL;
    if (PyErr_CheckSignals() == 0) return true;
    interrupt_.emplace(PyErr::fetch());
    return false;
  }

  // The UTF-8 of a str. ASCII text is its own; other text is encoded from the str's own
  // characters into the scratch room (valid until the next call), or into a text of its own with
  // `lasting`, unless the str holds its UTF-8 already. Nothing is cached in the str.
  bool utf8(PyObject* str, std::string_view& text, bool lasting = false) {
    if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
      text = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
      return true;
    }
    return wide_utf8(str, text, lasting);
  }

  [[gnu::noinline]] bool wide_utf8(PyObject* str, std::string_view& text, bool lasting) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return map_py_err();
#endif
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    if (PyUnicode_IS_ASCII(str)) {
      text = std::string_view(static_cast<const char*>(data), n);
      return true;
    }
    const int kind = PyUnicode_KIND(str);
    if (const Py_UCS4 max = max_char_of_kind(kind); max > max_char_) max_char_ = max;
    const auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(str);
    if (compact->utf8 != nullptr) {
      text = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
      return true;
    }
    const std::size_t bound = n * toml::utf8_room_per_unit(static_cast<unsigned>(kind));
    char* start;
    if (lasting) {
      start = key_texts_.take(bound);
    } else {
      if (scratch_size_ < bound) {
        scratch_size_ = std::max(bound, 2 * scratch_size_);
        scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
      }
      start = scratch_.get();
    }
    char* end = toml::encode_utf8_units(data, static_cast<unsigned>(kind), n, start);
    if (end == nullptr) {
      if (lasting) key_texts_.give_back(bound);
      // A lone surrogate: the interpreter's encoder gives its error, caching nothing.
      Py_ssize_t size = 0;
      const char* p = PyUnicode_AsUTF8AndSize(str, &size);
      if (p == nullptr) return map_py_err();
      text = std::string_view(p, static_cast<std::size_t>(size));
      return true;
    }
    const auto size = static_cast<std::size_t>(end - start);
    if (lasting) key_texts_.give_back(bound - size);
    text = std::string_view(start, size);
    return true;
  }

  bool write_int(PyObject* obj, toml::Writer& w) {
    // An int of one digit, as most are, read from the object without a call.
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) [[likely]] {
      return w.write_integer(PyUnstable_Long_CompactValue(number));
    }
#else
    if (const Py_ssize_t size = Py_SIZE(obj); size >= -1 && size <= 1) [[likely]] {
      // Zero may have no digit stored.
      const auto digit = size == 0 ? 0 : reinterpret_cast<PyLongObject*>(obj)->ob_digit[0];
      return w.write_integer(static_cast<std::int64_t>(size) * static_cast<std::int64_t>(digit));
    }
#endif
    // The C long conversion where it is 64 bits wide: its OverflowError text is the one users
    // see ("Python int too large to convert to C long").
#if LONG_MAX == INT64_MAX
    long long v = PyLong_AsLong(obj);
#else
    long long v = PyLong_AsLongLong(obj);
#endif
    if (v == -1 && PyErr_Occurred()) return map_py_err();
    return w.write_integer(v);
  }

  bool write_str(PyObject* obj, toml::Writer& w) {
    if (!PyUnicode_IS_COMPACT_ASCII(obj)) [[unlikely]]
      return write_wide_str(obj, w);
    return write_text(std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))),
                      w);
  }

  bool write_text(std::string_view text, toml::Writer& w) {
    if (text.size() >= 1024) [[unlikely]] {
      if (!count_text(text.size())) return false;
    }
    return w.write_string(text);
  }

  [[gnu::noinline]] bool write_wide_str(PyObject* obj, toml::Writer& w) {
    bool placed = false;
    if (slots_on_ && slots_.size() < MAX_SLOTS && !write_str_slot(obj, w, placed)) return false;
    if (placed) return true;
    std::string_view text;
    return wide_utf8(obj, text, false) && write_text(text, w);
  }

  template <bool Full>
  static toml::detail::UnitScan scan_str(const void* data, int kind, std::size_t n) noexcept {
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        return toml::detail::scan_units<Full>(static_cast<const Py_UCS1*>(data), n);
      case PyUnicode_2BYTE_KIND:
        return toml::detail::scan_units<Full>(static_cast<const Py_UCS2*>(data), n);
      default:
        return toml::detail::scan_units<Full>(static_cast<const Py_UCS4*>(data), n);
    }
  }

  // A non-ASCII str as a slot that the result takes its characters into: encoding it as UTF-8
  // here and decoding that again into the result cost more than the rest of writing it.
  // `placed` stays false where the text goes the UTF-8 way: one with a lone surrogate, whose
  // error that way gives.
  [[gnu::noinline]] bool write_str_slot(PyObject* str, toml::Writer& w, bool& placed) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return map_py_err();
#endif
    if (PyUnicode_IS_ASCII(str)) return true;
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    const bool basic = w.strings_basic();
    const toml::detail::UnitScan scan =
        basic ? scan_str<false>(data, kind, n) : scan_str<true>(data, kind, n);
    if (scan.surrogate) return true;
    if (n >= 1024 && !count_text(n)) return false;
    const toml::detail::StringForm form =
        basic ? toml::detail::BASIC_FORM : w.string_form(scan.traits);
    std::size_t at = 0;
    if (!w.write_string_slot(form, at)) return false;
    using Body = toml::detail::StringForm::Body;
    const std::size_t extra = form.body == Body::escaped ? scan.escapes_extra
                              : form.body == Body::escaped_lines
                                  ? scan.escapes_extra - scan.newlines
                                  : 0;
    slots_.push_back(
        TextSlot{at, Ref::borrow(str), data, n, extra, static_cast<std::uint8_t>(kind), form.body});
    if (const Py_UCS4 max = max_char_of_kind(kind); max > max_char_) max_char_ = max;
    placed = true;
    return true;
  }

  [[gnu::noinline]] bool write_rare(PyObject* obj, toml::Writer& w) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == types_.datetime_type) return write_datetime(obj, w);
    if (t == types_.date_type) return write_date(obj, w);
    if (t == types_.time_type) return write_time(obj, w);
    if (t == types_.bytes_type || t == types_.bytearray_type) return write_bytes(obj, w);
    return write_unknown(obj, w);
  }

  // MARK: Containers

  [[gnu::noinline]] bool too_deep() {
    return out_.fail("nesting is deeper than the limit of " + std::to_string(MAX_DEPTH) +
                     " levels");
  }

  // A container met again inside itself would be written level after level up to the recursion
  // limit, each level under a header naming all the levels above: text that grows with the
  // square of the limit times the key length. It ends now, as the limit would end it.
  bool container_inside_itself() {
    PyErr_SetString(PyExc_RecursionError,
                    (std::string("maximum recursion depth exceeded") + RECURSION_WHERE).c_str());
    return map_py_err();
  }

  bool write_dict(PyObject* dict, toml::Writer& w) {
    binding::RecursionGuard guard(recursion_, RECURSION_WHERE);
    if (!guard.entered()) return map_py_err();
    if (path_.depth() >= MAX_DEPTH) return too_deep();
    if (stack_.spent_at(path_.depth())) [[unlikely]]
      return container_inside_itself();
    PathScope on(path_, dict);
    if (!on.entered()) return container_inside_itself();

    const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
    if (!count_values(size)) return false;

    EntryScope scope(entries_, others_, key_texts_);
    entries_.reserve(scope.base() + size);
    if (looks_again_ || size >= SIGNAL_INTERVAL) [[unlikely]]
      return write_gathered_dict(dict, size, w, scope);

    // Exact types and no signal looks: the key/value lines of exact str keys whose values run no
    // Python code when written go out straight from the dict, which nothing can change
    // meanwhile; its arrays and tables are held for later, as gathered entries are. From the
    // first other entry on, the rest is gathered (an inline table keeps the dict's order: there
    // its first array or table ends the straight part too).
    toml::OpenTable table;
    if (!w.begin_table(table)) return false;
    const bool in_line = table.is_inline();
    Py_ssize_t pos = 0;
    Py_ssize_t before;      // where the entry last taken was looked for
    PyObject* key;          // borrowed
    PyObject* value;        // borrowed
    bool straight = false;  // whether a line went out straight
    bool odd_keys = false;
    std::size_t left = size;  // entries not yet taken
    for (;;) {
      before = pos;
      if (!binding::dict_next(dict, &pos, &key, &value)) break;
      --left;
      if (!none_ && (key == Py_None || value == Py_None)) continue;
      const LineValue kind = line_value(value);
      if (kind >= HELD_TABLE) {
        if (left == 0 && entries_.size() == scope.base() && Py_TYPE(key) == types_.str_type) {
          // The dict's last entry, with nothing held before it: it would be written next, in
          // any table, so it is written now. Nothing is read from the dict after it, and its
          // key and value are held while Python code that its contents may run goes on.
          return write_last_entry(table, key, value) && table.end();
        }
        if (in_line) {
          odd_keys |= gather_entries(dict, pos, key, value);
          break;
        }
        odd_keys |= Py_TYPE(key) != types_.str_type;
        others_.push_back(entries_.size());
        entries_.push_back(Entry{Ref::borrow(key), Ref::borrow(value),
                                 kind == HELD_TABLE ? TABLES : VALUE_ARRAYS});
        continue;
      }
      if (Py_TYPE(key) != types_.str_type || kind == OTHER_LINE) [[unlikely]] {
        odd_keys |= gather_entries(dict, pos, key, value);
        break;
      }
      std::string_view text;
      if (!key_text(key, text)) return false;
      if (!table.entry(text, [&](toml::Writer& ew) { return write_line(kind, value, ew); }))
        return false;
      straight = true;
    }
    std::unique_ptr<std::unordered_set<std::string_view>> seen;
    std::vector<Ref> straight_keys;  // held while `seen` names them
    if (odd_keys) [[unlikely]] {
      seen = std::make_unique<std::unordered_set<std::string_view>>();
      if (straight && !see_straight_keys(dict, before, *seen, straight_keys)) return false;
    }
    // The held arrays and tables go with the gathered entries, in the dict's order.
    return write_entries<false>(table, scope.base(), scope.others_base(), seen.get()) &&
           table.end();
  }

  [[gnu::noinline]] bool write_last_entry(toml::OpenTable& table, PyObject* key, PyObject* value) {
    const Ref held_key = Ref::borrow(key);
    const Ref held_value = Ref::borrow(value);
    std::string_view text;
    if (!key_text(key, text)) return false;
    return table.entry(text, [&](toml::Writer& ew) { return write(value, ew); });
  }

  // The entry taken (not a None to drop) and those after it, from where `pos` looks on,
  // gathered; gives whether a key is not an exact str (only those can give the same text as
  // another key).
  [[gnu::noinline]] bool gather_entries(PyObject* dict, Py_ssize_t pos, PyObject* key,
                                        PyObject* value) {
    bool odd_keys = false;
    do {
      if (!none_ && (key == Py_None || value == Py_None)) continue;
      const std::uint8_t group = group_of(Py_TYPE(value));
      odd_keys |= Py_TYPE(key) != types_.str_type;
      if (group != PLAIN) others_.push_back(entries_.size());
      entries_.push_back(Entry{Ref::borrow(key), Ref::borrow(value), group});
    } while (binding::dict_next(dict, &pos, &key, &value));
    return odd_keys;
  }

  // The group of a dict entry by its value's type; arrays of tables are told from the other
  // arrays when the arrays are written.
  std::uint8_t group_of(PyTypeObject* vt) const noexcept {
    return vt == types_.dict_type                              ? TABLES
           : vt == types_.list_type || vt == types_.tuple_type ? VALUE_ARRAYS
                                                               : PLAIN;
  }

  // What a dict entry's value is to the straight walk, told by one look at its type: a line
  // value whose writing runs no Python code (a number, a short str, a date, a time without a
  // zone, a datetime without one or with a TzInfo that answers from its fields, a None written
  // as the none text), another line value, or a table or an array to hold.
  enum LineValue : std::uint8_t {
    STR_LINE,
    INT_LINE,
    FLOAT_LINE,
    BOOL_LINE,
    DATE_LINE,
    TIME_LINE,
    DATETIME_LINE,
    NONE_LINE,
    OTHER_LINE,
    HELD_TABLE,
    HELD_ARRAY,
  };
  [[gnu::always_inline]] LineValue line_value(PyObject* value) const noexcept {
    if (const LineValue kind = inert_kind(value); kind != OTHER_LINE) return kind;
    PyTypeObject* t = Py_TYPE(value);  // a long str goes on to OTHER_LINE below
    if (t == types_.dict_type) return HELD_TABLE;
    if (t == types_.list_type || t == types_.tuple_type) return HELD_ARRAY;
    if (t == types_.date_type) return DATE_LINE;
    if (t == types_.time_type) {
      return !has_tzinfo(value) || reinterpret_cast<PyDateTime_Time*>(value)->tzinfo == Py_None
                 ? TIME_LINE
                 : OTHER_LINE;
    }
    if (t == types_.datetime_type) {
      if (!has_tzinfo(value)) return DATETIME_LINE;
      PyObject* tz = reinterpret_cast<PyDateTime_DateTime*>(value)->tzinfo;  // borrowed
      int seconds = 0;
      return tz == Py_None || own_offset_seconds(tz, UTCOFFSET_NAME, seconds) ? DATETIME_LINE
                                                                              : OTHER_LINE;
    }
    return value == Py_None ? NONE_LINE : OTHER_LINE;  // None is dropped without a none text
  }
  // A line value of a kind that `line_value` found, written without looking at its type again.
  [[gnu::always_inline]] bool write_line(LineValue kind, PyObject* value, toml::Writer& w) {
    switch (kind) {
      case STR_LINE:
        return write_str(value, w);
      case INT_LINE:
        return write_int(value, w);
      case FLOAT_LINE:
        return w.write_float(PyFloat_AS_DOUBLE(value));
      case BOOL_LINE:
        return w.write_boolean(value == Py_True);
      case DATE_LINE:
        return write_date(value, w);
      case TIME_LINE:
        return write_time(value, w);
      case DATETIME_LINE:
        return write_datetime(value, w);
      default:
        return write(value, w);
    }
  }

  // The texts of the lines written straight (the entries looked for before `before`), for the
  // check of repeated key texts that odd keys need. Nothing has run since they were written,
  // so the dict holds them as it did. Their strs are held, since the views are theirs.
  [[gnu::noinline]] bool see_straight_keys(PyObject* dict, Py_ssize_t before,
                                           std::unordered_set<std::string_view>& seen,
                                           std::vector<Ref>& held) {
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    while (pos < before && binding::dict_next(dict, &pos, &key, &value)) {
      if (!none_ && (key == Py_None || value == Py_None)) continue;
      if (group_of(Py_TYPE(value)) != PLAIN) continue;  // held, and seen when written
      std::string_view text;
      if (!key_text(key, text)) return false;
      held.push_back(Ref::borrow(key));
      seen.insert(text);
    }
    return true;
  }

  // A dict with the second look, or long enough to look for signals on the way: its entries
  // are gathered first, so that the dict cannot change while it is iterated.
  [[gnu::noinline]] bool write_gathered_dict(PyObject* dict, std::size_t size, toml::Writer& w,
                                             const EntryScope& scope) {
    const std::size_t base = scope.base();
    bool odd_keys = false;
    Py_ssize_t pos = 0;
    PyObject* key;    // borrowed
    PyObject* value;  // borrowed
    const bool looks_again = looks_again_;
    while (binding::dict_next(dict, &pos, &key, &value)) {
      if (!none_ && (key == Py_None || value == Py_None)) continue;
      PyTypeObject* vt = Py_TYPE(value);
      // The common exact types are told apart from the rest without reading the type table.
      if (looks_again && vt != &PyUnicode_Type && vt != &PyLong_Type && vt != &PyDict_Type &&
          vt != &PyFloat_Type && vt != &PyBool_Type &&
          !((vt == &PyList_Type || vt == &PyTuple_Type) && first_item_known(value))) [[unlikely]] {
        if (!look_at_value(value)) return false;
        if (value == nullptr) continue;
        vt = Py_TYPE(value);
      }
      const std::uint8_t group = group_of(vt);
      // Only keys that are not exact str can give the same text as another key.
      odd_keys |= Py_TYPE(key) != types_.str_type;
      if (group != PLAIN) others_.push_back(entries_.size());
      entries_.push_back(Entry{Ref::borrow(key), Ref::borrow(value), group});
    }

    toml::OpenTable table;
    if (!w.begin_table(table)) return false;
    std::unique_ptr<std::unordered_set<std::string_view>> seen;
    if (odd_keys) seen = std::make_unique<std::unordered_set<std::string_view>>();
    const bool done = size < SIGNAL_INTERVAL
                          ? write_entries<false>(table, base, scope.others_base(), seen.get())
                          : write_long_entries(table, base, scope.others_base(), seen.get());
    return done && table.end();
  }

  [[gnu::noinline]] bool write_long_entries(toml::OpenTable& table, std::size_t base,
                                            std::size_t others_base,
                                            std::unordered_set<std::string_view>* seen) {
    return write_entries<true>(table, base, others_base, seen);
  }

  // Writes a dict's entries, from `base` on in entries_, group by group: the key/value lines in
  // one pass over all of them, then the others (from `others_base` on in others_) in a pass
  // for each of their groups. Only a dict with more entries than SIGNAL_INTERVAL looks for
  // signals on the way (`long_dict`): the check then costs the many small ones nothing.
  template <bool long_dict>
  [[gnu::always_inline]] bool write_entries(toml::OpenTable& table, std::size_t base,
                                            std::size_t others_base,
                                            std::unordered_set<std::string_view>* seen) {
    const std::size_t end = entries_.size();
    const std::size_t others_end = others_.size();
    [[maybe_unused]] std::size_t until_look = SIGNAL_INTERVAL;
    // An inline table takes its entries in any order: the dict's own order is kept, in one pass.
    if (table.is_inline() || others_base == others_end) {
      for (std::size_t i = base; i < end; ++i) {
        if (!write_entry<long_dict>(table, i, until_look, seen)) return false;
      }
      return true;
    }
    for (std::size_t i = base; i < end; ++i) {
      if (entries_[i].group != PLAIN) continue;
      if (!write_entry<long_dict>(table, i, until_look, seen)) return false;
    }
    bool table_arrays = false;
    for (std::uint8_t group : {VALUE_ARRAYS, TABLE_ARRAYS, TABLES}) {
      if (group == TABLE_ARRAYS && !table_arrays) continue;
      for (std::size_t o = others_base; o < others_end; ++o) {
        const std::size_t i = others_[o];
        if (entries_[i].group != group) continue;
        // Arrays of tables go after the arrays that are key/value lines, since their headers
        // close the table to further lines.
        if (group == VALUE_ARRAYS &&
            sequence_shape(entries_[i].value.get()) == SequenceShape::tables) {
          entries_[i].group = TABLE_ARRAYS;
          table_arrays = true;
          continue;
        }
        if (!write_entry<long_dict>(table, i, until_look, seen)) return false;
      }
    }
    return true;
  }

  template <bool long_dict>
  [[gnu::always_inline]] bool write_entry(toml::OpenTable& table, std::size_t i,
                                          std::size_t& until_look,
                                          std::unordered_set<std::string_view>* seen) {
    if constexpr (long_dict) {
      if (--until_look == 0) {
        until_look = SIGNAL_INTERVAL;
        if (!check_signals()) return false;
      }
    }
    // Entries may move when nested dicts push theirs; the objects stay owned meanwhile.
    PyObject* entry_key = entries_[i].key.get();
    PyObject* entry_value = entries_[i].value.get();
    std::string_view text;
    if (!key_text(entry_key, text)) return false;
    if (seen && !seen->insert(text).second) {
      std::string message = "duplicate key: `";
      message += text;
      message += '`';
      return out_.fail(message);
    }
    return table.entry(text, [&](toml::Writer& ew) { return write(entry_value, ew); });
  }

  // A first written item other than a dict makes a value array whatever follows: no scan then.
  SequenceShape sequence_shape(PyObject* seq) const {
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = Py_SIZE(seq);
    Py_ssize_t i = 0;
    if (!none_) {
      while (i < n && items[i] == Py_None) ++i;
    }
    if (i == n || Py_TYPE(items[i]) != types_.dict_type) return SequenceShape::values;
    for (++i; i < n; ++i) {
      PyObject* item = items[i];
      if (Py_TYPE(item) != types_.dict_type && (none_ || item != Py_None)) {
        return SequenceShape::mixed;
      }
    }
    return SequenceShape::tables;
  }

  bool write_sequence(PyObject* seq, bool is_list, toml::Writer& w) {
    binding::RecursionGuard guard(recursion_, RECURSION_WHERE);
    if (!guard.entered()) return map_py_err();
    if (path_.depth() >= MAX_DEPTH) return too_deep();
    if (stack_.spent_at(path_.depth())) [[unlikely]]
      return container_inside_itself();
    PathScope on(path_, seq);
    if (!on.entered()) return container_inside_itself();
    const Py_ssize_t n = Py_SIZE(seq);
    if (looks_again_ && !first_item_known(seq)) [[unlikely]] {
      bool needs;
      if (!first_item_needs_look(seq, needs)) return false;
      if (needs) return write_looked_sequence(seq, w);
    }
    toml::OpenArray array;
    const SequenceShape shape = sequence_shape(seq);
    if (!w.begin_array(array, static_cast<std::size_t>(n), shape == SequenceShape::mixed,
                       shape == SequenceShape::values)) {
      return false;
    }
    if (!count_values(static_cast<std::size_t>(n))) return false;
    const bool done = n < static_cast<Py_ssize_t>(SIGNAL_INTERVAL)
                          ? write_items<false>(seq, is_list, n, array)
                          : write_long_items(seq, is_list, n, array);
    return done && array.end();
  }

  [[gnu::noinline]] bool write_long_items(PyObject* seq, bool is_list, Py_ssize_t n,
                                          toml::OpenArray& array) {
    return write_items<true>(seq, is_list, n, array);
  }

  // Writes the items of a list or tuple; a long one looks for signals on the way.
  template <bool long_sequence>
  [[gnu::always_inline]] bool write_items(PyObject* seq, bool is_list, Py_ssize_t n,
                                          toml::OpenArray& array) {
    [[maybe_unused]] Py_ssize_t look_at = SIGNAL_INTERVAL;
    // Items are looked at only in a sequence that has one of no known type.
    const bool look_at_items = looks_again_ && !all_items_known(seq);
    // A list is indexed afresh each step: Python code run by an item may shrink it.
    for (Py_ssize_t i = 0; i < n && i < Py_SIZE(seq); ++i) {
      if constexpr (long_sequence) {
        if (i == look_at) {
          look_at += SIGNAL_INTERVAL;
          if (!check_signals()) return false;
        }
      }
      PyObject* borrowed = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
      if (!none_ && borrowed == Py_None) continue;
      // Writing a number or a short text runs no Python code that could drop it from the
      // list: it is written as borrowed. (A long text may look for signals on the way.)
      if (!look_at_items) [[likely]] {
        if (const LineValue kind = inert_kind(borrowed); kind != OTHER_LINE) [[likely]] {
          if (!array.element([&](toml::Writer& ew) { return write_line(kind, borrowed, ew); }))
            return false;
          continue;
        }
      }
      Ref item = Ref::borrow(borrowed);
      if (look_at_items) [[unlikely]] {
        if (!look_at_item(item)) return false;
        if (!item) continue;
      }
      if (!array.element([&](toml::Writer& ew) { return write(item.get(), ew); })) return false;
    }
    return true;
  }

  // The kind of a value whose writing runs no Python code and looks for no signal: a number or
  // a short text; OTHER_LINE for any other.
  [[gnu::always_inline]] LineValue inert_kind(PyObject* obj) const noexcept {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == types_.int_type) return INT_LINE;
    if (t == types_.float_type) return FLOAT_LINE;
    if (t == types_.str_type) return short_str(obj) ? STR_LINE : OTHER_LINE;
    if (t == types_.bool_type) return BOOL_LINE;
    return OTHER_LINE;
  }
  // Whether a str is below 256 characters, so below 1024 bytes of UTF-8: it counts as one value.
  static bool short_str(PyObject* str) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(str)) return false;  // its length is known only once it is
#endif
    return PyUnicode_GET_LENGTH(str) < 256;
  }

  // Each byte counts as a value. A signal handler may resize a bytearray, so its buffer and size
  // are read afresh after each look for signals.
  bool write_bytes(PyObject* obj, toml::Writer& w) {
    const bool is_bytes = Py_TYPE(obj) == types_.bytes_type;
    auto data = [&] { return is_bytes ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj); };
    auto size = [&] {
      return static_cast<std::size_t>(is_bytes ? PyBytes_GET_SIZE(obj) : PyByteArray_GET_SIZE(obj));
    };
    const std::size_t n = size();
    toml::OpenArray array;
    if (!w.begin_array(array, n, false, true) || !count_values(n)) return false;
    const char* bytes = data();
    std::size_t available = size();
    std::size_t look_at = SIGNAL_INTERVAL;
    for (std::size_t i = 0; i < n && i < available; ++i) {
      if (i == look_at) [[unlikely]] {
        look_at += SIGNAL_INTERVAL;
        if (!check_signals()) return false;
        bytes = data();
        available = size();
        if (i >= available) break;
      }
      std::int64_t byte = static_cast<unsigned char>(bytes[i]);
      if (!array.element([&](toml::Writer& ew) { return ew.write_integer(byte); })) return false;
    }
    return array.end();
  }

  // MARK: Keys

  bool key_text(PyObject* key, std::string_view& text) {
    // Lasting: a key stays in the headers below it, and in `seen`.
    if (Py_TYPE(key) == types_.str_type || PyUnicode_Check(key)) [[likely]]
      return utf8(key, text, true);
    if (key == Py_None) {
      text = *none_;  // a None key is dropped earlier when there is no none text
      return true;
    }
    if (key == Py_True || key == Py_False) {
      text = key == Py_True ? "true" : "false";
      return true;
    }
    return rare_key_text(key, text);
  }

  // Numpy booleans, recognised by their type's module and name, count as booleans.
  [[gnu::noinline]] bool rare_key_text(PyObject* key, std::string_view& text) {
    if (is_numpy_bool_type(Py_TYPE(key))) {
      PyNumberMethods* nb = Py_TYPE(key)->tp_as_number;
      int truth = nb != nullptr && nb->nb_bool != nullptr ? nb->nb_bool(key) : -1;
      if (truth >= 0) {
        text = truth ? "true" : "false";
        return true;
      }
      PyErr_Clear();
    }
    type_refused_ = true;
    return out_.fail(any_repr(key) + " is not serializable as a TOML key");
  }

  static bool attribute_is(PyObject* obj, const char* name,
                           std::initializer_list<std::string_view> wanted) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!value || !PyUnicode_Check(value.get())) {
      PyErr_Clear();
      return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(value.get(), &n);
    if (p == nullptr) {
      PyErr_Clear();
      return false;
    }
    std::string_view got(p, static_cast<std::size_t>(n));
    for (std::string_view w : wanted) {
      if (got == w) return true;
    }
    return false;
  }

  static bool is_numpy_bool_type(PyTypeObject* type) {
    PyObject* t = reinterpret_cast<PyObject*>(type);
    return attribute_is(t, "__module__", {"numpy"}) &&
           attribute_is(t, "__name__", {"bool_", "bool"});
  }

  // MARK: Date and time

  // A date is always written from its fields, whose text the grammar always reads: only a
  // datetime or a time can reach the text path and its refusal.
  enum class DateTimeKind { datetime, time };

  // The record is built from the object's fields where that gives what parsing its str() would:
  // for every date, naive time and naive datetime, and for an aware datetime whose offset is
  // a whole number of minutes. Any other offset goes the way of str(), which has the messages.

  // A time or datetime with a tzinfo member (which may still be None).
  static bool has_tzinfo(PyObject* obj) {
    return reinterpret_cast<_PyDateTime_BaseTZInfo*>(obj)->hastzinfo != 0;
  }

  static toml::TomlDate date_fields(PyObject* obj) {
    return toml::TomlDate{static_cast<std::uint16_t>(PyDateTime_GET_YEAR(obj)),
                          static_cast<std::uint8_t>(PyDateTime_GET_MONTH(obj)),
                          static_cast<std::uint8_t>(PyDateTime_GET_DAY(obj))};
  }

  bool write_date(PyObject* obj, toml::Writer& w) {
    toml::TomlDateTime record;
    record.date = date_fields(obj);
    return w.write_datetime(record);
  }

  bool write_time(PyObject* obj, toml::Writer& w) {
    if (has_tzinfo(obj) && reinterpret_cast<PyDateTime_Time*>(obj)->tzinfo != Py_None)
      return write_datetime_text(obj, DateTimeKind::time, w);
    toml::TomlDateTime record;
    record.time =
        toml::TomlTime{static_cast<std::uint8_t>(PyDateTime_TIME_GET_HOUR(obj)),
                       static_cast<std::uint8_t>(PyDateTime_TIME_GET_MINUTE(obj)),
                       static_cast<std::uint8_t>(PyDateTime_TIME_GET_SECOND(obj)),
                       static_cast<std::uint32_t>(PyDateTime_TIME_GET_MICROSECOND(obj)) * 1000u};
    return w.write_datetime(record);
  }

  bool write_datetime(PyObject* obj, toml::Writer& w) {
    toml::TomlDateTime record;
    record.date = date_fields(obj);
    record.time =
        toml::TomlTime{static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(obj)),
                       static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(obj)),
                       static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(obj)),
                       static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(obj)) * 1000u};
    PyObject* tz = has_tzinfo(obj)  // borrowed
                       ? reinterpret_cast<PyDateTime_DateTime*>(obj)->tzinfo
                       : Py_None;
    if (tz != Py_None) {
      long seconds = 0;
      if (int own = 0; own_offset_seconds(tz, UTCOFFSET_NAME, own)) {
        seconds = own;  // a whole number of minutes
        if (seconds <= -86400 || seconds >= 86400) {
          return write_datetime_text(obj, DateTimeKind::datetime, w);
        }
      } else {
        // The same call str() makes: tzinfo.utcoffset(obj).
        Ref offset = zone_offset(tz, obj);
        if (!offset) return map_py_err();
        if (offset.get() == Py_None) return w.write_datetime(record);
        // Anything but a timedelta, or one out of range: str() raises the interpreter's error.
        if (!PyObject_TypeCheck(offset.get(), DELTA_TYPE)) {
          return write_datetime_text(obj, DateTimeKind::datetime, w);
        }
        seconds = PyDateTime_DELTA_GET_DAYS(offset.get()) * 86400L +
                  PyDateTime_DELTA_GET_SECONDS(offset.get());
        if (seconds <= -86400 || seconds >= 86400) {
          return write_datetime_text(obj, DateTimeKind::datetime, w);
        }
        // An offset with seconds prints as "+HH:MM:SS", which the grammar refuses: refused here
        // without asking the tzinfo a second time.
        if (PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0 || seconds % 60 != 0) {
          return datetime_text_refused(DateTimeKind::datetime);
        }
      }
      if (seconds == 0) {
        record.offset = toml::TomlOffset{true, 0, 0, false};  // str() shows +00:00: Z
      } else {
        const bool negative = seconds < 0;
        const long magnitude = negative ? -seconds : seconds;
        const auto hours = static_cast<std::int8_t>(magnitude / 3600);
        record.offset =
            toml::TomlOffset{false, static_cast<std::int8_t>(negative ? -hours : hours),
                             static_cast<std::uint8_t>(magnitude % 3600 / 60), negative};
      }
    }
    return w.write_datetime(record);
  }

  // tz.utcoffset(obj) (null after an error). A datetime.timezone gives one offset whatever the
  // datetime, and neither it nor its class can change: the last one asked is kept with its
  // answer, so a run of values in one zone asks it once. Any other tzinfo may answer anything,
  // and is asked every time.
  Ref zone_offset(PyObject* tz, PyObject* obj) {
    if (tz == zone_.get()) return Ref::borrow(zone_offset_.get());
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(tz, UTCOFFSET_NAME, obj));
    if (offset && Py_TYPE(tz) == TIMEZONE_TYPE) {
      zone_ = Ref::borrow(tz);
      zone_offset_ = Ref::borrow(offset.get());
    }
    return offset;
  }

  // The object's str(), with a datetime's first "+00:00" as "Z", through the date-time grammar.
  bool write_datetime_text(PyObject* obj, DateTimeKind kind, toml::Writer& w) {
    Ref str = Ref::steal(PyObject_Str(obj));
    if (!str) return map_py_err();
    std::string_view text;
    if (!utf8(str.get(), text)) return false;
    std::string replaced;
    if (kind == DateTimeKind::datetime) {
      std::size_t at = text.find("+00:00");
      if (at != std::string_view::npos) {
        replaced.reserve(text.size() - 5);
        replaced.append(text.substr(0, at));
        replaced += 'Z';
        replaced.append(text.substr(at + 6));
        text = replaced;
      }
    }
    auto parsed = toml::from_text(text);
    if (auto* record = std::get_if<toml::TomlDateTime>(&parsed)) return w.write_datetime(*record);
    return datetime_text_refused(kind);
  }

  bool datetime_text_refused(DateTimeKind kind) {
    std::string message;
    switch (kind) {
      case DateTimeKind::datetime:
        message = "unable to convert datetime string to TOML datetime object ";
        break;
      case DateTimeKind::time:
        message = "unable to convert time string to TOML time object ";
        break;
    }
    message += toml::TomlDateTimeError::detailed;
    return out_.fail(message);
  }

  // MARK: Second look

  // With the package's options an object of no known exact type gets a slower second look: a
  // mapping becomes a table, a subclass of a known type is written as its base type's value, a
  // decimal number as a float of its own digits; anything else goes to the caller's default(),
  // whose result is written in its place.

  enum class Look : std::uint8_t {
    unknown,
    known,  // an exact type of TYPE_LOOKUP
    integer,
    floating,
    text,
    sequence,
    datetime,
    date,
    time,
    mapping,
    decimal,
  };

  // For one value: a default() that keeps giving objects it cannot write is stopped here.
  static constexpr int MAX_DEFAULT_CALLS = 32;

  bool known_type(PyTypeObject* t) const noexcept {
    return t == types_.str_type || t == types_.int_type || t == types_.float_type ||
           t == types_.dict_type || t == types_.list_type || t == types_.bool_type ||
           t == types_.tuple_type || t == types_.none_type || known_rare_type(t);
  }
  bool known_rare_type(PyTypeObject* t) const noexcept {
    return t == types_.datetime_type || t == types_.date_type || t == types_.time_type ||
           t == types_.bytes_type || t == types_.bytearray_type;
  }

  [[gnu::noinline]] bool all_items_known(PyObject* seq) const noexcept {
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = Py_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!known_type(Py_TYPE(items[i]))) return false;
    }
    return true;
  }

  // Whether the first item to be written is of a known type (or there is none).
  bool first_item_known(PyObject* seq) const noexcept {
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = Py_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (none_ || items[i] != Py_None) return known_type(Py_TYPE(items[i]));
    }
    return true;
  }

  // Whether a dict value of type `t` may need the second look: one of no known type, or a list
  // or tuple whose first item is one.
  bool needs_look(PyObject* value, PyTypeObject* t) const noexcept {
    if (t == types_.str_type || t == types_.int_type || t == types_.float_type ||
        t == types_.bool_type || t == types_.dict_type) {
      return false;
    }
    if (t == types_.list_type || t == types_.tuple_type) return !first_item_known(value);
    return !known_type(t);
  }

  // Sets `needs` when the first item to be written may become a table (a mapping, or an object
  // that default() may make one): the items are then looked at before the array's layout is
  // chosen, as they decide it. False after a Python error.
  bool first_item_needs_look(PyObject* seq, bool& needs) {
    needs = false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
      if (!none_ && items[i] == Py_None) continue;
      if (known_type(Py_TYPE(items[i]))) return true;
      Ref item = Ref::borrow(items[i]);
      Look look = Look::unknown;
      if (!classify(item.get(), look)) return false;
      needs = look == Look::unknown || look == Look::mapping;
      return true;
    }
    return true;
  }

  // 1 when `obj` is an instance of `module_name`.`class_name`, 0 when not (or when the module
  // is not imported: then no instance exists), -1 after a Python error. The class is kept for
  // the rest of the call once found.
  static int is_instance(PyObject* obj, Ref& cls, const char* module_name, const char* class_name) {
    if (!cls) {
      Ref name = Ref::steal(binding::check_api(PyUnicode_FromString(module_name)));
      Ref module = Ref::steal(PyImport_GetModule(name.get()));
      if (!module) return PyErr_Occurred() ? -1 : 0;
      cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
      if (!cls) return -1;
    }
    return PyObject_IsInstance(obj, cls.get());
  }

  // What `obj` is written as; false after a Python error.
  bool classify(PyObject* obj, Look& look) {
    PyTypeObject* t = Py_TYPE(obj);
    if (known_type(t)) {
      look = Look::known;
    } else if (PyLong_Check(obj)) {
      look = Look::integer;
    } else if (PyFloat_Check(obj)) {
      look = Look::floating;
    } else if (PyUnicode_Check(obj)) {
      look = Look::text;
    } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
      look = Look::sequence;
    } else if (PyDict_Check(obj)) {
      look = Look::mapping;
    } else if (PyType_IsSubtype(t, types_.datetime_type)) {  // before date, its base
      look = Look::datetime;
    } else if (PyType_IsSubtype(t, types_.date_type)) {
      look = Look::date;
    } else if (PyType_IsSubtype(t, types_.time_type)) {
      look = Look::time;
    } else {
      int decimal = is_instance(obj, decimal_type_, "decimal", "Decimal");
      if (decimal < 0) return map_py_err();
      if (decimal > 0) {
        look = Look::decimal;
        return true;
      }
      int mapping = is_instance(obj, mapping_type_, "collections.abc", "Mapping");
      if (mapping < 0) return map_py_err();
      look = mapping > 0 ? Look::mapping : Look::unknown;
    }
    return true;
  }

  bool refuse(PyObject* obj, std::string_view why = {}) {
    type_refused_ = true;
    std::string message = any_repr(obj) + " is not serializable to TOML";
    message += why;
    return out_.fail(message);
  }

  // Sets `out` to what is written in the place of `obj`, or leaves it null when that is `obj`
  // itself: a mapping gives a dict, and with `deep` a sequence that needs a look gives a list of
  // looked items; an object of no known kind goes to default(), over and over while it gives
  // such objects.
  bool look_again(PyObject* obj, Ref& out, bool deep) {
    PyObject* current = obj;
    for (int calls = 0;; ++calls) {
      Look look = Look::unknown;
      if (!classify(current, look)) return false;
      switch (look) {
        case Look::unknown:
          break;
        case Look::known: {
          if (!deep || !(PyList_CheckExact(current) || PyTuple_CheckExact(current))) return true;
          bool needs;
          if (!first_item_needs_look(current, needs)) return false;
          return needs ? copy_sequence(current, out) : true;
        }
        case Look::sequence:
          return deep ? copy_sequence(current, out) : true;
        case Look::mapping:
          return copy_mapping(current, out);
        default:
          return true;
      }
      if (options_.default_fn == nullptr) return refuse(current);
      if (calls == MAX_DEFAULT_CALLS) {
        return refuse(current, ", and default() gave such objects " +
                                   std::to_string(MAX_DEFAULT_CALLS) + " times in a row");
      }
      Ref result = Ref::steal(PyObject_CallOneArg(options_.default_fn, current));
      if (!result) return map_py_err();
      // Its own argument back: default() does not know the object either.
      if (result.get() == current) return refuse(current);
      out = std::move(result);
      current = out.get();
    }
  }

  // The copy made before for `original`, if any.
  bool copied(PyObject* original, Ref& out) {
    if (!copies_) return false;
    auto it = copies_->find(original);
    if (it == copies_->end()) return false;
    out = Ref::borrow(it->second.second.get());
    return true;
  }

  void keep_copy(PyObject* original, Ref copy, Ref& out) {
    out = Ref::borrow(copy.get());
    if (!copies_) copies_ = std::make_unique<std::unordered_map<PyObject*, std::pair<Ref, Ref>>>();
    copies_->emplace(original, std::make_pair(Ref::borrow(original), std::move(copy)));
  }

  // A list of the items, each looked at (not deeply) where its type is unknown.
  bool copy_sequence(PyObject* seq, Ref& out) {
    if (copied(seq, out)) return true;
    Ref copy = Ref::steal(binding::check_api(PyList_New(0)));
    // Indexed afresh each step: default() may change the sequence.
    for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_ITEMS(seq)[i]);
      if (!known_type(Py_TYPE(item.get()))) {
        Ref looked;
        if (!look_again(item.get(), looked, false)) return false;
        if (looked) item = std::move(looked);
      }
      if (PyList_Append(copy.get(), item.get()) < 0) return map_py_err();
    }
    keep_copy(seq, std::move(copy), out);
    return true;
  }

  // A dict of the mapping's items(), in their order.
  bool copy_mapping(PyObject* mapping, Ref& out) {
    if (copied(mapping, out)) return true;
    Ref items = Ref::steal(PyMapping_Items(mapping));
    if (!items) return map_py_err();
    Ref copy = Ref::steal(binding::check_api(PyDict_New()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_TypeError, "items() of %.200s gave %.200s, not a (key, value) pair",
                     Py_TYPE(mapping)->tp_name, Py_TYPE(pair)->tp_name);
        return map_py_err();
      }
      if (PyDict_SetItem(copy.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) {
        return map_py_err();
      }
    }
    keep_copy(mapping, std::move(copy), out);
    return true;
  }

  [[gnu::noinline]] bool write_unknown(PyObject* obj, toml::Writer& w) {
    if (!looks_again_) {
      if (probing_) {
        met_unknown_ = true;  // no message: the walk is made again with the second look
        return out_.fail("");
      }
      return refuse(obj);
    }
    Look look = Look::unknown;
    if (!classify(obj, look)) return false;
    switch (look) {
      case Look::integer:
        return write_int(obj, w);
      case Look::floating:
        return w.write_float(PyFloat_AS_DOUBLE(obj));
      case Look::text:
        return write_str(obj, w);
      case Look::datetime:
        return write_datetime(obj, w);
      case Look::date:
        return write_date(obj, w);
      case Look::time:
        return write_time(obj, w);
      case Look::decimal:
        return write_decimal(obj, w);
      default:
        break;
    }
    Ref looked;
    if (!look_again(obj, looked, true)) return false;
    if (!looked) return refuse(obj);  // a known type, which the dispatch wrote before
    return write(looked.get(), w);
  }

  // A dict value, before its entry group is chosen: `value` becomes what is written in its place,
  // or null when that is a None to drop.
  [[gnu::noinline]] bool look_at_value(PyObject*& value) {
    if (!needs_look(value, Py_TYPE(value))) return true;
    Ref looked;
    if (!look_again(value, looked, true)) return false;
    if (looked) {
      value = !none_ && looked.get() == Py_None ? nullptr : looked.get();
      held_ = std::move(looked);  // until its entry holds it
    }
    return true;
  }

  // An array item, before it is written: `item` becomes what is written in its place, or null
  // when that is a None to drop.
  [[gnu::noinline]] bool look_at_item(Ref& item) {
    if (known_type(Py_TYPE(item.get()))) return true;
    Ref looked;
    if (!look_again(item.get(), looked, false)) return false;
    if (looked) item = !none_ && looked.get() == Py_None ? Ref() : std::move(looked);
    return true;
  }

  // An array whose first item needs a look: written from the list of looked items.
  [[gnu::noinline]] bool write_looked_sequence(PyObject* seq, toml::Writer& w) {
    Ref copy;
    if (!copy_sequence(seq, copy)) return false;
    return write(copy.get(), w);
  }

  // As the number's own str() gives it (that of the class, whatever a subclass says), in TOML's
  // spelling, so that its digits read back exactly where floats are read as decimals.
  bool write_decimal(PyObject* obj, toml::Writer& w) {
    reprfunc str = reinterpret_cast<PyTypeObject*>(decimal_type_.get())->tp_str;
    Ref text_obj = Ref::steal(str != nullptr ? str(obj) : PyObject_Str(obj));
    if (!text_obj) return map_py_err();
    if (!PyUnicode_Check(text_obj.get())) return refuse(obj);
    std::string_view text;
    if (!utf8(text_obj.get(), text)) return false;
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view body = text.substr(negative ? 1 : 0);
    if (body.find("NaN") != std::string_view::npos) return w.write_float_text("nan");
    if (body == "Infinity") return w.write_float_text(negative ? "-inf" : "inf");
    // Digits, then an optional fraction and exponent: "-1.50", "1E+3", "0E-7".
    std::string token(text);
    bool point_or_exponent = false;
    bool digit_seen = false;
    for (std::size_t i = negative ? 1 : 0; i < token.size(); ++i) {
      char& c = token[i];
      if (c >= '0' && c <= '9') {
        digit_seen = true;
      } else if (c == '.' && digit_seen) {
        point_or_exponent = true;
      } else if (c == 'E' && digit_seen) {
        c = 'e';
        point_or_exponent = true;
      } else if (!((c == '+' || c == '-') && token[i - 1] == 'e')) {
        return refuse(obj);
      }
    }
    if (!digit_seen) return refuse(obj);
    if (!point_or_exponent) token += ".0";
    return w.write_float_text(token);
  }

  std::optional<std::string_view> none_;
  const WriteOptions& options_;
  const bool looks_again_;
  toml::StackBound stack_;
  const TypeLookup& types_;
  toml::Output& out_;
  WalkLists& home_;
  // The entries of every dict being written, innermost last.
  std::vector<Entry> entries_;
  // The indices in entries_ of the entries that are not key/value lines, innermost dict last.
  std::vector<std::size_t> others_;
  // The UTF-8 of the non-ASCII keys of every dict being written, each where it stays.
  KeyArena key_texts_;
  // The UTF-8 of the last non-ASCII str value.
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_;
  std::vector<TextSlot> slots_;
  const bool slots_on_;  // a str result: bytes take UTF-8 throughout
  ContainerPath path_;
  binding::RecursionCount recursion_;
  std::optional<PyErr> py_error_;
  // What a signal handler raised, or Ctrl-C inside Python code the walk ran.
  std::optional<PyErr> interrupt_;
  // Values written until the next look for signals: often enough that Ctrl-C is honoured within
  // milliseconds of work, rarely enough to cost nothing that shows.
  static constexpr Py_ssize_t SIGNAL_INTERVAL = 8192;
  std::int64_t until_signals_ = SIGNAL_INTERVAL;
  Py_UCS4 max_char_ = 0x7F;
  bool type_refused_ = false;
  bool probing_ = false;
  bool met_unknown_ = false;
  // Second look: the dict or list made for each mapping or sequence met, by the original's
  // address (both kept alive), so that meeting it again inside itself is seen as for a dict.
  // Made at the first copy: most walks make none.
  std::unique_ptr<std::unordered_map<PyObject*, std::pair<Ref, Ref>>> copies_;
  Ref held_;  // the last value the second look put in a dict value's place
  Ref zone_;  // the last datetime.timezone asked, and its answer
  Ref zone_offset_;
  Ref decimal_type_;
  Ref mapping_type_;
};

// MARK: - Result text

// The str of the output's UTF-8 `s` with the characters of each slot's str put in at its place,
// decoded part by part from the first to the last, into characters of type Char. Each slot's str
// is let go as soon as it is copied, while its memory is at hand.
template <class Char>
void fill_slotted(std::string_view s, std::vector<TextSlot>& slots, Char* out, Char* const limit) {
  std::size_t from = 0;
  const std::size_t count = slots.size();
  for (std::size_t i = 0; i < count; ++i) {
    TextSlot& slot = slots[i];
    // The characters of a slot further on are asked for ahead: the strs lie apart in memory,
    // which the hardware does not foresee.
    if (i + 2 < count) {
      const auto* ahead = static_cast<const char*>(slots[i + 2].data);
      const std::size_t bytes = slots[i + 2].length * slots[i + 2].kind;
      for (std::size_t b = 0; b < bytes && b < 512; b += 64) __builtin_prefetch(ahead + b);
    }
    out = toml::decode_utf8_into(s.substr(from, slot.at - from), out, limit);
    from = slot.at;
    const void* data = slot.data;
    const std::size_t n = slot.length;
    // With no escape, any body is a copy.
    const auto body = slot.extra != 0 ? slot.body : toml::detail::StringForm::Body::raw;
    // The result is as wide as its widest str: no slot is wider than Char.
    switch (slot.kind) {
      case PyUnicode_1BYTE_KIND:
        out = toml::detail::put_units(static_cast<const Py_UCS1*>(data), n, body, out);
        break;
      case PyUnicode_2BYTE_KIND:
        if constexpr (sizeof(Char) >= 2) {
          out = toml::detail::put_units(static_cast<const Py_UCS2*>(data), n, body, out);
        }
        break;
      default:
        if constexpr (sizeof(Char) == 4) {
          out = toml::detail::put_units(static_cast<const Py_UCS4*>(data), n, body, out);
        }
        break;
    }
    slot.str = Ref();
  }
  toml::decode_utf8_into(s.substr(from), out, limit);
}

// The result str of an output with slots, made at its exact length and kind.
[[gnu::noinline]] PyObject* new_slotted_str(std::string_view s, std::vector<TextSlot>& slots) {
  const toml::Utf8Measure m = toml::measure_utf8(s);
  std::size_t length = m.length;
  Py_UCS4 max_char = static_cast<Py_UCS4>(m.max_char);
  for (const TextSlot& slot : slots) {
    length += slot.length + slot.extra;
    max_char = std::max(max_char, max_char_of_kind(slot.kind));
  }
  PyObject* str = binding::check_api(PyUnicode_New(static_cast<Py_ssize_t>(length), max_char));
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      fill_slotted(s, slots, PyUnicode_1BYTE_DATA(str), PyUnicode_1BYTE_DATA(str) + length);
      break;
    case PyUnicode_2BYTE_KIND:
      fill_slotted(s, slots, PyUnicode_2BYTE_DATA(str), PyUnicode_2BYTE_DATA(str) + length);
      break;
    default:
      fill_slotted(s, slots, PyUnicode_4BYTE_DATA(str), PyUnicode_4BYTE_DATA(str) + length);
      break;
  }
  return str;
}

// The result of a finished write: the output's bytes, or the str of its UTF-8, made at its exact
// size and final kind (a copy when it is all ASCII), with the slots' characters put in. Out of
// line: inlined into the entry points, it made small writes some 10% slower.
[[gnu::noinline]] Ref make_result(const toml::Buffer& text, Py_UCS4 max_char, bool bytes,
                                  std::vector<TextSlot>& slots) {
  if (bytes) {
    return Ref::steal(binding::check_api(
        PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  }
  if (max_char == 0x7F) {
    PyObject* s = binding::check_api(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
    return Ref::steal(s);
  }
  if (!slots.empty()) return Ref::steal(new_slotted_str(text.view(), slots));
  return Ref::steal(new_wide_str(text.view()));
}

}  // namespace

Ref serialize_object(PyObject* obj, std::optional<std::string_view> none_value, bool pretty,
                     std::string& error) {
  const TypeLookup* lookup = type_lookup();
  if (lookup == nullptr) return Ref();  // interrupted: the exception is pending
  const TypeLookup& types = *lookup;
  const toml::WriterSettings settings =
      pretty ? toml::WriterSettings::pretty() : toml::WriterSettings::compact();
  KeptStorage storage;
  toml::Output out(settings, &storage);
  const toml::Position document;
  toml::Writer root(out, document);
  WriteOptions options;
  options.none_value = none_value;
  SerializePyObject walker(options, types, out, storage.lists());
  if (!walker.write(obj, root)) {
    if (!walker.restore_interrupt()) error = walker.take_error();
    return Ref();
  }
  return make_result(out.text, walker.max_char(), false, walker.slots());
}

Ref serialize_object(PyObject* obj, const WriteOptions& options, WriteFailure& failure) {
  const TypeLookup* lookup = type_lookup();
  if (lookup == nullptr) {
    failure.cause = PyErr::fetch();  // interrupted: goes on as it is
    return Ref();
  }
  const TypeLookup& types = *lookup;
  using Multiline = toml::WriterSettings::Multiline;
  toml::WriterSettings settings =
      options.pretty ? toml::WriterSettings::pretty() : toml::WriterSettings::compact();
  if (settings.array_layout) settings.array_layout->indent = options.indent;
  if (settings.string_style) {
    settings.string_style->multiline = options.multiline;
  } else if (options.multiline == Multiline::always) {
    settings.string_style = toml::WriterSettings::StringStyle{false, Multiline::always};
  }
  const toml::Position document;
  if (options.second_look) {
    // Exact types first, as serialize writes them: most documents hold nothing else, and then
    // cost what serialize costs. At the first object of another type the walk starts over with
    // the second look.
    WriteOptions exact = options;
    exact.second_look = false;
    KeptStorage storage;
    toml::Output out(settings, &storage);
    toml::Writer root(out, document);
    SerializePyObject walker(exact, types, out, storage.lists());
    walker.probe();
    if (walker.write(obj, root)) {
      return make_result(out.text, walker.max_char(), options.utf8_bytes, walker.slots());
    }
    if (!walker.met_unknown()) {
      failure = walker.take_failure();
      return Ref();
    }
  }
  KeptStorage storage;
  toml::Output out(settings, &storage);
  toml::Writer root(out, document);
  SerializePyObject walker(options, types, out, storage.lists());
  if (!walker.write(obj, root)) {
    failure = walker.take_failure();
    return Ref();
  }
  return make_result(out.text, walker.max_char(), options.utf8_bytes, walker.slots());
}

}  // namespace karvo
