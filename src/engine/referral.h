// Referral chasing: following version-3 referrals and search continuation
// references (and the "Referral:" lines of version-2 error texts) as child
// requests on further connections, and folding the children's outcomes
// into one final result for the request the application sent.
#ifndef ALMANAC_ENGINE_REFERRAL_H
#define ALMANAC_ENGINE_REFERRAL_H

#include "engine/request.h"
#include "lber.h"
#include "ldap.h"

namespace almanac {

// Examines one response (anything but a search entry) to request r, read
// on a connection speaking the given protocol version. When chasing applies
// it follows the referrals it holds as children of r, and it updates r's
// gathered result code, error text and matched DN. *found counts the
// referrals seen, *followed those handed on to another server. ber is read
// through a private copy and does not move.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
void process_referrals(LDAP* ld, OutstandingRequest* r, BerElement* ber, int version, int* found,
                       int* followed) noexcept;

// What the result loop does with a response after settle_response.
enum class Settled {
  kDeliver,  // hand *ber to the application under *report_id as *type
  kHold,     // consumed (a followed referral, a child folded into its parent)
  kError,    // consumed; the error is recorded
};

// Runs referral processing for one response (anything but a search entry)
// to request r and settles what becomes of it. A followed referral, or a
// response whose request still waits for children, is held. A final result
// of a child is folded into its parents; when that finishes the whole tree,
// or when the request is top-level, the tree is freed and its final result
// delivered: the received one when nothing was followed, else one composed
// from the gathered outcome (*ber, *type and *report_id are replaced).
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
[[nodiscard]] Settled settle_response(LDAP* ld, OutstandingRequest* r, BerElement** ber,
                                      int version, int* type, int* report_id) noexcept;

// Folds the child requests that were lost with their connection into
// their parents as finished with LDAP_SERVER_DOWN (unless they already
// gathered an error), so that their parents do not wait for them for ever.
// Stops at the first request tree this finishes: the tree is freed and its
// composed final result returned as with settle_response (kDeliver). Call
// it again until it returns kHold (nothing more to fold). kError: composing
// failed, the tree is freed and the error recorded.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
[[nodiscard]] Settled settle_lost_children(LDAP* ld, BerElement** ber, int* type,
                                           int* report_id) noexcept;

// Folds a finished child's gathered outcome into its parent: unfollowed
// referral lists accumulate, otherwise the first error wins.
void merge_child_result(OutstandingRequest* parent, OutstandingRequest* child) noexcept;

// Builds the result message for a finished request tree from r's gathered
// code, matched DN, error text and controls, positioned as a received
// message stands (at the protocol op). Returns 0 with *out set, or
// LDAP_NO_MEMORY, LDAP_ENCODING_ERROR or LDAP_DECODING_ERROR (*out null).
[[nodiscard]] int compose_final_result(LDAP* ld, BerElement** out, OutstandingRequest* r) noexcept;

// Re-encodes the request in root_ber (readable from its first byte; it is
// not moved) for a referral URL under a new message ID: the URL's DN and,
// for a search, its scope replace the request's, and a continuation
// reference without a scope turns a one-level search into a base search.
// Everything else of the request, its controls included, is copied
// unchanged. Returns 0 with *out set, or LDAP_LOCAL_ERROR (a search URL
// with a filter), LDAP_DECODING_ERROR, LDAP_ENCODING_ERROR or
// LDAP_NO_MEMORY.
[[nodiscard]] int reencode_request(LDAP* ld, BerElement* root_ber, const LDAPURLDesc* url,
                                   int msgid, bool continuation, BerElement** out) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_REFERRAL_H
