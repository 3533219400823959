// Allocators for tests: one that fails on purpose and counts what is live.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

// Serves allocations from new/delete until `failAt` allocations have been
// served, then throws bad_alloc. Tracks the blocks and bytes still live, so a
// test can see that every path returned what it took.
class CountingResource : public std::pmr::memory_resource {
public:
    static constexpr std::size_t never = static_cast<std::size_t>(-1);
    explicit CountingResource(std::size_t failAt = never) : failAt_(failAt) {}

    // From now on, fail once `n` allocations have been served in all.
    void failAt(std::size_t n) { failAt_ = n; }

    std::size_t allocations = 0;
    std::size_t liveBlocks = 0;
    std::size_t liveBytes = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (allocations == failAt_) throw std::bad_alloc();
        ++allocations;
        ++liveBlocks;
        liveBytes += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        --liveBlocks;
        liveBytes -= bytes;
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    std::size_t failAt_;
};
