// CountAlternatives: how many values of a range of variants hold one alternative, for tests that
// record what a part emitted and ask how often one kind of event came.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <variant>

namespace testsupport {

// The caller holds whatever lock guards `values`: the recording side appends from other tasks.
template <class Alternative, class Range>
std::size_t CountAlternatives(const Range& values) {
  return static_cast<std::size_t>(std::count_if(std::begin(values), std::end(values), [](const auto& value) {
    return std::holds_alternative<Alternative>(value);
  }));
}

}  // namespace testsupport
