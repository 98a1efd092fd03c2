// The checks of test_unit_text.cpp on the path that builds without SIMD.
#define KARVO_NO_SIMD 1
#include "tests/cpp/test_unit_text.cpp"
