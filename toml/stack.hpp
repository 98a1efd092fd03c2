// The native stack's bound for work that recurses once per level of nesting: the reader, the
// building walk and the writer. Their depth limits count levels, and a level's frames differ
// from one build to another, while a thread's stack may be far smaller than the 8 MiB those
// limits were set for (a thread given a small stack, a platform whose threads get 128 KiB). So
// from STACK_LOOK_DEPTH levels on, each level also asks whether the stack is nearly spent, and
// the work then ends with an error of its own instead of overflowing the stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace toml {

// Levels above this depth take a small part of any stack; most documents never nest so deep,
// so they do not pay for finding the stack's extent.
inline constexpr std::uint32_t STACK_LOOK_DEPTH = 32;
// What is left for the rest of the process where the work ends: 512 KiB, or a quarter of a
// stack smaller than four times that.
inline constexpr std::size_t STACK_RESERVE = std::size_t{512} << 10;
// Where the stack's extent is not known: what the work may take from where it first looks.
inline constexpr std::size_t STACK_BUDGET = std::size_t{7} << 20;

// The address below which the current thread's stack counts as spent, or 0 where its extent is
// not known. Found once per thread: finding it can read the process's memory map (for the main
// thread on Linux), which costs more than reading or writing a small document.
inline std::uintptr_t thread_stack_limit() noexcept {
  thread_local const std::uintptr_t limit = []() -> std::uintptr_t {
    std::uintptr_t low = 0;
    std::size_t size = 0;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* base = nullptr;
    if (pthread_attr_getstack(&attr, &base, &size) == 0)
      low = reinterpret_cast<std::uintptr_t>(base);
    pthread_attr_destroy(&attr);
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - size;
#endif
    if (low == 0 || size == 0) return 0;
    return low + std::min(STACK_RESERVE, size / 4);
  }();
  return limit;
}

// The reader's and the building walk's error where the stack is nearly spent.
inline constexpr const char* STACK_SPENT_MESSAGE = "nesting is too deep for this thread's stack";

// One piece of work's view of the stack (the stack grows down on every platform built for).
class StackBound {
 public:
  // Whether the stack is nearly spent at a level of nesting `depth`: looked at from
  // STACK_LOOK_DEPTH on only, a comparison above.
  [[gnu::always_inline]] bool spent_at(std::size_t depth) noexcept {
    return depth >= STACK_LOOK_DEPTH && spent();
  }
  // Whether the stack is nearly spent where this is asked. Asked from STACK_LOOK_DEPTH levels on
  // only, so out of line. It reads the frame's address, not a local's: under AddressSanitizer
  // locals may live on a stack of its own, away from the thread's.
  [[gnu::noinline]] bool spent() noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (!known_) [[unlikely]] {
      const std::uintptr_t limit = thread_stack_limit();
      limit_ = limit != 0 ? limit : here > STACK_BUDGET ? here - STACK_BUDGET : 0;
      known_ = true;
    }
    return here < limit_;
  }

 private:
  std::uintptr_t limit_ = 0;
  bool known_ = false;
};

}  // namespace toml
