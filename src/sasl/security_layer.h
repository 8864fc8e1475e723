// The SASL security layer under a connection's Sockbuf: after a bind that
// negotiated integrity or confidentiality, every byte the connection sends
// is wrapped by the mechanism (sasl_encode) and every byte it receives is
// unwrapped (sasl_decode), in frames no larger than the sizes the two
// sides agreed on.
#ifndef ALMANAC_SASL_SECURITY_LAYER_H
#define ALMANAC_SASL_SECURITY_LAYER_H

#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>

#include "lber.h"

namespace almanac {

// Puts a layer over conn under sb, in place of the layer of an earlier
// bind when there is one. On success the layer owns conn (it is
// disposed with the layer) and true is returned; false when memory runs
// out, conn then staying the caller's.
[[nodiscard]] bool install_sasl_layer(Sockbuf* sb, sasl_conn_t* conn) noexcept;

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL

#endif  // ALMANAC_SASL_SECURITY_LAYER_H
