// The order in which SRV records are tried (RFC 2782): lower priority
// first; within one priority a weighted random draw, so that a record of
// weight 20 comes first about twice as often as one of weight 10, and
// records of weight 0 come first only rarely.
#ifndef ALMANAC_DISCOVERY_SRV_ORDER_H
#define ALMANAC_DISCOVERY_SRV_ORDER_H

#include <cstddef>
#include <cstdint>

#include "discovery/srv_answer.h"

namespace almanac {

// A source of random numbers: a value in [0, bound] (bound inclusive).
using SrvRandom = uint32_t (*)(uint32_t bound, void* context);

// Puts records[0..count) into the order of trial. random null: the
// library's own source. False (the order unchanged in part) when memory
// runs out.
[[nodiscard]] bool order_srv_records(SrvRecord* records, size_t count, SrvRandom random, void* context) noexcept;

// The host list ("host:port host:port") of the ordered records, from the
// library's allocation hooks; records whose target is the root (the
// service is not offered there) are left out. Null when no record is left
// (*no_memory false) or memory runs out (*no_memory true).
[[nodiscard]] char* srv_host_list(const SrvRecord* records, size_t count, bool* no_memory) noexcept;

}  // namespace almanac

#endif  // ALMANAC_DISCOVERY_SRV_ORDER_H
