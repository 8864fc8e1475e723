// Ordering SRV records and writing them as a host list (srv_order.h).
#include "discovery/srv_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/memory.h"

namespace almanac {
namespace {

uint32_t builtin_random(uint32_t bound, void*) noexcept {
  // One generator per thread, seeded from the system's entropy once.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound)(generator);
}

// Sums of weights over the records still to be drawn, by position, so
// that each draw takes logarithmic time however many records there are.
class WeightTree {
 public:
  WeightTree(uint32_t* nodes, size_t size) noexcept : nodes_(nodes), size_(size) {
    std::memset(nodes_, 0, (size_ + 1) * sizeof *nodes_);
  }
  void add(size_t index, int64_t delta) noexcept {
    for (size_t i = index + 1; i <= size_; i += i & (~i + 1))
      nodes_[i] = static_cast<uint32_t>(nodes_[i] + delta);
  }
  // The first position whose running sum reaches target (at least 1).
  size_t first_reaching(uint32_t target) const noexcept {
    size_t at = 0;
    size_t step = 1;
    while (step * 2 <= size_) step *= 2;
    for (; step != 0; step /= 2) {
      if (at + step <= size_ && nodes_[at + step] < target) {
        at += step;
        target -= nodes_[at];
      }
    }
    return at;  // zero-based: the node after the last one below target
  }

 private:
  uint32_t* nodes_;
  size_t size_;
};

// The weighted draw of RFC 2782 ("Usage rules") over one priority's
// records: records of weight 0 go to the front, then again and again a
// number in [0, sum of the weights left] picks the first record whose
// running sum reaches it. scratch holds count records and count + 1
// weight sums.
void order_one_priority(SrvRecord* first, size_t count, SrvRandom random, void* context,
                        SrvRecord* drawn, uint32_t* sums) noexcept {
  std::stable_partition(first, first + count, [](const SrvRecord& r) { return r.weight == 0; });
  size_t zeros = 0;
  while (zeros < count && first[zeros].weight == 0) ++zeros;
  const size_t weighted = count - zeros;
  WeightTree tree(sums, weighted);
  uint32_t left = 0;
  for (size_t i = 0; i < weighted; ++i) {
    tree.add(i, first[zeros + i].weight);
    left += first[zeros + i].weight;
  }
  size_t next_zero = 0;
  for (size_t k = 0; k < count; ++k) {
    uint32_t pick = random(left, context);
    if (pick > left) pick = left;
    if (pick == 0 && next_zero < zeros) {
      drawn[k] = first[next_zero++];
      continue;
    }
    if (pick == 0) pick = 1;
    const size_t i = tree.first_reaching(pick);
    drawn[k] = first[zeros + i];
    tree.add(i, -static_cast<int64_t>(first[zeros + i].weight));
    left -= first[zeros + i].weight;
  }
  std::memcpy(first, drawn, count * sizeof *first);
}

}  // namespace

bool order_srv_records(SrvRecord* records, size_t count, SrvRandom random, void* context) noexcept {
  if (random == nullptr) random = builtin_random;
  MemBlock drawn(mem_alloc(count * sizeof(SrvRecord) + 1));
  MemBlock sums(mem_alloc((count + 1) * sizeof(uint32_t)));
  if (drawn.get() == nullptr || sums.get() == nullptr) return false;
  std::stable_sort(records, records + count, [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority < b.priority;
  });
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && records[j].priority == records[i].priority) ++j;
    order_one_priority(records + i, j - i, random, context, static_cast<SrvRecord*>(drawn.get()),
                       static_cast<uint32_t*>(sums.get()));
    i = j;
  }
  return true;
}

char* srv_host_list(const SrvRecord* records, size_t count, bool* no_memory) noexcept {
  *no_memory = false;
  size_t size = 1;
  for (size_t i = 0; i < count; ++i) {
    if (records[i].target[0] != '\0') size += std::strlen(records[i].target) + 7;  // " :65535"
  }
  if (size == 1) return nullptr;
  char* list = static_cast<char*>(mem_alloc(size));
  if (list == nullptr) {
    *no_memory = true;
    return nullptr;
  }
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (records[i].target[0] == '\0') continue;
    used += static_cast<size_t>(std::snprintf(list + used, size - used, "%s%s:%u",
                                              used == 0 ? "" : " ", records[i].target,
                                              static_cast<unsigned>(records[i].port)));
  }
  return list;
}

}  // namespace almanac
