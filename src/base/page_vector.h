// Vectors whose large buffers come from the system a page at a time and go back to it when
// freed.  A buffer's pages count only once they are touched (a reserve for the most a parse
// could emit costs what it does emit), and a freed buffer is not kept by the allocator: slices
// and parse records that come and go on many threads would otherwise leave the process holding,
// on every thread, the most that thread ever held.
#pragma once

#include <cstddef>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace kiv {

template <class T>
struct PageAllocator {
    using value_type = T;
    // Smaller buffers come from the ordinary allocator.
    static constexpr std::size_t LARGE = std::size_t{64} << 10;

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE) return static_cast<T*>(::operator new(bytes));
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }
    friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace kiv
