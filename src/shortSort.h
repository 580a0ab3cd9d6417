#ifndef VELMORA_SHORT_SORT_H
#define VELMORA_SHORT_SORT_H

// A stable sort for the few records of one obligor.

#include <algorithm>
#include <cstddef>

namespace velmora {

// Insertion sort up to this many elements, where std::stable_sort would cost
// more than the sort itself in setting up (and allocating) its merge buffer.
const std::size_t kInsertionSortLimit = 32;

template <class Iterator, class Less>
void stableSortShort(Iterator begin, Iterator end, Less less) {
    if (static_cast<std::size_t>(end - begin) > kInsertionSortLimit) {
        std::stable_sort(begin, end, less);
        return;
    }
    for (Iterator next = begin + 1; next < end; ++next) {
        const auto item = *next;
        Iterator hole = next;
        for (; hole != begin && less(item, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = item;
    }
}

} // namespace velmora

#endif
