// Live and peak heap bytes of this benchmark binary (operator new is replaced in heap_peak.cpp).
#pragma once

#include <cstdint>

namespace benchheap {

std::int64_t Live();
// Sets the peak to the current live level.
void ResetPeak();
std::int64_t Peak();

}  // namespace benchheap
