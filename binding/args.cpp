/*
 * Turns the raw arguments of a Python call into a fixed array of borrowed pointers, or into a
 * TypeError that says what was wrong. The two entry points differ in how they read keywords; both
 * pass a callback to one binding routine, which places positionals, matches keywords and then
 * looks for missing names. Failures come back as error values rather than as a pending exception.
 * The text helpers then convert single slots and put the parameter's name in front of a TypeError.
 */
#include "binding/args.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace binding {

namespace {

// A class name "Table" and function name "get" give "Table.get()"; with a null class the result is
// "get()".
std::string full_name(const ParamSpec& spec) {
  std::string s;
  if (spec.class_name != nullptr) {
    s += spec.class_name;
    s += '.';
  }
  s += spec.function_name;
  s += "()";
  return s;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names get only " and " between them. With three, i = 1 adds ", " and i = 2 adds ", and
      // ".
      if (names.size() > 2) s += ',';
      s += (i + 1 == names.size()) ? " and " : " ";
    }
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

PyErr type_error(std::string msg) {
  return PyErr::deferred(PyExc_TypeError, std::move(msg));
}

const char* was_were(std::size_t n) {
  return n == 1 ? "was" : "were";
}

// The count and the plural come from `names`, so callers pass a non-empty list. Names a and b with
// kind "positional" give "f() missing 2 required positional arguments: 'a' and 'b'".
std::string missing_message(const ParamSpec& spec, const std::vector<const char*>& names,
                            const char* kind) {
  std::string s = full_name(spec) + " missing " + std::to_string(names.size()) + " required " +
                  kind + (names.size() == 1 ? " argument: " : " arguments: ");
  return s + name_list(names);
}

// Text of a keyword object for the unexpected-keyword message; unencodable characters as U+FFFD.
std::string keyword_text(PyObject* key) {
  Ref s = Ref::steal(PyObject_Str(key));
  if (!s) {
    // The caller is already building a TypeError, so a failure here is dropped and must not stay
    // pending beside it.
    PyErr_Clear();
    return "?";
  }
  Ref b = Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace"));
  if (!b) {
    PyErr_Clear();
    return "?";
  }
  std::string out(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
  // The "replace" handler gives '?'; the message shows U+FFFD instead.
  if (PyUnicode_Check(s.get()) && PyUnicode_AsUTF8AndSize(s.get(), nullptr) == nullptr) {
    PyErr_Clear();
    std::string fixed;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(s.get(), i);
      // U+FFFD then takes the three-byte branch below and comes out as EF BF BD.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      char buf[4];
      int len;
      if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        len = 1;
      } else if (c < 0x800) {
        // U+00E9, for example: the top bits give C3 and the low six bits give A9.
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        len = 2;
      } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        len = 3;
      } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (c & 0x3F));
        len = 4;
      }
      fixed.append(buf, static_cast<size_t>(len));
    }
    return fixed;
  }
  return out;
}

// `name` may hold a NUL, so the explicit length decides: a keyword of length 3 such as "a\0b" does
// not match the parameter "a". Comparing lengths first also keeps memcmp inside both strings.
bool same_name(const char* param, const char* name, Py_ssize_t len) {
  return std::strlen(param) == static_cast<size_t>(len) &&
         std::memcmp(param, name, static_cast<size_t>(len)) == 0;
}

