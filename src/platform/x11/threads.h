#pragma once
// Kept apart from connection.h so that callers need not see Xlib's macros.
namespace palomir::x11 {
// Must run before any other Xlib call of the process.
void init_threads();
}  // namespace palomir::x11
