/*
 * Runs one blocking HTTP exchange through libcurl and holds the URL, token and JSON helpers around
 * it. http_request refuses bad input before libcurl is even loaded, takes a copy of the shared
 * settings, builds the headers and options, and performs the transfer. While it runs, the
 * callbacks fill an Exchange on the caller's stack, from which the outputs and the error text are
 * then taken. The JSON helpers only escape strings and look up a key by text search; they do not
 * parse a document.
 */
#include "account/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvel::account {

namespace {

// Guards current_settings. Readers take a copy, so a running exchange keeps the settings it began
// with.
std::mutex settings_mutex;
HttpSettings current_settings;

// Excludes spaces, control characters and all non-ASCII bytes, so an international host name has
// to arrive in its ASCII form.
bool is_url_byte(unsigned char c) { return c > 0x20 && c < 0x7F; }

// The explicit length 3 keeps the NUL in the search set; built from a plain C string, the set
// would end before it.
bool has_line_break_or_nul(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// libcurl is opened by the first exchange, not linked: linking would load it,
// with the TLS, Kerberos, LDAP and IDN libraries it links, at every start of
// the program, long before any account or update request.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  // Variadic, so the compiler converts nothing: each argument must already have the type its
  // option expects, such as 1L rather than 1.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <typename Fn>
bool bind_symbol(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// Opened and initialised once; null when no libcurl can be opened. The
// library stays loaded for the rest of the run.
const CurlApi* curl_api() {
  // Static initialisation runs once, and other threads wait for it. A null result is kept as well,
  // so a libcurl installed later is found only after a restart.
  static const CurlApi* const api = []() -> const CurlApi* {
    void* lib = nullptr;
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"})
      if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) return nullptr;
    static CurlApi a;
    // All or nothing: a table that is returned has no null entry, so callers need to test only the
    // table pointer.
    if (!bind_symbol(lib, "curl_global_init", a.global_init) ||
        !bind_symbol(lib, "curl_easy_init", a.easy_init) ||
        !bind_symbol(lib, "curl_easy_cleanup", a.easy_cleanup) ||
        !bind_symbol(lib, "curl_easy_setopt", a.easy_setopt) ||
        !bind_symbol(lib, "curl_easy_perform", a.easy_perform) ||
        !bind_symbol(lib, "curl_easy_getinfo", a.easy_getinfo) ||
        !bind_symbol(lib, "curl_easy_strerror", a.easy_strerror) ||
        !bind_symbol(lib, "curl_slist_append", a.slist_append) ||
        !bind_symbol(lib, "curl_slist_free_all", a.slist_free_all))
      return nullptr;
    // Has to come before any other libcurl call.
    a.global_init(CURL_GLOBAL_DEFAULT);
    return &a;
  }();
  return api;
}

// The cleanup function is known only at run time, so the deleter carries it. unique_ptr does not
// call its deleter for a null handle, so a null cleanup is never invoked.
struct CurlDeleter {
  void (*cleanup)(CURL*) = nullptr;
  void operator()(CURL* c) const { cleanup(c); }
};
struct SlistDeleter {
  void (*free_all)(curl_slist*) = nullptr;
  void operator()(curl_slist* l) const { free_all(l); }
};

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  // Taken from the latest status line, so a body sink already knows the status when the first
  // bytes arrive.
  std::uint32_t status = 0;
  std::string* body = nullptr;
  const HttpSettings* settings = nullptr;
  const HttpBodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // The callbacks set these three flags just before they abort. libcurl's result code alone would
  // not tell a cancel from a sink that stopped or a body that grew too large.
  bool cancelled = false;
  bool too_large = false;
  bool stopped = false;
  std::optional<std::string> updated_at, etag, sync_cas;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The data is not NUL-terminated, so the length has to be used. Returning anything other than n
  // would make libcurl abort the transfer.
  const std::size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): forget the last one.
    const auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the number is read from index 9 and
    // gives 200.
    ex->status = sp == std::string::npos
                     ? 0
                     : static_cast<std::uint32_t>(std::strtoul(line.c_str() + sp + 1, nullptr, 10));
    ex->updated_at.reset();
    ex->etag.reset();
    ex->sync_cas.reset();
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and passes through here.
  if (colon == std::string::npos) return n;
  const std::string name = trim(line.substr(0, colon));
  // Only the first colon splits, so a value may contain colons itself. Names are compared without
  // regard to case because HTTP/2 sends them in lower case.
  const std::string value = trim(line.substr(colon + 1));
  // Values that do not fit the buffers the protocol was designed with count as absent.
  if (strcasecmp(name.c_str(), "X-Updated-At") == 0 && value.size() <= 63) ex->updated_at = value;
  if (strcasecmp(name.c_str(), "ETag") == 0 && value.size() <= 511) ex->etag = value;
  if (strcasecmp(name.c_str(), "X-Sync-CAS") == 0 && value.size() <= 511) ex->sync_cas = value;
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // With a sink the data goes there alone: the body string stays empty and the size limit does not
  // apply.
  if (ex->sink && *ex->sink) {
    if (!(*ex->sink)(ex->status, data, n)) {
      ex->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Tested before appending, so the stored body never grows past the limit.
  if (ex->body->size() + n > kMaxApiBody) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body->append(data, n);
  return n;
}

// libcurl calls this about once a second even while nothing arrives, so a
// cancel ends a stalled exchange too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->cancel && ex->cancel->load()) {
    ex->cancelled = true;
    // A nonzero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

// Three bytes are enough because the caller reads at most four hex digits. For 0x540C the bytes
// are E5 90 8C.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The position of the first character of the value bound to "key", or npos.
std::size_t find_value(const std::string& text, const std::string& key) {
  // Takes the first quoted occurrence of the key at whatever depth. In {"size": 42} the key is
  // found at 1, the colon search starts at 1 + 4 + 2 = 7, and the value begins at 9.
  const std::size_t k = text.find("\"" + key + "\"");
  if (k == std::string::npos) return k;
  const std::size_t colon = text.find(':', k + key.size() + 2);
  if (colon == std::string::npos) return colon;
  return text.find_first_not_of(" \t\r\n", colon + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ok becomes true only on the last step. Every early return leaves it false, perhaps with other
// fields already set, so callers must test ok before using the rest.
UrlParts crack_url(const std::string& url) {
  UrlParts parts;
  for (unsigned char c : url) {
    if (!is_url_byte(c)) return parts;
  }
  const auto sep = url.find("://");
  if (sep == std::string::npos) return parts;
  const std::string scheme = url.substr(0, sep);
  if (strcasecmp(scheme.c_str(), "https") == 0) {
    parts.https = true;
  } else if (strcasecmp(scheme.c_str(), "http") != 0) {
    return parts;
  }
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  // A user part before the host is refused, so the host is never read from the wrong side of an
  // "@".
  if (authority.find('@') != std::string::npos) return parts;
  std::string host = authority;
  std::string port_text;
  // "[::1]:8080" gives host "::1" and port text "8080". The brackets are dropped here and put back
  // when http_request builds its target.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return parts;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return parts;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    // An unbracketed "::1" splits into an empty host and the port text ":1", which the digit check
    // below refuses.
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  parts.port = parts.https ? 443 : 80;
  // "host:" with nothing after the colon keeps the default port.
  if (!port_text.empty()) {
    // Five digits at most keep strtol far from overflow; 0 and 65536 pass here and fail the range
    // test.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      return parts;
    const long port = std::strtol(port_text.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return parts;
    parts.port = static_cast<std::uint16_t>(port);
  }
  std::string path, extra;
  if (end != std::string::npos) {
    const std::size_t q = url.find_first_of("?#", end);
    path = url.substr(end, q == std::string::npos ? q : q - end);
    if (q != std::string::npos) extra = url.substr(q);
  }
  if (host.empty() || host.size() > 255 || path.size() > 2047 || extra.size() > 1023) return parts;
  parts.host = host;
  parts.path_and_query = (path.empty() ? "/" : path) + extra;
  parts.ok = true;
  return parts;
}

// Ruling out spaces, control characters and non-ASCII bytes keeps the token on a single
// Authorization line.
bool is_token_text(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool is_loopback_literal(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void set_http_settings(const HttpSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  current_settings = settings;
}

HttpSettings http_settings() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return current_settings;
}

bool http_request(const std::string& url, const std::string& method, const std::string& token,
                  const std::string& body, std::int64_t updated_at, bool body_is_json,
                  std::uint32_t& status, std::string& body_out, std::string& updated_at_out,
                  std::string& error, const std::string& if_match_tag, std::string* etag_out,
                  std::string* sync_cas_out, const HttpExtra& extra) {
  // Cleared before the checks, so a refused request does not leave an earlier reply in the
  // outputs.
  status = 0;
  body_out.clear();
  updated_at_out.clear();
  if (etag_out) etag_out->clear();
  if (sync_cas_out) sync_cas_out->clear();

  const UrlParts parts = crack_url(url);
  if (!parts.ok) {
    error = "invalid URL: " + url;
    return false;
  }
  // Over plain http the token and password would cross the network readable, hence the limit to
  // this machine.
  if (!parts.https && !is_loopback_literal(parts.host)) {
    error = "refused URL: plain http is only allowed to a loopback address: " + url;
    return false;
  }
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    error = "refused request: unsupported method";
    return false;
  }
  if (!token.empty() && !is_token_text(token)) {
    error = "refused request: the account token is not valid";
    return false;
  }
  if (has_line_break_or_nul(if_match_tag)) {
    error = "refused request: a header value holds a line break or NUL";
    return false;
  }

  const CurlApi* const api = curl_api();
  const HttpSettings settings = http_settings();
  std::unique_ptr<CURL, CurlDeleter> curl(api ? api->easy_init() : nullptr,
                                          CurlDeleter{api ? api->easy_cleanup : nullptr});
  const std::string where = parts.host + ":" + std::to_string(parts.port);
  // Also covers a libcurl that could not be loaded; past this point api is not null.
  if (!curl) {
    error = "could not open the HTTP request";
    return false;
  }

  // Header lines named by the protocol, then removals of libcurl's own.
  std::vector<std::string> lines;
  if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
  if (updated_at != 0) lines.push_back("X-Updated-At: " + std::to_string(updated_at));
  // "*" asks for a store only if nothing exists yet, a quoted tag only if the service still holds
  // that version.
  if (if_match_tag == "*") {
    lines.push_back("If-None-Match: *");
  } else if (!if_match_tag.empty()) {
    lines.push_back("If-Match: " + if_match_tag);
  }
  if (!body.empty()) {
    lines.push_back(body_is_json ? "Content-Type: application/json"
                                 : "Content-Type: application/octet-stream");
  } else {
    // A name with nothing after the colon tells libcurl to leave that header out. Otherwise an
    // empty POST would carry a form content type.
    lines.push_back("Content-Type:");
  }
  lines.push_back("Accept:");
  // Without this libcurl may announce a larger body with "Expect: 100-continue" and wait for an
  // answer before sending it.
  lines.push_back("Expect:");
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{api->slist_free_all});
  for (const std::string& l : lines) {
    curl_slist* next = api->slist_append(headers.get(), l.c_str());
    if (!next) {
      error = "could not open the HTTP request";
      return false;
    }
    // The append normally returns the same head pointer, so a bare reset(next) would free the list
    // it had just been given. After a failed append the old list is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }

  Exchange ex;
  ex.body = &body_out;
  ex.settings = &settings;
  ex.sink = &extra.sink;
  ex.cancel = extra.cancel;
  // The URL handed to libcurl is rebuilt from the checked parts, so what it
  // connects to is exactly what was checked.
  const std::string host_part =
      parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  const std::string target = std::string(parts.https ? "https://" : "http://") + host_part + ":" +
                             std::to_string(parts.port) + parts.path_and_query;
  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_URL, target.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, parts.https ? "https" : "http");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A request with a token never follows a redirect, so the token goes to the checked host alone;
  // the caller sees the 3xx status instead.
  const bool follow = extra.max_redirects > 0 && token.empty();
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, follow ? extra.max_redirects : 0L);
  // Keeps libcurl from using signals, which a program with several threads needs.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_USERAGENT, "Quillmere/1.0");
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  // Less than one byte per second for stall_seconds ends the transfer. There is no limit on total
  // time, so a slow download that keeps moving may finish.
  api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stall_seconds);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) api->easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api->easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  api->easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (extra.cancel) {
    // Tested once here so that a job already cancelled opens no connection.
    if (extra.cancel->load()) {
      error = "transfer cancelled";
      return false;
    }
    api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api->easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    // Progress reporting is off by default, and without this on_progress would never run.
    api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (method == "GET" && body.empty()) {
    api->easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "DELETE" && body.empty()) {
    api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // The body is sent as it is, with its length; PUT and DELETE reuse the POST
    // machinery under their own method name.
    api->easy_setopt(c, CURLOPT_POST, 1L);
    api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps only the pointer, which is enough because body outlives the blocking call
    // below. The size set above lets the body contain NUL bytes.
    api->easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = api->easy_perform(c);
  status = ex.status;
  // The flags are read first because an abort by a callback also shows up as a libcurl error.
  // Status is filled in even on failure if a status line had arrived.
  if (rc != CURLE_OK) {
    if (ex.cancelled) {
      error = "transfer cancelled";
    } else if (ex.stopped) {
      error = "transfer stopped";
    } else if (ex.too_large) {
      error = "response body larger than 8 MiB — " + where;
    } else {
      error = "network error (libcurl " + std::to_string(static_cast<int>(rc)) + ": " +
              api->easy_strerror(rc) + ") — " + where;
    }
    return false;
  }
  long code = 0;
  if (api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
    status = static_cast<std::uint32_t>(code);
  if (ex.updated_at) updated_at_out = *ex.updated_at;
  if (etag_out && ex.etag) *etag_out = *ex.etag;
  if (sync_cas_out && ex.sync_cas) *sync_cas_out = *ex.sync_cas;
  // True means the exchange completed, whatever the status: a 404 or 500 returns true as well, and
  // callers must look at status.
  return true;
}

std::string resolve_sync_server_url(const std::vector<core::SettingRow>& rows) {
  // A non-empty environment variable wins over the settings rows.
  if (const char* env = std::getenv("KORVEL_SYNC_SERVER"); env && *env) return env;
  for (const core::SettingRow& row : rows) {
    // The first row with this label prefix decides, even when its value is empty. An empty result
    // makes the account calls report that no service is configured.
    if (row.label.rfind("同步服务器", 0) == 0) return row.value;
  }
  return {};
}

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes would be negative and fall under the 0x20 test; as
    // unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Writes out only on success; a missing key or a value that is not a string leaves it as it was.
bool json_find_string(const std::string& text, const std::string& key, std::string& out) {
  std::size_t i = find_value(text, key);
  if (i == std::string::npos || text[i] != '"') return false;
  std::string value;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      value += text[i];
      continue;
    }
    if (++i >= text.size()) break;
    const char e = text[i];
    if (e == 'n') {
      value += '\n';
    } else if (e == 'r') {
      value += '\r';
    } else if (e == 't') {
      value += '\t';
    } else if (e == 'u') {
      if (text.size() - (i + 1) < 4) continue;  // too short: "\u" dropped, the rest copied
      unsigned long cp = 0;
      for (std::size_t k = i + 1; k < i + 5; ++k) {
        const int h = hex_value(text[k]);
        if (h < 0) break;
        cp = cp * 16 + static_cast<unsigned long>(h);
      }
      append_utf8(value, cp);
      i += 4;
    } else {
      // Covers the escapes that stand for themselves: quote, backslash and slash.
      value += e;
    }
  }
  out = std::move(value);
  return true;
}

std::int64_t json_find_number(const std::string& text, const std::string& key) {
  const std::size_t i = find_value(text, key);
  if (i == std::string::npos) return 0;
  // Reading stops at the first character that is not part of the number, so "1024}" gives 1024. A
  // missing key, a quoted number and a real 0 all give 0, and callers cannot tell them apart.
  return static_cast<std::int64_t>(std::strtoll(text.c_str() + i, nullptr, 10));
}

}  // namespace korvel::account
