// The sorting routines behind the entry and value sorts.
//
// The comparison functions come from the application, and nothing says
// they are consistent: one that answers "less" both ways, or differently on
// each call, must not make the sort read or write outside the array (as an
// unguarded insertion step of a library sort can). Both routines here only
// ever touch indices they have bounds-checked, whatever the comparison
// answers. The merge sort is the fast one and needs a scratch array of the
// same size; the heap sort works in place and is the fallback when that
// scratch array cannot be had. Neither keeps equal elements in order.
#ifndef ALMANAC_PARSING_CLIENT_SORT_CORE_H
#define ALMANAC_PARSING_CLIENT_SORT_CORE_H

#include <cstddef>

namespace almanac {

// One merge pass over [begin, end): the sorted runs of width elements in
// from are merged pairwise into to. Every index is bounded by end.
template <typename T, typename Less>
void merge_pass(const T* from, T* to, size_t begin, size_t end, size_t width,
                Less& less) noexcept {
  for (size_t lo = begin; lo < end; lo += 2 * width) {
    size_t mid = width < end - lo ? lo + width : end;
    size_t hi = mid < end && width < end - mid ? mid + width : end;
    size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
    while (i < mid) to[k++] = from[i++];
    while (j < hi) to[k++] = from[j++];
  }
}

// Elements sorted block by block before the passes over the whole array:
// a block, its scratch half and what its comparisons read stay in the
// processor's cache through all of the block's passes, where a pass over
// the whole array of a large sort would stream it from memory each time.
inline constexpr size_t kMergeBlock = 2048;

// Sorts a[0..n) with less(x, y) (true when x goes before y), using
// scratch[0..n) as work space. Bottom-up: runs of 1, 2, 4, ... are merged
// back and forth between the two arrays, first within each block of
// kMergeBlock elements, then over the whole array; the result ends in a.
template <typename T, typename Less>
void merge_sort(T* a, T* scratch, size_t n, Less less) noexcept {
  // Every block takes the same number of passes, so that all of them end
  // in the same array (a short last block merely copies on the extra ones).
  size_t block_passes = 0;
  for (size_t width = 1; width < kMergeBlock && width < n; width *= 2) ++block_passes;
  for (size_t begin = 0; begin < n; begin += kMergeBlock) {
    size_t end = kMergeBlock < n - begin ? begin + kMergeBlock : n;
    T* from = a;
    T* to = scratch;
    for (size_t pass = 0, width = 1; pass < block_passes; ++pass, width *= 2) {
      merge_pass(from, to, begin, end, width, less);
      T* t = from;
      from = to;
      to = t;
    }
  }
  T* from = block_passes % 2 == 0 ? a : scratch;
  T* to = from == a ? scratch : a;
  for (size_t width = kMergeBlock; width < n; width *= 2) {
    merge_pass(from, to, 0, n, width, less);
    T* t = from;
    from = to;
    to = t;
  }
  if (from != a) {
    for (size_t i = 0; i < n; ++i) a[i] = from[i];
  }
}

// Sorts a[0..n) in place with less, in O(n log n) without extra memory.
template <typename T, typename Less>
void heap_sort(T* a, size_t n, Less less) noexcept {
  auto sift_down = [&](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && less(a[child], a[child + 1])) ++child;
      if (!less(a[root], a[child])) return;
      T t = a[root];
      a[root] = a[child];
      a[child] = t;
      root = child;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
  for (size_t end = n; end > 1; --end) {
    T t = a[0];
    a[0] = a[end - 1];
    a[end - 1] = t;
    sift_down(0, end - 1);
  }
}

}  // namespace almanac

#endif  // ALMANAC_PARSING_CLIENT_SORT_CORE_H
