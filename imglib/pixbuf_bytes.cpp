// Byte-order and padding utilities of the converters.
#include "pixbuf.h"

#include "error.h"

#include <cstdio>
#include <string>

void swap_bytes(const void* src, void* dst, long count)
{
    if (count % 2 != 0) throw alarm_error("swap_bytes error: odd count = " + std::to_string(count));
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    for (long i = 0; i + 1 < count; i += 2) {
        d[i] = s[i + 1];
        d[i + 1] = s[i];
    }
}

int inv_bytes(void* buf, int n)
{
    if (n > 4) {
        std::printf("inv_bytes: no of bytes can not exceed 4\n");
        return -1;
    }
    auto* b = static_cast<unsigned char*>(buf);
    unsigned char aside[4];
    for (int i = 0; i < n; ++i) aside[i] = b[i];
    for (int i = 0; i < n; ++i) b[i] = aside[n - 1 - i];
    return 0;
}

int padXY_buf(const int16_t* src, int16_t* dst, int w, int h, int pw, int ph, int16_t value)
{
    // A negative size is as impossible to nest as a smaller target.
    if (pw < w || ph < h || w < 0 || h < 0) {
        std::printf("\n^G padXY_buf error: nesting dimension error\n");
        std::printf("original dim =%d by %d, padded = %d by %d\n", w, h, pw, ph);
        return -1;
    }
    const int left = (pw - w) / 2, top = (ph - h) / 2;
    const int right = pw - w - left;
    long o = 0;
    for (int y = 0; y < top; ++y)
        for (int x = 0; x < pw; ++x) dst[o++] = value;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < left; ++x) dst[o++] = value;
        for (int x = 0; x < w; ++x) dst[o++] = src[static_cast<long>(y) * w + x];
        for (int x = 0; x < right; ++x) dst[o++] = value;
    }
    for (int y = top + h; y < ph; ++y)
        for (int x = 0; x < pw; ++x) dst[o++] = value;
    return 0;
}
