#pragma once

namespace twk::mux {

// Time conversions multiply 64-bit numbers; the compiler's 128-bit integers
// keep them exact. __extension__ keeps pedantic builds quiet about them.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

} // namespace twk::mux
