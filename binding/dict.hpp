// Iteration over a dict's entries. `dict_next` is PyDict_Next (the same positions, the same
// order, the table read afresh at each step, so a dict changed between steps is met as
// PyDict_Next would meet it), but it reads a combined table itself where the interpreter's
// layout is the one mirrored below: CPython 3.11 to 3.13 with the GIL, and only once a check of
// real dicts against PyDict_Next agreed (`check_dict_layout`). Elsewhere, and for split tables,
// it calls PyDict_Next, whose call and checks were a tenth of writing a document of small
// tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/ref.hpp"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define KARVO_DICT_ENTRIES 1
#else
#define KARVO_DICT_ENTRIES 0
#endif

namespace binding {

#if KARVO_DICT_ENTRIES
namespace dict_layout {

// The head of a dict's keys object; its index table follows it, then its entries.
struct KeysHead {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;  // GENERAL_KEYS, UNICODE_KEYS, or a split table's (not read here)
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
inline constexpr std::uint8_t GENERAL_KEYS = 0;
inline constexpr std::uint8_t UNICODE_KEYS = 1;

struct GeneralEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
struct UnicodeEntry {
  PyObject* key;
  PyObject* value;
};

inline bool layout_checked = false;  // set by check_dict_layout when real dicts agreed

inline const char* entries_of(const KeysHead* keys) noexcept {
  return reinterpret_cast<const char*>(keys) + sizeof(KeysHead) +
         (std::size_t{1} << keys->log2_index_bytes);
}

template <class Entry>
inline bool next_in(const KeysHead* keys, Py_ssize_t* pos, PyObject** key, PyObject** value) {
  const auto* entries = reinterpret_cast<const Entry*>(entries_of(keys));
  for (Py_ssize_t i = *pos, n = keys->nentries; i < n; ++i) {
    if (entries[i].value != nullptr) {
      *key = entries[i].key;
      *value = entries[i].value;
      *pos = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace dict_layout
#endif

// PyDict_Next of an exact dict.
inline bool dict_next(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value) {
#if KARVO_DICT_ENTRIES
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  if (dict_layout::layout_checked && mp->ma_values == nullptr && *pos >= 0) [[likely]] {
    const auto* keys = reinterpret_cast<const dict_layout::KeysHead*>(mp->ma_keys);
    return keys->kind == dict_layout::GENERAL_KEYS
               ? dict_layout::next_in<dict_layout::GeneralEntry>(keys, pos, key, value)
               : dict_layout::next_in<dict_layout::UnicodeEntry>(keys, pos, key, value);
  }
#endif
  return PyDict_Next(dict, pos, key, value) != 0;
}

// Compares dict_next with PyDict_Next over dicts of both kinds of table, small and large, with
// holes, and lets dict_next read tables itself only when every step agreed. Each table's head
// is checked for what the dict is known to hold before any entry is read through it. Needs the
// GIL; false when making the dicts failed (with the exception pending).
bool check_dict_layout();

}  // namespace binding
