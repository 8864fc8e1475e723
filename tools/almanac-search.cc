// almanac-search: searches an LDAP directory and prints the entries found
// as LDIF, or as JSON Lines with -o format=json (one object per entry and
// per reference, then one for the result). Built on the library's public
// API only.
//
// Exit status: 0 when the search succeeded, the LDAP result code when the
// server or the library reported an error (a size limit that was reached
// gives 4 after the entries up to it), and 2 for a usage error (also when a
// password file cannot be read).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "common/tool.h"
#include "ldap.h"
#include "json_writer.h"
#include "ldif_writer.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-search";
// Counted over the whole run, not per page: printer_.entries keeps growing across pages, so the
// verbose progress line appears at 1000, 2000, … entries.
constexpr int kProgressEvery = 1000;

// Filled in by handle_search_option while the options are parsed, then completed in main (filter,
// attributes, the -L default, the base). From then on SearchRun and its Printer only read it,
// through a const reference and a pointer.
struct SearchOptions {
  std::string base;
  bool have_base = false;
  int scope = LDAP_SCOPE_SUBTREE;
  int size_limit = -1;  // -1: the handle's (the configuration's SIZELIMIT, else none)
  // -1 leaves the handle's time limit untouched: run sets LDAP_OPT_TIMELIMIT only for a value of 0
  // or more.
  int time_limit = -1;
  bool json = false;  // -o format=json
  bool types_only = false;
  // Stays 0 only until main has checked it against -o format=json; main then turns 0 into 3.
  int ldif_level = 0;  // number of -L: 1 comments and version, 2 version, 3 plain
  // 0 means no page control is sent; -E pr= only ever stores 1 or more.
  unsigned long page_size = 0;
  bool page_critical = false;
  std::vector<std::string> sort_keys;
  std::string file_dir;  // -F: values that need base64 go to files here
  std::string filter = "(objectclass=*)";
  std::vector<std::string> attributes;
};

