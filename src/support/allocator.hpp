// The allocator interface of the whole program.
//
// Whatever allocates takes a std::pmr::memory_resource& explicitly and keeps
// it for the matching free. The program uses one thread-safe resource
// (programAllocator); tests hand in resources that fail on purpose.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

#include "src/support/error.hpp"

using Allocator = std::pmr::memory_resource;

// The program's general-purpose allocator: thread-safe, backed by new/delete.
Allocator& programAllocator();

// Allocates count objects of T, or OutOfMemory when the allocator fails or
// the byte size does not fit in 64 bits. The memory is not initialised.
template <class T>
Result<T*> allocArray(Allocator& a, std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) return std::unexpected(Error::OutOfMemory);
    try {
        return static_cast<T*>(a.allocate(count * sizeof(T), alignof(T)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::OutOfMemory);
    }
}

// Returns an array obtained from allocArray with the same count.
template <class T>
void freeArray(Allocator& a, T* p, std::size_t count) {
    if (p != nullptr) a.deallocate(p, count * sizeof(T), alignof(T));
}
