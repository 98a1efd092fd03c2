// The checks of test_writer_units.cpp on the path that builds without SIMD (other targets) take.
#define KARVO_NO_SIMD 1
#include "tests/cpp/test_writer_units.cpp"
