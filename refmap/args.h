// Command-line numbers of refmap.
#pragma once

namespace refmap {

// Decimal integer: leading white space and a sign allowed, digits up to the
// first other character, 0 without digits; beyond int's range the nearest
// end of it.
int arg_int(const char* text);

} // namespace refmap
