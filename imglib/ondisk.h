// The suite's files hold their records and pixel planes little-endian, and
// the readers and writers copy them between memory and disk byte for byte.
// That is only right on a little-endian host; any other would need every
// field swapped, so it is refused when the suite is built.
#pragma once

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "records and pixel planes are copied as they lie on disk: a little-endian host is required");
