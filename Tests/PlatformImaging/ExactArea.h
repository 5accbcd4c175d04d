#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace tessaray::testing {

// The exact area average's weights along one axis of `size` source pixels reduced to `count`
// cells: for each cell, (source index, weight) pairs summing to 1, partial pixels weighted by the
// part inside.
inline std::vector<std::vector<std::pair<int, double>>> exactAreaCells(int count, int size) {
    std::vector<std::vector<std::pair<int, double>>> cells(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double start = static_cast<double>(i) * size / count;
        const double end = static_cast<double>(i + 1) * size / count;
        for (int s = static_cast<int>(start); s < size && s < end; ++s) {
            const double part = std::min<double>(end, s + 1) - std::max<double>(start, s);
            if (part > 0) cells[static_cast<std::size_t>(i)].emplace_back(s, part / (end - start));
        }
    }
    return cells;
}

}  // namespace tessaray::testing
