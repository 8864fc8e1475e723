// The interaction procedure the SASL tests bind with: it answers the
// mechanism's prompts from an Answers record passed as the defaults, and
// counts how often it was asked.
#ifndef ALMANAC_TESTS_INTEGRATION_SASL_ANSWERS_H
#define ALMANAC_TESTS_INTEGRATION_SASL_ANSWERS_H

#include <sasl/sasl.h>

#include <cstring>
#include <string>

#include "ldap.h"
#include "support/ldif_gen.h"

namespace almanac_test {

struct SaslAnswers {
  std::string authcid;
  std::string password;
  std::string authzid;
  int calls = 0;
};

// The answers of person i of the generated set: the entry's uid and
// password.
inline SaslAnswers person_answers(long i) {
  SaslAnswers a;
  a.authcid = person_uid(i);
  a.password = person_password(i);
  return a;
}

// Authentication and authorisation identities and the password come from
// the record; any other prompt takes the mechanism's own default.
inline int LDAP_CALLBACK answer_sasl(LDAP*, unsigned, void* defaults, void* interact) {
  auto* a = static_cast<SaslAnswers*>(defaults);
  ++a->calls;
  for (auto* p = static_cast<sasl_interact_t*>(interact); p->id != SASL_CB_LIST_END; ++p) {
    const std::string* s = nullptr;
    if (p->id == SASL_CB_AUTHNAME) s = &a->authcid;
    if (p->id == SASL_CB_PASS) s = &a->password;
    if (p->id == SASL_CB_USER) s = &a->authzid;
    if (s != nullptr) {
      p->result = s->c_str();
      p->len = static_cast<unsigned>(s->size());
    } else if (p->defresult != nullptr) {
      p->result = p->defresult;
      p->len = static_cast<unsigned>(std::strlen(p->defresult));
    }
  }
  return LDAP_SUCCESS;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_INTEGRATION_SASL_ANSWERS_H
