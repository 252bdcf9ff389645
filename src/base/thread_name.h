#pragma once
// Names the calling thread (at most 15 characters), so that its share of the
// CPU can be told apart in top -H, perf and the benchmarks.
//
// Threads: any thread, for itself.

#include <pthread.h>

inline void nameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}
