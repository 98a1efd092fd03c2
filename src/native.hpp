// The package's own native entry, karvo._native: the reading and writing options of karvo.loads
// and karvo.dumps. It lives in the same shared object as karvo._karvo (a second init function),
// so both share one core, one TzInfo class and one pair of exception classes, while _karvo keeps
// exactly its own attributes and functions.
#pragma once

#include "binding/ref.hpp"

namespace karvo {

// The reading function of karvo._native (src/native_read.cpp).
extern PyMethodDef NATIVE_LOADS_DEF;
// The same over UTF-8 bytes, for karvo.load (src/native_read.cpp).
extern PyMethodDef NATIVE_LOAD_UTF8_DEF;
// For tests: the length from which non-ASCII strs are read through a private UTF-8 copy.
extern PyMethodDef NATIVE_SET_UTF8_COPY_MIN_DEF;
extern PyMethodDef NATIVE_SET_UTF8_RELEASE_LAG_DEF;
// The writing function of karvo._native (src/native_write.cpp).
extern PyMethodDef NATIVE_DUMPS_DEF;
// The same as UTF-8 bytes, for karvo.dump (src/native_write.cpp).
extern PyMethodDef NATIVE_DUMPS_UTF8_DEF;

}  // namespace karvo