// Shared by both call forms. `next_keyword(i, &key, &value)` yields the keywords in call order.
template <class NextKeyword>
Status bind_arguments(const ParamSpec& spec, PyObject* const* positional, std::size_t n,
                      std::size_t n_keywords, NextKeyword next_keyword, Slots& slots) {
  // Slots 0 to p-1 belong to the positional parameters and keyword-only parameter i has slot p +
  // i, so both counts together must fit in MAX_PARAMS.
  const std::size_t p = spec.n_positional;
  // Null means "not given" in the duplicate and missing checks below, so old contents of the
  // caller's array must go first.
  slots.fill(nullptr);
  for (std::size_t i = 0; i < n && i < p; ++i) slots[i] = positional[i];
  if (n > p) {
    std::string msg = full_name(spec);
    if (spec.n_required != p) {
      msg += " takes from " + std::to_string(spec.n_required) + " to " + std::to_string(p);
    } else {
      msg += " takes " + std::to_string(p);
    }
    msg += " positional arguments but " + std::to_string(n) + " " + was_were(n) + " given";
    return type_error(std::move(msg));
  }
  // Collected rather than reported at once, so one message can list them all. An unexpected or
  // duplicate keyword in the same call returns earlier and wins.
  std::vector<const char*> misused;
  for (std::size_t k = 0; k < n_keywords; ++k) {
    PyObject* key;
    PyObject* value;
    next_keyword(k, &key, &value);
    Py_ssize_t len = 0;
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    // A key that is not a str, or that has no UTF-8 form, stays unmatched and ends in the
    // unexpected-keyword error.
    if (name == nullptr) PyErr_Clear();
    bool matched = false;
    if (name != nullptr) {
      for (std::size_t i = 0; i < spec.n_keyword_only && !matched; ++i) {
        if (!same_name(spec.keyword_only[i].name, name, len)) continue;
        if (slots[p + i] != nullptr)
          return type_error(full_name(spec) + " got multiple values for argument '" +
                            spec.keyword_only[i].name + "'");
        slots[p + i] = value;
        matched = true;
      }
      for (std::size_t i = 0; i < p && !matched; ++i) {
        if (!same_name(spec.positional[i], name, len)) continue;
        if (i < spec.n_positional_only) {
          misused.push_back(spec.positional[i]);
        } else {
          // Already filled either by position or by an earlier keyword: f(1, a=1) with a first
          // parameter a ends here.
          if (slots[i] != nullptr)
            return type_error(full_name(spec) + " got multiple values for argument '" +
                              spec.positional[i] + "'");
          slots[i] = value;
        }
        matched = true;
      }
    }
    if (!matched)
      return type_error(full_name(spec) + " got an unexpected keyword argument '" +
                        keyword_text(key) + "'");
  }
  if (!misused.empty())
    return type_error(
        full_name(spec) +
        " got some positional-only arguments passed as keyword arguments: " + name_list(misused));
  if (n < spec.n_required) {
    std::vector<const char*> missing;
    // Slots below n were filled by position, so the search starts at n. With three required
    // parameters a, b, c and the call f(1, c=3), only slot 1 is empty and just 'b' is reported.
    for (std::size_t i = n; i < spec.n_required; ++i)
      if (slots[i] == nullptr) missing.push_back(spec.positional[i]);
    if (!missing.empty()) return type_error(missing_message(spec, missing, "positional"));
  }
  std::vector<const char*> missing_kw;
  for (std::size_t i = 0; i < spec.n_keyword_only; ++i)
    if (spec.keyword_only[i].required && slots[p + i] == nullptr)
      missing_kw.push_back(spec.keyword_only[i].name);
  if (!missing_kw.empty()) return type_error(missing_message(spec, missing_kw, "keyword"));
  return Ok{};
}

}  // namespace

Status bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Slots& slots) {
  // `nargs` must be the plain count of positionals, since it is also the offset of the first
  // keyword value.
  const std::size_t n = static_cast<std::size_t>(nargs);
  const std::size_t nk = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return bind_arguments(
      spec, args, n, nk,
      [&](std::size_t k, PyObject** key, PyObject** value) {
        *key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
        *value = args[n + k];
      },
      slots);
}

Status bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs, Slots& slots) {
  const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  const std::size_t nk = kwargs ? static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)) : 0;
  // The dict cursor lives across callback calls and the index is ignored, so the binding loop must
  // ask for each keyword once and in sequence.
  Py_ssize_t pos = 0;
  return bind_arguments(
      spec, reinterpret_cast<PyTupleObject*>(args)->ob_item, n, nk,
      [&](std::size_t, PyObject** key, PyObject** value) { PyDict_Next(kwargs, &pos, key, value); },
      slots);
}

PyErr argument_error(const char* param, PyErr err) {
  // Compares the exact class, so a subclass of TypeError also passes through unchanged.
  if (err.type() != PyExc_TypeError) return err;
  std::string msg = std::string("argument '") + param + "': " + err.str();
  // PyException_GetCause returns a new reference, which the Ref below owns until
  // PyException_SetCause takes it over. Without a cause the new error can stay deferred and no
  // instance is made for it.
  PyObject* cause = err.value() ? PyException_GetCause(err.value()) : nullptr;
  if (cause == nullptr) return PyErr::deferred(PyExc_TypeError, std::move(msg));
  Ref cause_ref = Ref::steal(cause);
  PyErr wrapped = PyErr::deferred(PyExc_TypeError, std::move(msg));
  PyObject* value = wrapped.value();
  if (value != nullptr) PyException_SetCause(value, cause_ref.release());
  return wrapped;
}

// The view points into `obj`, so it is valid only while the caller's reference keeps that object
// alive. A str with lone surrogates fails with UnicodeEncodeError, which is no TypeError and so
// returns without the argument prefix.
Result<std::string_view> arg_text(const char* param, PyObject* obj) {
  if (!PyUnicode_Check(obj)) return argument_error(param, conversion_error(obj, "PyString"));
  Result<std::string_view> text = utf8_view(obj);
  if (!text.ok()) return argument_error(param, std::move(text).error());
  return text;
}

Result<std::optional<std::string_view>> arg_optional_text(const char* param, PyObject* obj) {
  // An omitted parameter's slot is null, so this test must come before arg_text, which inspects
  // the object.
  if (obj == nullptr || obj == Py_None) return std::optional<std::string_view>();
  KARVO_TRY(text, arg_text(param, obj));
  return std::optional<std::string_view>(text);
}

}  // namespace binding
