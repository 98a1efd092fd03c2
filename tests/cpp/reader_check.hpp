// What the reader's C++ tests share: the reader's source built into the test, and a check that
// counts failures and prints the first of them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
// The reader's classes in an unnamed namespace are fine in a test built from its source.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
#include "toml/reader.cpp"

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok && ++failures <= 20) std::fprintf(stderr, "failed: %s\n", what.c_str());
}

}  // namespace
