#include "binding/dict.hpp"

#include <charconv>
#include <vector>

namespace binding {

namespace {

// "k" and the digits of `i`, without the cost of formatting by PyUnicode_FromFormat.
[[maybe_unused]] PyObject* key_text(Py_ssize_t i) {
  char text[24] = {'k'};
  const auto end = std::to_chars(text + 1, text + sizeof text, i).ptr;
  return PyUnicode_FromStringAndSize(text, end - text);
}

}  // namespace

bool check_dict_layout() {
#if KARVO_DICT_ENTRIES
  using namespace dict_layout;
  layout_checked = false;
  // Tables of str keys and of int keys, small and large (indices of one and two bytes: 100
  // entries take a table of 256 slots or more), every third entry deleted to leave holes. Kept
  // small, since the first write of a process waits for it.
  for (const bool str_keys : {true, false}) {
    for (const Py_ssize_t count : {5, 40, 100}) {
      const Ref dict = Ref::steal(PyDict_New());
      if (!dict) return false;
      std::vector<Ref> keys;
      for (Py_ssize_t i = 0; i < count; ++i) {
        Ref key = Ref::steal(str_keys ? key_text(i) : PyLong_FromSsize_t(i));
        const Ref value = Ref::steal(PyLong_FromSsize_t(i));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return false;
        keys.push_back(std::move(key));
      }
      for (Py_ssize_t i = 0; i < count; i += 3) {
        if (PyDict_DelItem(dict.get(), keys[static_cast<std::size_t>(i)].get()) < 0) return false;
      }
      // The head must say what the dict is known to hold before any entry is read through it.
      const auto* mp = reinterpret_cast<const PyDictObject*>(dict.get());
      if (mp->ma_values != nullptr) return true;
      const auto* head = reinterpret_cast<const KeysHead*>(mp->ma_keys);
      const int index_width_log2 = head->log2_index_bytes - head->log2_size;
      if (head->kind != (str_keys ? UNICODE_KEYS : GENERAL_KEYS) || head->nentries != count ||
          head->log2_size >= 40 || (Py_ssize_t{1} << head->log2_size) <= count ||
          index_width_log2 < 0 || index_width_log2 > 3) {
        return true;
      }
      Py_ssize_t theirs = 0, ours = 0;
      PyObject *their_key, *their_value, *our_key, *our_value;
      for (;;) {
        const bool a = PyDict_Next(dict.get(), &theirs, &their_key, &their_value) != 0;
        const bool b = str_keys ? next_in<UnicodeEntry>(head, &ours, &our_key, &our_value)
                                : next_in<GeneralEntry>(head, &ours, &our_key, &our_value);
        if (a != b) return true;
        if (!a) break;
        if (their_key != our_key || their_value != our_value || theirs != ours) return true;
      }
    }
  }
  layout_checked = true;
#endif
  return true;
}

}  // namespace binding
