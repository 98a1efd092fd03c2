// The checks of test_utf8.cpp on the eight-bytes-at-a-time path that builds without SIMD.
#define KARVO_NO_SIMD 1
#include "tests/cpp/test_utf8.cpp"
