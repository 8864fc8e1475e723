// Applying LDIF records: each record becomes one asynchronous request; up
// to -j of them are outstanding at a time and their results are collected
// by message ID, in whatever order the server answers.
#include "common/change_loader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "common/dn_relation.h"
#include "common/ldif_reader.h"
#include "common/tool.h"
#include "ldap.h"

namespace almanac_tools {
namespace {

// LDIF that cannot be read is reported with this code.
constexpr int kBadInputCode = LDAP_PARAM_ERROR;
constexpr long kMaxJobs = 1024;

// The request arrays of one record (LDAPMod and berval pointers into the
// record, which must outlive them).
class ModArrays {
 public:
  // A content or add record: one modification per attribute type, in the
  // order the types first appear.
  void from_entry(const LdifRecord& r) {
    std::vector<const std::string*> types;
    std::vector<std::vector<const std::string*>> values;
    for (const auto& [type, value] : r.attrs) {
      size_t k = 0;
      while (k < types.size() && !equals_nocase(*types[k], type)) ++k;
      if (k == types.size()) {
        types.push_back(&type);
        values.emplace_back();
      }
      values[k].push_back(&value);
    }
    for (size_t k = 0; k < types.size(); ++k) add(LDAP_MOD_ADD, *types[k], values[k]);
  }
  void from_mods(const LdifRecord& r) {
    for (const LdifMod& m : r.mods) {
      std::vector<const std::string*> values;
      for (const std::string& v : m.values) values.push_back(&v);
      add(m.op, m.type, values);
    }
  }
  LDAPMod** get() {
    // The pointers are taken only now, when no vector grows any more.
    value_pointers_.clear();
    pointers_.clear();
    std::vector<size_t> starts;
    size_t value = 0;
    for (size_t count : counts_) {
      starts.push_back(value_pointers_.size());
      for (size_t j = 0; j < count; ++j) value_pointers_.push_back(&bervals_[value++]);
      value_pointers_.push_back(nullptr);
    }
    for (size_t k = 0; k < mods_.size(); ++k) {
      mods_[k].mod_bvalues = &value_pointers_[starts[k]];
      pointers_.push_back(&mods_[k]);
    }
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  void add(int op, const std::string& type, const std::vector<const std::string*>& values) {
    LDAPMod mod{};
    mod.mod_op = op | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char*>(type.c_str());
    mods_.push_back(mod);
    counts_.push_back(values.size());
    for (const std::string* v : values) {
      struct berval b;
      b.bv_len = static_cast<ber_len_t>(v->size());
      b.bv_val = const_cast<char*>(v->data());
      bervals_.push_back(b);
    }
  }

  std::vector<LDAPMod> mods_;
  std::vector<size_t> counts_;
  std::vector<struct berval> bervals_;
  std::vector<struct berval*> value_pointers_;
  std::vector<LDAPMod*> pointers_;
};

struct Pending {
  int msgid;
  long line;
  std::string dn;
  std::string loose;
  std::string loose_new;  // the new DN of a rename, else empty
  const char* verb;
};

struct LoadState {
  const char* name;
  const ToolOptions* options;
  bool add_mode = false;
  long jobs = 1;
  LDAP* ld = nullptr;
  std::vector<Pending> pending;
  int first_error = LDAP_SUCCESS;
  bool stop = false;
  long done = 0;
  bool show_progress = false;
  bool progress_shown = false;  // a progress line is on the terminal
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_progress;

