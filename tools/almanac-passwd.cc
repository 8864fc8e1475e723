// almanac-passwd: changes a password with the password modify extended
// operation: the bound user's own, or the user named on the command line.
// Without a new password the server makes one up, and it is printed.
// Built on the library's public API only.
#include <algorithm>
#include <cstdio>
#include <string>

#include "common/tool.h"
#include "ldap.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-passwd";

// A password given, prompted for or read from a file; wiped when done.
struct Secret {
  std::string text;
  bool given = false;
  bool prompt = false;
  std::string file;
  ~Secret() { std::fill(text.begin(), text.end(), '\0'); }

};

// Fills s from its file or the terminal when asked to. False (reported)
// when it cannot be read.
bool obtain(Secret* s, const char* what, bool confirm) {
  std::string why;
  if (!s->file.empty()) {
    if (!read_password_file(s->file, &s->text, &why)) {
      std::fprintf(stderr, "%s: cannot read the %s password file %s: %s\n", kName, what,
                   s->file.c_str(), why.c_str());
      return false;
    }
    s->given = true;
  } else if (s->prompt) {
    std::string prompt = std::string(what) + " password: ";
    prompt[0] = static_cast<char>(prompt[0] - 'a' + 'A');
    if (!prompt_secret(prompt.c_str(), &s->text, &why)) {
      std::fprintf(stderr, "%s: cannot ask for the %s password: %s\n", kName, what, why.c_str());
      return false;
    }
    if (confirm) {
      Secret again;
      if (!prompt_secret("Re-enter new password: ", &again.text, &why)) {
        std::fprintf(stderr, "%s: cannot ask for the %s password: %s\n", kName, what, why.c_str());
        return false;
      }
      if (again.text != s->text) {
        std::fprintf(stderr, "%s: the passwords do not match\n", kName);
        return false;
      }
    }
    s->given = true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  Secret old_pw;
  Secret new_pw;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options] [user]\n"
      "Changes the password of user (a DN), or of the bound user when none is\n"
      "named. Without a new password the server generates one, which is printed.\n"
      "  -a old     the old password\n"
      "  -A         prompt for the old password (not echoed)\n"
      "  -t file    read the old password from file\n"
      "  -s new     the new password\n"
      "  -S         prompt for the new password, twice (not echoed)\n"
      "  -T file    read the new password from file\n";
  // -T names the new password's file here, as ldappasswd has it, so the
  // client certificate option is not offered.
  spec.common = "HDwWyxvnMeoZCKRYUXOQNh";
  spec.flags = "AS";
  spec.valued = "astT";
  spec.handle = [&](char letter, const char* value) -> std::string {
    Secret& s = letter == 'a' || letter == 'A' || letter == 't' ? old_pw : new_pw;
    s.prompt = false;
    s.file.clear();
    s.given = false;
    std::fill(s.text.begin(), s.text.end(), '\0');
    s.text.clear();
    switch (letter) {
      case 'a':
      case 's':
        s.text = value;
        s.given = true;
        break;
      case 'A':
      case 'S':
        s.prompt = true;
        break;
      default:
        s.file = value;
        if (s.file.empty()) return std::string("-") + letter + " needs a file name";
        break;
    }
    return "";
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;
  if (o.operands.size() > 1) return usage_error(kName, "only one user may be named");
  std::string user = o.operands.empty() ? std::string() : o.operands[0];
  if (!obtain(&old_pw, "old", false) || !obtain(&new_pw, "new", true)) return kUsageError;

  if (o.verbose || o.dry_run) {
    std::printf("%schanging the password of %s\n", o.dry_run ? "!" : "",
                user.empty() ? "the bound user" : ("\"" + user + "\"").c_str());
  }
  if (o.dry_run) return 0;

  LDAP* ld = nullptr;
  rc = open_connection(kName, o, &ld);
  if (rc != LDAP_SUCCESS) return exit_status(rc);
  ControlArray controls(o.controls);
  struct berval user_bv = berval_of(user);
  struct berval old_bv = berval_of(old_pw.text);
  struct berval new_bv = berval_of(new_pw.text);
  struct berval generated = {0, nullptr};
  rc = ldap_passwd_s(ld, user.empty() ? nullptr : &user_bv, old_pw.given ? &old_bv : nullptr,
                     new_pw.given ? &new_bv : nullptr, &generated, controls.get(), nullptr);
  if (rc == LDAP_SUCCESS) {
    // Printing it is the point: nobody else knows the generated password.
    if (generated.bv_val != nullptr) {
      std::printf("New password: %.*s\n", static_cast<int>(generated.bv_len), generated.bv_val);
    }
  } else {
    report_handle_error(kName, ld, "password change failed", rc);
  }
  if (generated.bv_val != nullptr) {
    std::fill(generated.bv_val, generated.bv_val + generated.bv_len, '\0');
    ldap_memfree(generated.bv_val);
  }
  std::fflush(stdout);
  ldap_unbind(ld);
  return exit_status(rc);
}
