#include "src/support/allocator.hpp"

Allocator& programAllocator() { return *std::pmr::new_delete_resource(); }
