// The Windows headers the SChannel backend needs, in the order they must
// come, with the few names older SDK headers lack.
#ifndef ALMANAC_TLS_SCHANNEL_SSPI_H
#define ALMANAC_TLS_SCHANNEL_SSPI_H

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#ifndef SP_PROT_TLS1_3_CLIENT
#define SP_PROT_TLS1_3_CLIENT 0x00002000
#endif
#ifndef SECBUFFER_ALERT
#define SECBUFFER_ALERT 17
#endif

#endif  // ALMANAC_TLS_SCHANNEL_SSPI_H
