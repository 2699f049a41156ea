#pragma once
// Archives for the benchmarks.
#include <cstdint>
#include <string>

// Writes an archive of `count` entries whose payloads add up to about
// `totalBytes`: every `imageEvery`-th entry (0 for none) is a square image
// entry of about the average size, the others opaque payloads between half
// and one and a half times the average. Returns 0, or an exit status after
// saying what went wrong.
int MakeBenchArchive(const std::string& path, uint64_t totalBytes, uint32_t count, uint32_t imageEvery);
