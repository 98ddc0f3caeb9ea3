// Positioned block transfers on an open descriptor.
#pragma once

#include <cstddef>

// Reads n bytes at offset, resuming after partial reads: the count read
// (short at the end of the file), or -1 after a report naming the offset.
long r_fbuf(int fd, long offset, void* buf, std::size_t n);
// Writes n bytes at offset: the count written, or -1 after a report.
long w_fbuf(int fd, long offset, const void* buf, std::size_t n);
