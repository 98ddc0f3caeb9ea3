// Whole-block transfers on an open descriptor.
#pragma once

#include <cstddef>

// Reads up to n bytes from the descriptor's position, resuming after partial
// reads and interrupted calls until n are read or the file ends: the count
// read, or -1 with errno set.
long long read_full(int fd, void* buf, std::size_t n);
// The same at offset, leaving the descriptor's position alone (so that
// threads can share it).
long long read_full_at(int fd, void* buf, std::size_t n, long long offset);

// Reads n bytes at offset, resuming after partial reads: the count read
// (short at the end of the file), or -1 after a report naming the offset.
long r_fbuf(int fd, long offset, void* buf, std::size_t n);
// Writes n bytes at offset: the count written, or -1 after a report.
long w_fbuf(int fd, long offset, const void* buf, std::size_t n);
