// The test PKI and slapd's TLS settings (see slapd_tls.h).
#include "support/slapd_tls.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

// One shell script makes the whole PKI (EC keys: quick to make).
const char* const kPkiScript = R"SH(set -e
cd "$1"
key() { # stem [rsa]
  if [ "$2" = rsa ]; then
    openssl genrsa -traditional -out "$1.key" 2048 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  fi
}
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=Almanac Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() { # stem subject extension issuer [rsa]
  key "$1" "$5"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2"
  printf '[ext]\nbasicConstraints=CA:FALSE\n%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.crt" -CAkey "$4.key" -CAcreateserial -days 30 \
    -out "$1.crt" -extfile "$1.ext" -extensions ext 2>/dev/null
}
ca ca
ca rogue-ca
leaf server /CN=localhost "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" ca
leaf client "/O=Test/CN=alice" "extendedKeyUsage=clientAuth" ca
leaf client-rsa "/O=Test/CN=alice" "extendedKeyUsage=clientAuth" ca rsa
leaf server-wronghost /CN=wrong.example "subjectAltName=DNS:wrong.example" ca
leaf server-noip /CN=localhost "subjectAltName=DNS:localhost" ca
leaf server-unknownca /CN=localhost "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" rogue-ca
# An expired certificate needs explicit dates, which only "openssl ca" takes.
key server-expired
openssl req -new -key server-expired.key -out server-expired.csr -subj /CN=localhost
mkdir -p ca-db
: > ca-db/index.txt
echo 01 > ca-db/serial
printf '%s\n' '[ca]' 'default_ca = test' '[test]' "database = $PWD/ca-db/index.txt" \
  "new_certs_dir = $PWD/ca-db" "serial = $PWD/ca-db/serial" 'default_md = sha256' 'policy = any' \
  '[any]' 'commonName = supplied' '[ext]' 'basicConstraints = CA:FALSE' \
  'subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost' > ca-db/ca.cnf
openssl ca -batch -config ca-db/ca.cnf -cert ca.crt -keyfile ca.key -in server-expired.csr \
  -out server-expired.crt -startdate 20200101000000Z -enddate 20200102000000Z -extensions ext -notext 2>/dev/null
mkdir -p cadir
cp ca.crt "cadir/$(openssl x509 -noout -hash -in ca.crt).0"
chmod 600 *.key
)SH";

}  // namespace

// Creates the directory with mode 0700, readable only by the caller, since it will hold the
// private keys. If the directory already exists the call fails and is not checked; writing the
// script decides whether dir is usable.
bool make_test_pki(const std::string& dir, std::string* why) {
  ::mkdir(dir.c_str(), 0700);
  std::string script = dir + "/make-pki.sh";
  {
    // The stream is closed at the end of this block, so the script is fully on disk before /bin/sh
    // reads it.
    std::ofstream out(script);
    out << kPkiScript;
    // Checked after writing, so this catches both a failed open and a failed write.
    if (!out) {
      if (why != nullptr) *why = "cannot write " + script;
      return false;
    }
  }
  std::string log = dir + "/make-pki.log";
  // Runs the script with dir as its first argument, which the script enters with cd; openssl's
  // output and errors go to make-pki.log. The set -e at the top of the script makes any failed
  // openssl step end it with a non-zero status, and 60 s is the time limit.
  int rc = run_program({"/bin/sh", script, dir}, "", log, 60);
  if (rc != 0) {
    if (why != nullptr) {
      std::ifstream in(log);
      // The whole log becomes part of the reason, so openssl's own message explains which step
      // failed.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      *why = "making the test PKI failed: " + text;
    }
    return false;
  }
  return true;
}

// Returns slapd.conf lines, each ending in a newline, so the caller can append them as they are.
// For example, with server_cert "server-wronghost" and pki_dir "/tmp/s/tls" the certificate line
// is "TLSCertificateFile /tmp/s/tls/server-wronghost.crt".
std::string slapd_tls_config(const SlapdTlsOptions& tls, const std::string& pki_dir) {
  std::string c;
  // The CA file is always ca.crt, whichever server certificate is chosen; this is what slapd uses
  // to check client certificates. A server serving server-unknownca still trusts only the test CA.
  c += "TLSCACertificateFile " + pki_dir + "/ca.crt\n";
  c += "TLSCertificateFile " + pki_dir + "/" + tls.server_cert + ".crt\n";
  c += "TLSCertificateKeyFile " + pki_dir + "/" + tls.server_cert + ".key\n";
  c += "TLSVerifyClient " + tls.verify_client + "\n";
  // When priority is empty no TLSCipherSuite line is written, so slapd uses its own default.
  if (!tls.priority.empty()) c += "TLSCipherSuite " + tls.priority + "\n";
  return c;
}

}  // namespace almanac_test
