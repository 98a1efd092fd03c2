// The checks of test_writer_text.cpp on the eight-bytes-at-a-time path that builds without SIMD
// (other targets) take.
#define KARVO_NO_SIMD 1
#include "tests/cpp/test_writer_text.cpp"
