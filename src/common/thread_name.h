#pragma once
// Gives the calling thread a name that profilers, top and /proc show (Linux
// keeps the first 15 bytes); unnamed threads all carry the process name.
#include <pthread.h>

namespace palomir {

inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace palomir