  void note_error(int code) {
    if (first_error == LDAP_SUCCESS) first_error = code;
    if (!options->continue_on_error) stop = true;
  }
};

const char* verb_of(const LdifRecord& r, bool add_mode) {
  switch (r.change) {
    case LdifChange::kNone:
      return add_mode ? "adding new entry" : nullptr;
    case LdifChange::kAdd:
      return "adding new entry";
    case LdifChange::kDelete:
      return "deleting entry";
    case LdifChange::kModify:
      return "modifying entry";
    case LdifChange::kModRdn:
      return "modifying rdn of entry";
  }
  return nullptr;
}

// The DN a rename gives the entry (loose form).
std::string renamed_dn(const LdifRecord& r) {
  std::string parent;
  if (r.has_new_superior) {
    parent = r.new_superior;
  } else {
    std::string loose = loose_dn(r.dn);
    size_t comma = 0;
    bool found = false;
    for (size_t i = 0; i < loose.size(); ++i) {
      if (loose[i] == '\\') {
        ++i;
      } else if (loose[i] == ',') {
        comma = i;
        found = true;
        break;
      }
    }
    parent = found ? loose.substr(comma + 1) : std::string();
  }
  return loose_dn(parent.empty() ? r.new_rdn : r.new_rdn + "," + parent);
}

// Progress on a terminal, from two seconds into the run, at most once a
// second; the final count only ends a line already shown, so a short run
// prints nothing.
void show_progress(LoadState* s, bool final) {
  if (!s->show_progress) return;
  if (final && !s->progress_shown) return;
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - s->started).count();
  if (!final && (elapsed < 2.0 || now - s->last_progress < std::chrono::seconds(1))) return;
  s->last_progress = now;
  s->progress_shown = true;
  std::fprintf(stderr, "\r%s: %ld records, %.0f/s%s", s->name, s->done,
               elapsed > 0 ? static_cast<double>(s->done) / elapsed : 0.0, final ? "\n" : "");
  std::fflush(stderr);
}

// Waits for one outstanding result and reports it. False when the
// connection failed (everything outstanding is then lost).
bool collect_one(LoadState* s) {
  LDAPMessage* msg = nullptr;
  struct timeval wait;
  int type = ldap_result(s->ld, LDAP_RES_ANY, 1, answer_wait(*s->options, &wait), &msg);
  if (type == -1 || type == 0) {
    // 0: the configured TIMEOUT passed without an answer.
    if (type == 0) ldap_set_lderrno(s->ld, LDAP_TIMEOUT, nullptr, nullptr);
    int code = report_handle_error(s->name, s->ld, "waiting for results",
                                   type == 0 ? LDAP_TIMEOUT : LDAP_SUCCESS);
    for (const Pending& p : s->pending) {
      std::fprintf(stderr, "%s: line %ld: no result for \"%s\"\n", s->name, p.line, p.dn.c_str());
    }
    s->pending.clear();
    s->first_error = s->first_error == LDAP_SUCCESS ? code : s->first_error;
    s->stop = true;
    ldap_msgfree(msg);
    return false;
  }
  int msgid = ldap_msgid(msg);
  size_t k = 0;
  while (k < s->pending.size() && s->pending[k].msgid != msgid) ++k;
  if (k == s->pending.size()) {
    ldap_msgfree(msg);  // not ours (an unsolicited notice is reported by the next wait)
    return true;
  }
  Pending p = std::move(s->pending[k]);
  s->pending[k] = std::move(s->pending.back());
  s->pending.pop_back();
  int code = LDAP_OTHER;
  char* matched = nullptr;
  char* text = nullptr;
  int parsed = ldap_parse_result(s->ld, msg, &code, &matched, &text, nullptr, nullptr, 1);
  ++s->done;
  if (parsed != LDAP_SUCCESS) {
    code = report_handle_error(
        s->name, s->ld, "line " + std::to_string(p.line) + ": cannot read the result", parsed);
    s->note_error(code);
  } else if (code != LDAP_SUCCESS) {
    report_error(s->name, "line " + std::to_string(p.line) + ": " + p.verb + " \"" + p.dn + "\"",
                 code, matched, text);
    s->note_error(code);
  }
  ldap_memfree(matched);
  ldap_memfree(text);
  show_progress(s, false);
  return true;
}

bool blocked_by_pending(const LoadState& s, const std::string& loose,
                        const std::string& loose_new) {
  for (const Pending& p : s.pending) {
    if (dns_related(p.loose, loose)) return true;
    if (!p.loose_new.empty() && dns_related(p.loose_new, loose)) return true;
    if (!loose_new.empty() && (dns_related(p.loose, loose_new) ||
                               (!p.loose_new.empty() && dns_related(p.loose_new, loose_new)))) {
      return true;
    }
  }
  return false;
}

// Sends one record, after waiting for room and for the records it depends
// on.
void apply(LoadState* s, const LdifRecord& r) {
  const char* verb = verb_of(r, s->add_mode);
  if (verb == nullptr) {
    std::fprintf(stderr, "%s: line %ld: expected \"changetype:\" (or -a to add plain entries)\n",
                 s->name, r.line);
    s->note_error(kBadInputCode);
    return;
  }
  const ToolOptions& o = *s->options;
  if (o.dry_run || o.verbose)
    std::printf("%s%s \"%s\"\n", o.dry_run ? "!" : "", verb, r.dn.c_str());
  if (o.dry_run) return;

  std::string loose = loose_dn(r.dn);
  std::string loose_new = r.change == LdifChange::kModRdn ? renamed_dn(r) : std::string();
  while (!s->stop && !s->pending.empty() &&
         (static_cast<long>(s->pending.size()) >= s->jobs ||
          blocked_by_pending(*s, loose, loose_new))) {
    if (!collect_one(s)) return;
  }
  if (s->stop) return;

  ControlArray controls;
  controls.add(o.controls);
  controls.add(r.controls);
  ModArrays mods;
  int msgid = -1;
  int rc;
  switch (r.change) {
    case LdifChange::kNone:
    case LdifChange::kAdd:
      mods.from_entry(r);
      rc = ldap_add_ext(s->ld, r.dn.c_str(), mods.get(), controls.get(), nullptr, &msgid);
      break;
    case LdifChange::kModify:
      mods.from_mods(r);
      rc = ldap_modify_ext(s->ld, r.dn.c_str(), mods.get(), controls.get(), nullptr, &msgid);
      break;
    case LdifChange::kDelete:
      rc = ldap_delete_ext(s->ld, r.dn.c_str(), controls.get(), nullptr, &msgid);
      break;
    case LdifChange::kModRdn:
      rc = ldap_rename(s->ld, r.dn.c_str(), r.new_rdn.c_str(),
                       r.has_new_superior ? r.new_superior.c_str() : nullptr,
                       r.delete_old_rdn ? 1 : 0, controls.get(), nullptr, &msgid);
      break;
    default:
      rc = LDAP_PARAM_ERROR;
      break;
  }
  if (rc != LDAP_SUCCESS) {
    report_handle_error(s->name, s->ld,
                        "line " + std::to_string(r.line) + ": " + verb + " \"" + r.dn + "\"", rc);
    s->note_error(rc);
    return;
  }
  s->pending.push_back(Pending{msgid, r.line, r.dn, std::move(loose), std::move(loose_new), verb});
}

}  // namespace

int change_tool_main(int argc, char** argv, const char* name, bool add_mode) {
  ToolOptions o;
  LoadState s;
  s.name = name;
  s.options = &o;
  s.add_mode = add_mode;
  ToolSpec spec;
  spec.name = name;
  spec.synopsis =
      "[options]\n"
      "Applies LDIF change records (or, with -a, adds plain entries) read from\n"
      "standard input or -f file.\n"
      "  -a         add plain entries (records without \"changetype:\")\n"
      "  -j N       keep up to N requests in flight (default 1); records that\n"
      "             depend on each other keep their order\n";
  spec.common = "HDwWyxvncfMeoZCTKRYUXOQNh";
  spec.flags = "a";
  spec.valued = "j";
  spec.handle = [&](char letter, const char* value) -> std::string {
    if (letter == 'a') {
      s.add_mode = true;
      return "";
    }
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1 || n > kMaxJobs) {
      return "-j takes a number from 1 to " + std::to_string(kMaxJobs);
    }
    s.jobs = n;
    return "";
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;
  if (!o.operands.empty()) return usage_error(name, "unexpected argument: " + o.operands[0]);

  std::FILE* in = open_input(name, o.file);
  if (in == nullptr) return kUsageError;
  if (!o.dry_run) {
    rc = open_connection(name, o, &s.ld);
    if (rc != LDAP_SUCCESS) {
      if (in != stdin) std::fclose(in);
      return rc;
    }
  }
#ifndef _WIN32
  s.show_progress = isatty(2) != 0;
  // With several requests in flight, send each at once instead of holding
  // it back until the previous one is acknowledged. (Reading the
  // descriptor stops the library's read batching, which serves long
  // searches, not this.)
  int fd = -1;
  if (s.ld != nullptr && s.jobs > 1 && ldap_get_option(s.ld, LDAP_OPT_DESC, &fd) == 0 && fd >= 0) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
#endif
  s.started = s.last_progress = std::chrono::steady_clock::now();

  LdifReader reader(in);
  LdifRecord record;
  while (!s.stop) {
    int got = reader.next(&record);
    if (got == 0) break;
    if (got < 0) {
      std::fprintf(stderr, "%s: %s\n", name, reader.error().c_str());
      s.note_error(kBadInputCode);
      continue;
    }
    apply(&s, record);
  }
  while (!s.pending.empty()) {
    if (!collect_one(&s)) break;
  }
  show_progress(&s, true);
  std::fflush(stdout);
  if (in != stdin) std::fclose(in);
  if (s.ld != nullptr) ldap_unbind(s.ld);
  return s.first_error;
}

}  // namespace almanac_tools
