#include "bigbuf.h"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define BIG_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BIG_FROM_HEAP 1
#endif
#endif

namespace {

constexpr std::align_val_t kPageAlign{4096};

void* heap_alloc(std::size_t bytes) noexcept
{
    void* p = ::operator new(bytes, kPageAlign, std::nothrow);
    if (p) std::memset(p, 0, bytes);
    return p;
}

} // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept
{
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (a + huge - 1) & ~(huge - 1), hi = (a + bytes) & ~(huge - 1);
    // Advice only: where the system has no huge pages, nothing changes.
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

#if BIG_FROM_HEAP
// The sanitizer watches heap memory only: there the arrays are ordinary
// heap blocks, so that an overrun of one is caught.
void* big_alloc(std::size_t bytes) noexcept { return heap_alloc(bytes); }
void big_free(void* p, std::size_t) noexcept { ::operator delete(p, kPageAlign); }
#else
namespace {

constexpr std::size_t kSmall = std::size_t{256} << 10;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

} // namespace

void* big_alloc(std::size_t bytes) noexcept
{
    if (bytes < kSmall) return heap_alloc(bytes);
    if (bytes > SIZE_MAX - 2 * kHuge) return nullptr;
    // Whole huge pages, even for an array of less than one: on virtual
    // machines the first touch of every small page costs a trip through the
    // host as well, where a huge page costs one. They need a 2 MB aligned
    // start: the mapping is made larger and its ends given back.
    const std::size_t len = round_up(bytes, kHuge);
    const std::size_t span = len + kHuge;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* p = static_cast<char*>(raw);
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    char* start = p + (round_up(at, kHuge) - at);
    if (start > p) ::munmap(p, static_cast<std::size_t>(start - p));
    const std::size_t tail = span - static_cast<std::size_t>(start - p) - len;
    if (tail > 0) ::munmap(start + len, tail);
    p = start;
    advise_huge_pages(p, len);
    // Advice only: where the system cannot, pages come on first touch.
    ::madvise(p, len, MADV_POPULATE_WRITE);
    return p;
}

void big_free(void* p, std::size_t bytes) noexcept
{
    if (bytes < kSmall)
        ::operator delete(p, kPageAlign);
    else if (p)
        ::munmap(p, round_up(bytes, kHuge));
}
#endif
