// The reference file of refmap: one record per frame, "frame label dt, t,
// r1, r2, r3, r4, cref", each of the first six numbers followed by exactly
// one separator character.
#pragma once

#include <istream>
#include <vector>

#include "logan.h"

namespace refmap {

// Reads up to `frames` complete records in frame order; reading stops at
// the first record that is incomplete or malformed, so the result may be
// shorter than asked for.
std::vector<RefRecord> scan_reftac(std::istream& in, int frames);

} // namespace refmap
