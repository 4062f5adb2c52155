#pragma once
// Counts the allocations made through the global operator new on the calling thread, so a test
// can show that a piece of code holds no more memory whatever its input. The counting
// replacements of operator new and delete live in allocation_count.cpp, once in the test binary.

#include <cstddef>

namespace korvalin::test_support {

// The number of allocations made on this thread so far.
std::size_t allocations_on_this_thread();

}  // namespace korvalin::test_support
