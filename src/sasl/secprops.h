// SASL security properties written as text, the form applications and
// command lines use: a comma-separated list of "none", "noplain",
// "noactive", "nodict", "noanonymous", "forwardsec", "passcred",
// "minssf=N", "maxssf=N" and "maxbufsize=N", in any letter case. For
// example "minssf=56,maxssf=256,noplain,noanonymous".
#ifndef ALMANAC_SASL_SECPROPS_H
#define ALMANAC_SASL_SECPROPS_H

namespace almanac {

// Flag bits of SecurityProperties::flags, one per keyword.
inline constexpr unsigned kSecNoPlain = 0x0001;
inline constexpr unsigned kSecNoActive = 0x0002;
inline constexpr unsigned kSecNoDictionary = 0x0004;
inline constexpr unsigned kSecForwardSecrecy = 0x0008;
inline constexpr unsigned kSecNoAnonymous = 0x0010;
inline constexpr unsigned kSecPassCredentials = 0x0020;

struct SecurityProperties {
  unsigned min_ssf = 0;
  unsigned max_ssf = 0x7fffffff;  // any layer the mechanism offers
  unsigned max_buffer = 0x10000;  // largest security-layer frame we accept
  unsigned flags = 0;
};

// Parses text into *out, starting from the defaults above ("none" resets
// the flags). False for an unknown keyword, a number that is missing, has
// other characters or does not fit, or an empty item; *out is then
// unspecified.
[[nodiscard]] bool parse_security_properties(const char* text, SecurityProperties* out) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SASL_SECPROPS_H
