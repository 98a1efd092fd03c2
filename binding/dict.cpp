#include "binding/dict.hpp"

#include <vector>

namespace binding {

bool check_dict_layout() {
#if KARVO_DICT_ENTRIES
  using namespace dict_layout;
  layout_checked = false;
  // Tables of str keys and of int keys, small and large (indices of one and two bytes), every
  // third entry deleted to leave holes.
  for (const bool str_keys : {true, false}) {
    for (const Py_ssize_t count : {5, 40, 400}) {
      const Ref dict = Ref::steal(PyDict_New());
      if (!dict) return false;
      std::vector<Ref> keys;
      for (Py_ssize_t i = 0; i < count; ++i) {
        Ref key = Ref::steal(str_keys ? PyUnicode_FromFormat("k%zd", i) : PyLong_FromSsize_t(i));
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
