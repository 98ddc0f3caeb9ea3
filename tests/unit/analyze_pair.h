// A fixture that lays out small ANALYZE pairs byte by byte, for the tests of
// the value readers.
#pragma once

#include "scratch_dir.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

class AnalyzePairTest : public ScratchDirTest {
protected:
    // An ANALYZE pair of 3 x 2 x 1 voxels of the given type and scale.
    template <class T>
    void pair(const std::string& name, int16_t datatype, const std::vector<T>& v, float scale)
    {
        std::string h(348, '\0');
        auto put = [&](std::size_t at, const auto& x) { std::memcpy(&h[at], &x, sizeof x); };
        put(0, int32_t{348});
        const int16_t dim[8] = {4, 3, 2, 1, 1, 0, 0, 0};
        put(40, dim);
        put(70, datatype);
        put(72, static_cast<int16_t>(8 * sizeof(T)));
        put(112, scale);
        std::ofstream(path(name + ".hdr"), std::ios::binary).write(h.data(), 348);
        std::ofstream(path(name + ".img"), std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    }
};
