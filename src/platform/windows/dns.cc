// SRV queries through DnsQuery_A of dnsapi.dll, bound by name on first use
// like the socket library. DnsQuery hands out records, not the message:
// they are written here into a plain DNS message (no compression) for the
// library's own reader, which checks them as it checks any answer.
// DnsQuery has no time limit of its own: the system's resolver settings
// bound the wait.
#include "platform/dns.h"

#include <windows.h>
#include <windns.h>

#include <cstring>

namespace almanac::platform {
namespace {

using DnsQueryFn = DNS_STATUS(WINAPI*)(PCSTR, WORD, DWORD, PVOID, PDNS_RECORD*, PVOID*);
using DnsFreeFn = VOID(WINAPI*)(PVOID, DNS_FREE_TYPE);

struct DnsApi {
  DnsQueryFn query = nullptr;
  DnsFreeFn free = nullptr;
};

const DnsApi* dns_api() noexcept {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  static DnsApi api;
  InitOnceExecuteOnce(
      &once,
      [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
        HMODULE dll = LoadLibraryA("dnsapi.dll");
        if (dll != nullptr) {
          api.query = reinterpret_cast<DnsQueryFn>(
              reinterpret_cast<void*>(GetProcAddress(dll, "DnsQuery_A")));
          api.free = reinterpret_cast<DnsFreeFn>(
              reinterpret_cast<void*>(GetProcAddress(dll, "DnsFree")));
        }
        return TRUE;
      },
      nullptr, nullptr);
  return api.query != nullptr && api.free != nullptr ? &api : nullptr;
}

class MessageWriter {
 public:
  MessageWriter(unsigned char* out, size_t capacity) noexcept : out_(out), capacity_(capacity) {}
  bool u16(unsigned v) noexcept {
    if (used_ + 2 > capacity_) return false;
    out_[used_++] = static_cast<unsigned char>(v >> 8);
    out_[used_++] = static_cast<unsigned char>(v);
    return true;
  }
  // A text name as labels; the reader refuses what does not belong.
  bool name(const char* text) noexcept {
    const char* p = text;
    while (*p != '\0') {
      const char* dot = std::strchr(p, '.');
      size_t len = dot != nullptr ? static_cast<size_t>(dot - p) : std::strlen(p);
      if (len == 0 || len > 63 || used_ + 1 + len > capacity_) return false;
      out_[used_++] = static_cast<unsigned char>(len);
      std::memcpy(out_ + used_, p, len);
      used_ += len;
      p += len;
      if (*p == '.') ++p;
    }
    if (used_ + 1 > capacity_) return false;
    out_[used_++] = 0;
    return true;
  }
  size_t used() const noexcept { return used_; }
  unsigned char* at(size_t offset) noexcept { return out_ + offset; }

 private:
  unsigned char* out_;
  size_t capacity_;
  size_t used_ = 0;
};

}  // namespace

DnsStatus query_srv(const char* name, int, unsigned char* answer, size_t capacity,
                    size_t* length) noexcept {
  *length = 0;
  const DnsApi* api = dns_api();
  if (api == nullptr) return DnsStatus::kFailed;
  PDNS_RECORD records = nullptr;
  DNS_STATUS status = api->query(name, DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
  if (status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS)
    return DnsStatus::kNoSuchName;
  if (status == ERROR_TIMEOUT || status == DNS_ERROR_RCODE_SERVER_FAILURE)
    return DnsStatus::kTimedOut;
  if (status != 0) return DnsStatus::kFailed;
  MessageWriter w(answer, capacity);
  // Header: a response with no error, no question, the answer count
  // filled in at the end.
  bool ok = w.u16(0) && w.u16(0x8180) && w.u16(0) && w.u16(0) && w.u16(0) && w.u16(0);
  unsigned count = 0;
  for (PDNS_RECORD r = records; ok && r != nullptr && count < 0xFFFF; r = r->pNext) {
    if (r->wType != DNS_TYPE_SRV || r->Data.SRV.pNameTarget == nullptr) continue;
    // DnsQuery_A hands out narrow names whatever the record type says.
    const auto* owner = reinterpret_cast<const char*>(r->pName);
    const auto* target = reinterpret_cast<const char*>(r->Data.SRV.pNameTarget);
    ok = w.name(owner != nullptr ? owner : "") && w.u16(DNS_TYPE_SRV) && w.u16(1) &&
         w.u16(0) && w.u16(0);
    const size_t length_at = w.used();
    ok = ok && w.u16(0) && w.u16(r->Data.SRV.wPriority) && w.u16(r->Data.SRV.wWeight) &&
         w.u16(r->Data.SRV.wPort) && w.name(target);
    if (!ok) break;
    const size_t data = w.used() - length_at - 2;
    w.at(length_at)[0] = static_cast<unsigned char>(data >> 8);
    w.at(length_at)[1] = static_cast<unsigned char>(data);
    ++count;
  }
  api->free(records, DnsFreeRecordList);
  if (!ok) return DnsStatus::kFailed;
  answer[6] = static_cast<unsigned char>(count >> 8);
  answer[7] = static_cast<unsigned char>(count);
  *length = w.used();
  return DnsStatus::kAnswer;
}

}  // namespace almanac::platform