// Accepts only a whole decimal string in [0, max]. "12x" fails on *end, "" fails on end == text,
// "-1" fails on v < 0, and an overflow fails on errno, which is cleared first because strtol sets
// it only on error.
bool parse_int(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// Returns "" when the option was taken and a message when it was not. The default case lets any
// other letter routed here pass unchanged.
std::string handle_search_option(SearchOptions* s, char letter, const char* value) {
  long n = 0;
  switch (letter) {
    case 'A':
      s->types_only = true;
      return "";
    case 'L':
      // Repeats are capped, so -LLLL acts as -LLL.
      if (s->ldif_level < 3) ++s->ldif_level;
      return "";
    case 'b':
      s->base = value;
      s->have_base = true;
      return "";
    case 'o':
      // Only these exact spellings are accepted; "format=JSON" gets the error below.
      if (std::strcmp(value, "format=json") == 0) {
        s->json = true;
      } else if (std::strcmp(value, "format=ldif") == 0) {
        s->json = false;
      } else {
        return std::string("the output format must be ldif or json: ") + value;
      }
      return "";
    case 's':
      if (std::strcmp(value, "base") == 0) {
        s->scope = LDAP_SCOPE_BASE;
      } else if (std::strcmp(value, "one") == 0 || std::strcmp(value, "onelevel") == 0) {
        s->scope = LDAP_SCOPE_ONELEVEL;
      } else if (std::strcmp(value, "sub") == 0 || std::strcmp(value, "subtree") == 0) {
        s->scope = LDAP_SCOPE_SUBTREE;
      } else {
        return std::string("scope must be base, one or sub: ") + value;
      }
      return "";
    case 'z':
      // The upper bound is INT_MAX, so the cast to int below cannot overflow. A value of 0 is
      // passed on as is.
      if (!parse_int(value, 2147483647L, &n))
        return std::string("size limit must be a number: ") + value;
      s->size_limit = static_cast<int>(n);
      return "";
    case 'l':
      if (!parse_int(value, 2147483647L, &n))
        return std::string("time limit must be a number: ") + value;
      s->time_limit = static_cast<int>(n);
      return "";
    case 'S':
      s->sort_keys.push_back(value);
      return "";
    case 'F': {
#ifdef _WIN32
      return "-F is not supported here";
#else
      // Absolute, so that the file URLs printed can be read back from
      // anywhere (a file URL has no relative form).
      char* real = realpath(value, nullptr);
      if (real == nullptr) return std::string("cannot use -F ") + value + ": " + std::strerror(errno);
      s->file_dir = real;
      std::free(real);
      struct stat info;
      // realpath also succeeds for a plain file, so the directory test is done separately.
      if (stat(s->file_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::string("-F needs a directory: ") + value;
      // A single "/" is left as it is; any other trailing slash is dropped, so dir + "/name" has
      // no doubled slash.
      if (s->file_dir.size() > 1 && s->file_dir.back() == '/') s->file_dir.pop_back();
      return "";
#endif
    }
    case 'E': {
      std::string e = value;
      // For "!pr=100/noprompt": critical is true, e becomes "pr=100/noprompt", size is
      // "100/noprompt", the part from the slash matches "/noprompt" and is cut off, and n = 100.
      // The /noprompt suffix is only checked, since the pages are always followed to the end.
      bool critical = !e.empty() && e[0] == '!';
      if (critical) e.erase(0, 1);
      if (e.compare(0, 3, "pr=") != 0)
        return "unknown search extension (only pr=SIZE[/noprompt]): " + e;
      std::string size = e.substr(3);
      size_t slash = size.find('/');
      if (slash != std::string::npos) {
        if (size.substr(slash) != "/noprompt") return "pr= takes SIZE or SIZE/noprompt: " + e;
        size.erase(slash);
      }
      // 0 is refused because a page_size of 0 means no paging at all.
      if (!parse_int(size.c_str(), 2147483647L, &n) || n == 0)
        return "pr= needs a page size of 1 or more: " + e;
      s->page_size = static_cast<unsigned long>(n);
      s->page_critical = critical;
      return "";
    }
    default:
      return "";
  }
}

// The file URL of an absolute path: bytes other than unreserved ones and
// '/' are percent-encoded.
std::string file_url(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The byte is unsigned so that c >> 4 stays in 0..15 for bytes of 128 and up. A space becomes
  // "%20" and the byte 0xE9 becomes "%E9".
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("-._~/", c) != nullptr)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

// Writes a value to a new file under dir and returns its file URL. The
// name is made here (mkstemp), never from the entry: nothing the server
// sends can choose where the value lands.
bool write_value_file(const std::string& dir, const char* bytes, size_t len, std::string* url) {
#ifdef _WIN32
  (void)dir;
  (void)bytes;
  (void)len;
  (void)url;
  return false;
#else
  // mkstemp replaces the six X's and creates the file itself, so an existing file is never reused.
  std::string path = dir + "/almanac-search-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. On an error the
  // half-written file is removed.
  while (done < len) {
    ssize_t n = write(fd, bytes + done, len - done);
    if (n <= 0) {
      close(fd);
      unlink(path.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // An error reported by close counts as a failed write too, so the file is removed and no URL is
  // given.
  if (close(fd) != 0) {
    unlink(path.c_str());
    return false;
  }
  *url = file_url(path);
  return true;
#endif
}

// Builds each entry in text and writes it with a single fwrite. Counts entries and references for
// the summary. file_failed is only ever set, so a -F failure anywhere is reported once at the end.
struct Printer {
  const SearchOptions* s = nullptr;
  // SearchRun replaces this with the command line's ldif_wrap.
  size_t wrap = kLdifLineWidth;
  std::string text;
  long entries = 0;
  long references = 0;
  bool file_failed = false;

  void entry(LDAP* ld, LDAPMessage* e) {
    if (s->json) return json_entry(ld, e);
    text.clear();
    char* dn = ldap_get_dn(ld, e);
    // Only -L (level 1) puts the DN as a comment above the entry.
    if (s->ldif_level == 1) {
      text += "# ";
      text += dn != nullptr ? dn : "";
      text += '\n';
    }
    // A DN the library cannot give is written as the empty DN, and the entry is still printed.
    ldif_append_value(&text, "dn", dn != nullptr ? dn : "", dn != nullptr ? std::strlen(dn) : 0,
                      wrap);
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(ld, e, &ber); attr != nullptr;
         attr = ldap_next_attribute(ld, e, ber)) {
      // With -A the server sends no values, so each type goes on a line of its own.
      if (s->types_only) {
        text += attr;
        text += '\n';
      } else {
        struct berval** values = ldap_get_values_len(ld, e, attr);
        for (int k = 0; values != nullptr && values[k] != nullptr; ++k) value(attr, values[k]);
        ldap_value_free_len(values);
      }
      ldap_memfree(attr);
    }
    ldap_ber_free(ber, 0);
    // The blank line ends the LDIF record.
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    ++entries;
  }

  void value(const char* attr, const struct berval* v) {
    std::string url;
    // Only with -F, and only for values that LDIF could not show as plain text. When the file
    // cannot be written, the value falls back to being written inline.
    if (!s->file_dir.empty() && ldif_needs_base64(v->bv_val, v->bv_len)) {
      if (write_value_file(s->file_dir, v->bv_val, v->bv_len, &url)) {
        ldif_append_folded(&text, std::string(attr) + ":< " + url, wrap);
        return;
      }
      file_failed = true;
    }
    ldif_append_value(&text, attr, v->bv_val, v->bv_len, wrap);
  }

  // {"type":"entry","dn":...,"attributes":{"name":[values...],...}}, the
  // attributes in the server's order; a name the server sent twice gets
  // one member with all the values.
  void json_entry(LDAP* ld, LDAPMessage* e) {
    text.assign("{\"type\":\"entry\",\"dn\":");
    char* dn = ldap_get_dn(ld, e);
    json_append_text(&text, dn);
    ldap_memfree(dn);
    std::vector<std::pair<std::string, std::string>> attrs;  // name, values without brackets
    std::unordered_map<std::string, size_t> index;
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(ld, e, &ber); attr != nullptr;
         attr = ldap_next_attribute(ld, e, ber)) {
      // For cn, mail, cn from the server: attrs becomes [cn, mail], and the second cn appends to
      // the first cn's list. The names are compared exactly, so "CN" and "cn" stay apart.
      auto [at, added] = index.emplace(attr, attrs.size());
      if (added) attrs.emplace_back(attr, std::string());
      // The reference is taken after any emplace_back, so growing attrs cannot leave it dangling.
      std::string& values = attrs[at->second].second;
      // With -A every array stays empty, as in "cn":[].
      if (!s->types_only) {
        // Decided once per attribute and handed to json_append_text for each of its values.
        bool binary = json_binary_attribute(attr);
        struct berval** list = ldap_get_values_len(ld, e, attr);
        for (int k = 0; list != nullptr && list[k] != nullptr; ++k) {
          // Values are joined with commas here; the brackets are added when the object is
          // assembled below.
          if (!values.empty()) values.push_back(',');
          json_append_text(&values, list[k]->bv_val, list[k]->bv_len, binary);
        }
        ldap_value_free_len(list);
      }
      ldap_memfree(attr);
    }
    ldap_ber_free(ber, 0);
    text.append(",\"attributes\":{");
    for (size_t k = 0; k < attrs.size(); ++k) {
      if (k > 0) text.push_back(',');
      json_append_text(&text, attrs[k].first.data(), attrs[k].first.size());
      text.append(":[");
      text.append(attrs[k].second);
      text.push_back(']');
    }
    text.append("}}\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    ++entries;
  }

  void reference(LDAP* ld, LDAPMessage* ref) {
    char** urls = nullptr;
    // A reference the library cannot parse is dropped and not counted.
    if (ldap_parse_reference(ld, ref, &urls, nullptr, 0) != LDAP_SUCCESS) return;
    if (s->json) {
      std::string out = "{\"type\":\"reference\",\"urls\":[";
      for (int k = 0; urls != nullptr && urls[k] != nullptr; ++k) {
        if (k > 0) out.push_back(',');
        json_append_text(&out, urls[k]);
      }
      out.append("]}\n");
      std::fwrite(out.data(), 1, out.size(), stdout);
      ldap_value_free(urls);
      ++references;
      return;
    }
    std::string out;
    // In LDIF the URLs are comment lines whatever the -L level, followed by a blank line like an
    // entry.
    for (int k = 0; urls != nullptr && urls[k] != nullptr; ++k) {
      out += "# refldap: ";
      out += urls[k];
      out += '\n';
    }
    out += '\n';
    std::fputs(out.c_str(), stdout);
    ldap_value_free(urls);
    ++references;
  }
};

// Reads the sort keys "[-]attr[:rule]" into the library's key list; false
// (reported) when they cannot be read.
bool sort_keys(const std::vector<std::string>& keys, SortKey*** list) {
  // The keys are joined with spaces into one string, so -S cn -S -sn gives "cn -sn".
  std::string text;
  for (const std::string& key : keys) text += (text.empty() ? "" : " ") + key;
  int rc = ldap_create_sort_keylist(list, text.c_str());
  // Both failures return false, and run turns that into kUsageError, even for a lack of memory.
  if (rc == LDAP_NO_MEMORY) {
    report_error(kName, "cannot make the sort keys", rc, nullptr, nullptr);
  } else if (rc != 0) {
    usage_error(kName, "bad sort keys \"" + text + "\" (expected [-]attr[:rule])");
  }
  return rc == 0;
}

// The matched DN and text of the handle's error state.
void handle_error_texts(LDAP* ld, std::string* matched, std::string* text) {
  char* m = nullptr;
  char* t = nullptr;
  // The strings are copied and not freed here.
  ldap_get_lderrno(ld, &m, &t);
  *matched = m != nullptr ? m : "";
  *text = t != nullptr ? t : "";
}

const char* scope_name(int scope) {
  // Any other value shows as subtree, the default scope.
  return scope == LDAP_SCOPE_BASE ? "base" : scope == LDAP_SCOPE_ONELEVEL ? "one" : "subtree";
}

void print_ldif_header(const SearchOptions& s) {
  // Levels 1 and 2 print the version line, only level 1 prints the comment block, and level 3
  // prints neither. No attributes shows as "ALL".
  if (s.ldif_level == 1 || s.ldif_level == 2) std::fputs("version: 1\n\n", stdout);
  if (s.ldif_level != 1) return;
  std::string req;
  for (const std::string& a : s.attributes) req += (req.empty() ? "" : " ") + a;
  std::printf("#\n# LDAPv3\n# base <%s> with scope %s\n# filter: %s\n# requesting: %s\n#\n\n",
              s.base.c_str(), scope_name(s.scope), s.filter.c_str(), req.empty() ? "ALL" : req.c_str());
}

// One search run: a request per page (one when pages are not asked for),
// each read one message at a time so memory stays flat however large the
// result, and the summary at the end.
class SearchRun {
 public:
  // attrs_ points into s.attributes and ends in a null, as ldap_search_ext expects. It stays valid
  // only while s lives unchanged, which the const reference keeps for the run. The cast is for the
  // API's char** only.
  SearchRun(const ToolOptions& o, const SearchOptions& s, LDAP* ld, LDAPControl* sort)
      : o_(o), s_(s), ld_(ld), sort_(sort) {
    printer_.s = &s;
    printer_.wrap = o.ldif_wrap;
    for (const std::string& a : s.attributes) attrs_.push_back(const_cast<char*>(a.c_str()));
    attrs_.push_back(nullptr);
  }
  ~SearchRun() { ber_bvfree(cookie_); }

  // Each pass sends one page and reads all of it. Without -E pr= take_result never reports more
  // pages, so there is exactly one pass.
  int run() {
    print_ldif_header(s_);
    for (;;) {
      int msgid = -1;
      if (!send_page(&msgid)) break;
      // Counted only when the request was sent; each page adds one result message to numResponses.
      ++pages_;
      if (!read_page(msgid)) break;
    }
    print_summary();
    return status_;
  }

 private:
  // Sends the search with the command line's controls, the sort control
  // and the page control with the server's last cookie.
  bool send_page(int* msgid) {
    // The control list is rebuilt for every page because the page control must carry the newest
    // cookie.
    ControlArray array;
    array.add(o_.controls);
    std::vector<LDAPControl*> list;
    LDAPControl** base_list = array.get();
    for (LDAPControl** c = base_list; c != nullptr && *c != nullptr; ++c) list.push_back(*c);
    if (sort_ != nullptr) list.push_back(sort_);
    LDAPControl* page = nullptr;
    if (s_.page_size != 0) {
      // cookie_ is null for the first page, and after that it holds the server's last cookie.
      int rc = ldap_create_page_control(ld_, s_.page_size, cookie_, s_.page_critical ? 1 : 0, &page);
      if (rc != LDAP_SUCCESS) {
        status_ = report_handle_error(kName, ld_, "cannot make the page control", rc);
        return false;
      }
      list.push_back(page);
    }
    list.push_back(nullptr);
    int rc = ldap_search_ext(ld_, s_.base.c_str(), s_.scope, s_.filter.c_str(),
                             s_.attributes.empty() ? nullptr : attrs_.data(), s_.types_only ? 1 : 0,
                             list.size() > 1 ? list.data() : nullptr, nullptr, nullptr, s_.size_limit, msgid);
    // The request has been encoded by now, so the page control is not needed any more.
    ldap_control_free(page);
    report_failover(kName, ld_, &recoveries_);
    if (rc != LDAP_SUCCESS) {
      status_ = report_handle_error(kName, ld_, rc == LDAP_FILTER_ERROR ? "bad search filter" : "search failed", rc);
      // Kept for the JSON summary line.
      handle_error_texts(ld_, &final_matched_, &final_text_);
      return false;
    }
    return true;
  }

  // Reads the page's entries and references and its result; true when the
  // server has another page.
  bool read_page(int msgid) {
    for (;;) {
      LDAPMessage* msg = nullptr;
      struct timeval wait;
      // all = 0 returns one message at a time, which is what keeps memory flat. answer_wait
      // supplies the wait, and 0 means it ran out.
      int type = ldap_result(ld_, msgid, 0, answer_wait(o_, &wait), &msg);
      if (type == 0) {
        // The configured TIMEOUT passed without an answer.
        ldap_abandon(ld_, msgid);
        ldap_set_lderrno(ld_, LDAP_TIMEOUT, nullptr, nullptr);
        status_ = report_handle_error(kName, ld_, "no answer in time", LDAP_TIMEOUT);
        return false;
      }
      if (type == -1) {
        // -1 is a library or connection failure; the handle's error state, kept for the summary,
        // holds the details.
        status_ = report_handle_error(kName, ld_, "search failed", LDAP_SUCCESS);
        handle_error_texts(ld_, &final_matched_, &final_text_);
        ldap_msgfree(msg);
        return false;
      }
      if (type == LDAP_RES_SEARCH_ENTRY) {
        printer_.entry(ld_, msg);
        if (o_.verbose && printer_.entries % kProgressEvery == 0) {
          std::fprintf(stderr, "%s: %ld entries\n", kName, printer_.entries);
        }
        ldap_msgfree(msg);
        continue;
      }
      if (type == LDAP_RES_SEARCH_REFERENCE) {
        printer_.reference(ld_, msg);
        ldap_msgfree(msg);
        continue;
      }
      // Anything else ends the page and is treated as its result.
      return take_result(msgid, msg);
    }
  }

  // Takes the page's result (and frees it); true when another page follows.
  bool take_result(int msgid, LDAPMessage* msg) {
    int code = LDAP_OTHER;
    char* matched = nullptr;
    char* message = nullptr;
    LDAPControl** controls = nullptr;
    bool more_pages = false;
    // The last argument 1 frees msg, so the caller must not free it again. code starts as
    // LDAP_OTHER in case parsing fails.
    int parsed = ldap_parse_result(ld_, msg, &code, &matched, &message, nullptr, &controls, 1);
    if (parsed != LDAP_SUCCESS) {
      status_ = report_handle_error(kName, ld_, "cannot read the search result", parsed);
    } else {
      // Each page overwrites status_, so the exit status is the last page's code. A size limit
      // that was reached gives 4 here.
      status_ = code;
      final_matched_ = matched != nullptr ? matched : "";
      final_text_ = message != nullptr ? message : "";
      if (s_.ldif_level == 1) {
        // msgid is this page's request, so a paged search prints one such block per page.
        std::printf("# search result\nsearch: %d\nresult: %d %s\n\n", msgid, code, ldap_err2string(code));
      }
      if (code != LDAP_SUCCESS) report_error(kName, "search ended with an error", code, matched, message);
      // The cookie is read only after a successful page. An empty cookie, or no page control in
      // the result, ends the paging.
      if (code == LDAP_SUCCESS && s_.page_size != 0) {
        ber_bvfree(cookie_);
        cookie_ = nullptr;
        if (ldap_parse_page_control(ld_, controls, nullptr, &cookie_) == LDAP_SUCCESS && cookie_->bv_len > 0) {
          more_pages = true;
        }
      }
    }
    ldap_controls_free(controls);
    ldap_memfree(matched);
    ldap_memfree(message);
    return more_pages;
  }

  void print_summary() {
    // The result object is written even after a failure, so a JSON Lines stream always ends with
    // one.
    if (s_.json) {
      // {"type":"result","code":N,"description":...,"matched":...,"text":...,
      //  "entries":N,"references":N}
      std::string out = "{\"type\":\"result\",\"code\":" + std::to_string(status_) + ",\"description\":";
      json_append_text(&out, ldap_err2string(status_));
      out.append(",\"matched\":");
      json_append_text(&out, final_matched_.data(), final_matched_.size());
      out.append(",\"text\":");
      json_append_text(&out, final_text_.data(), final_text_.size());
      out.append(",\"entries\":" + std::to_string(printer_.entries) +
                 ",\"references\":" + std::to_string(printer_.references) + "}\n");
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    if (s_.ldif_level == 1) {
      // Every entry and reference plus one result per page: 2 pages with 150 entries and no
      // references give 152.
      std::printf("# numResponses: %ld\n# numEntries: %ld\n", printer_.entries + printer_.references + pages_,
                  printer_.entries);
      if (printer_.references > 0) std::printf("# numReferences: %ld\n", printer_.references);
    }
    std::fflush(stdout);
    if (printer_.file_failed)
      std::fprintf(stderr, "%s: some values could not be written to files under %s\n", kName, s_.file_dir.c_str());
    if (o_.verbose) std::fprintf(stderr, "%s: %ld entries in all\n", kName, printer_.entries);
  }

  const ToolOptions& o_;
  const SearchOptions& s_;
  LDAP* ld_;
  // Created and freed by run, after this object is gone.
  LDAPControl* sort_;  // not owned
  std::vector<char*> attrs_;
  Printer printer_;
  // Owned here: replaced after each successful page and freed by the destructor.
  struct berval* cookie_ = nullptr;
  // Becomes the exit status through main's exit_status.
  int status_ = LDAP_SUCCESS;
  std::string final_matched_;  // of the result that ended the search
  std::string final_text_;
  long pages_ = 0;
  int recoveries_ = 0;
};

int run(const ToolOptions& o, const SearchOptions& s) {
  SortKey** keys = nullptr;
  // Bad sort keys are found before any connection is made and give the usage error status.
  if (!s.sort_keys.empty() && !sort_keys(s.sort_keys, &keys)) return kUsageError;
  LDAP* ld = nullptr;
  int rc = open_connection(kName, o, &ld);
  if (rc != LDAP_SUCCESS) {
    ldap_free_sort_keylist(keys);
    return rc;
  }
  // Critical: a server that cannot sort says so instead of sending the
  // entries unsorted.
  LDAPControl* sort = nullptr;
  if (keys != nullptr) {
    // The 1 marks the sort control critical.
    rc = ldap_create_sort_control(ld, keys, 1, &sort);
    // The key list is freed straight away, whether or not the control could be made.
    ldap_free_sort_keylist(keys);
    if (rc != LDAP_SUCCESS) {
      rc = report_handle_error(kName, ld, "cannot make the sort control", rc);
      ldap_unbind(ld);
      return rc;
    }
  }
  // 0 is passed on as well; only the -1 default leaves the option unset.
  if (s.time_limit >= 0) ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &s.time_limit);
  // The temporary SearchRun is destroyed at the end of this statement, before the sort control it
  // points to is freed and before the unbind.
  int status = SearchRun(o, s, ld, sort).run();
  ldap_control_free(sort);
  ldap_unbind(ld);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  SearchOptions s;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options] [filter [attribute...]]\n"
      "  -b base    base DN of the search (default: the configuration's BASE, else\n"
      "             the empty DN)\n"
      "  -s scope   base, one or sub (default sub)\n"
      "  -z limit   size limit: at most this many entries (0: no limit)\n"
      "  -l limit   time limit in seconds for the server (0: no limit)\n"
      "  -A         attribute types only, without values\n"
      "  -E pr=SIZE[/noprompt]  fetch the entries in pages of SIZE (paged\n"
      "             results), following the server's cookie to the end;\n"
      "             '!pr=' makes the control critical\n"
      "  -S [-]attr[:rule]  ask the server to sort by attr (repeat for more\n"
      "             keys; '-' reverses)\n"
      "  -L         LDIF with a version line and comments; -LL without the\n"
      "             comments; -LLL (the default) neither\n"
      "  -F dir     write values that are not plain text to files in dir and\n"
      "             print their file:// URLs\n"
      "  -o format=json  JSON Lines instead of LDIF: one object per entry\n"
      "             ({\"type\":\"entry\",\"dn\":...,\"attributes\":{...}}) and per\n"
      "             reference, then {\"type\":\"result\",\"code\":...}; values that\n"
      "             are not UTF-8 or are binary as {\"base64\":\"...\"}\n";
  spec.common = "HDwWyxvMeoZCTKRYUXOQNh";
  spec.flags = "AL";
  spec.valued = "bszlSFE";
  spec.settings = "format";
  spec.handle = [&](char letter, const char* value) {
    return handle_search_option(&s, letter, value);
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;
  // The first operand is the filter and the rest are attribute names; with no operands the default
  // filter stays.
  size_t k = 0;
  if (k < o.operands.size()) s.filter = o.operands[k++];
  for (; k < o.operands.size(); ++k) s.attributes.push_back(o.operands[k]);
  // Checked before the default below, while 0 still means that no -L was given.
  if (s.json && (s.ldif_level != 0 || !s.file_dir.empty()))
    return usage_error(kName, "-L and -F are for LDIF output, not -o format=json");
  if (s.ldif_level == 0) s.ldif_level = 3;
  // -b takes precedence over the base from the configuration.
  if (!s.have_base && o.have_base) s.base = o.base;
  rc = run(o, s);
  return exit_status(rc);
}
