// Step boundaries and injected faults for the tests. Test builds link TestHooks.cpp, which reads
// its settings from the environment once; shipped programs link NoTestHooks.cpp, where every
// hook does nothing (CMake option BACKHAUL_TEST_HOOKS picks one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Marks a step boundary of a restore ("copied", "flushed", "owed", "committed", "removed").
void Checkpoint(const char* step);

// Told after each chunk a copy writes: the step "copy-chunk", and the test's pace.
void CopyChunkWritten();

// Bytes of one file a copy may write before it fails as a full disk would; -1: no limit.
std::int64_t CopyFailAfter();

// The most records a batch holds: `normal`, or fewer for a test that wants many batches.
std::size_t BatchRecords(std::size_t normal);

// How long a lease of another computer must stay unchanged to be taken over, in milliseconds:
// `normal`, or less for a test.
std::int64_t LeaseStaleMs(std::int64_t normal);

// Test builds only: `observer` is told every step boundary reached (nullptr: nobody).
void SetCheckpointObserver(void (*observer)(const char* step));
// Test builds only: reads the settings again, for a test that changes them between runs.
void ReloadTestHooks();

} // namespace platform
