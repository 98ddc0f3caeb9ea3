// Large work arrays: the image buffers, a run's map, the planes of every
// frame. Fresh memory is brought in page by page on first touch, and every
// such fault is a trip into the system, dear on virtual machines. These
// arrays are made of whole huge pages where the system has them, brought in
// at once when they are made.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Memory for bytes bytes, zeroed, huge-page aligned and present (whole 2 MB
// pages); nullptr when there is none. Freed with big_free and the same size.
// Below 256 KB it is ordinary heap memory, page aligned: there a huge
// page to clear costs more than the small pages' first touches.
void* big_alloc(std::size_t bytes) noexcept;
void big_free(void* p, std::size_t bytes) noexcept;

// Asks for huge pages behind the whole 2 MB pages of a block not touched yet
// (one that another allocator made, such as a vector's).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAlloc {
    using value_type = T;
    BigAlloc() = default;
    template <class U>
    BigAlloc(const BigAlloc<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = big_alloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { big_free(p, n * sizeof(T)); }
    // The memory comes zeroed: elements made without a value are not
    // written a second time.
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BigAlloc<U>&) const noexcept
    {
        return true;
    }
};
