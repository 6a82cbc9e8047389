#pragma once
// The one way the program talks to its account, sync and update service: a
// single blocking HTTP exchange over libcurl (http_request), the URL splitter
// it relies on, the choice of the service's address among the settings rows,
// and the few text helpers with which the endpoints build request bodies and
// read responses without a JSON library.
//
// Only https is spoken, plain http only to a literal loopback address; no other
// scheme (file:, ftp:...) is ever handed to libcurl. Server certificates are
// checked. Only the headers named below are sent: no Accept, no Expect and no
// Content-Type of libcurl's own. A header value holding CR, LF or NUL is never
// sent.
//
// Threads: http_request runs on the account and sync thread and on the update
// thread, never on the UI thread; exchanges share no state apart from the
// settings below. resolve_sync_server_url runs on the UI thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/rows.h"

namespace korvel::account {

struct UrlParts {
  bool ok = false;  // split, with a non-empty host
  bool https = false;
  std::string host;  // an IPv6 literal without its brackets
  std::string path_and_query;  // "/" when the URL has no path, then "?query" / "#fragment"
  std::uint16_t port = 0;  // as written, else 443 or 80
};

// Splits an absolute "http://" or "https://" URL (scheme in any case). Refused
// (ok false): another scheme, user information, a port outside 1-65535, a
// space or control byte anywhere, a host over 255, a path over 2047 or a query
// over 1023 bytes.
UrlParts crack_url(const std::string& url);

// True for a text that can travel in a header as it is: not empty, every byte
// printable ASCII other than a space (0x21-0x7E).
bool is_token_text(const std::string& s);

// True for the literal addresses 127.0.0.0/8 and ::1 (not "localhost").
bool is_loopback_literal(const std::string& host);

// Process-wide limits of every exchange. Tests shorten the time-outs and give
// the CA file of their own service; the program never sets anything.
struct HttpSettings {
  long connect_timeout_ms = 15000;
  long stall_seconds = 30;  // under 1 byte/s for this long ends the exchange
  std::string ca_file;  // trusted in place of the system's CAs when not empty
};
void set_http_settings(const HttpSettings& settings);
HttpSettings http_settings();

// The largest response body held in memory.
inline constexpr std::uint64_t kMaxApiBody = 8u * 1024 * 1024;

// Receives the body of a response as it arrives, with the response's status;
// returning false ends the exchange (http_request then fails with "transfer
// stopped", which the caller replaces by its own reason).
using HttpBodySink = std::function<bool(std::uint32_t status, const char* data, std::size_t size)>;

struct HttpExtra {
  // Redirects followed, to https only. Requests that carry a token follow none.
  long max_redirects = 0;
  // When set, the body goes here and `body_out` stays empty (no size limit).
  HttpBodySink sink;
  // When given and set (by another thread), the exchange ends within about a
  // second, whatever it waits for, with "transfer cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

// One exchange. `method` is "GET", "POST", "PUT" or "DELETE". Sent headers, in
// this order: "Authorization: Bearer <token>" when the token is not empty,
// "X-Updated-At: <updated_at>" when it is not 0, "If-None-Match: *" for the tag
// "*" or "If-Match: <tag>" for another non-empty tag, and "Content-Type:
// application/json" or "application/octet-stream" with a non-empty body.
// At entry status is 0 and the outputs are emptied. True once a whole response
// has arrived, whatever its status. False, with `error`:
//   "invalid URL: <url>"                          not an http(s) URL with a host
//   "refused URL: plain http is only allowed to a loopback address: <url>"
//   "refused request: unsupported method"
//   "refused request: the account token is not valid"  token byte outside 0x21-0x7E
//   "refused request: a header value holds a line break or NUL"
//   "network error (libcurl N: text) — host:port"  connect, TLS, time-out, cut body
//   "response body larger than 8 MiB — host:port"
//   "transfer stopped"                            the sink said stop
//   "transfer cancelled"                          HttpExtra::cancel was set
// `error` is not touched on success. The token never appears in a message.
bool http_request(const std::string& url, const std::string& method, const std::string& token,
                  const std::string& body, std::int64_t updated_at, bool body_is_json,
                  std::uint32_t& status, std::string& body_out, std::string& updated_at_out,
                  std::string& error, const std::string& if_match_tag = {},
                  std::string* etag_out = nullptr, std::string* sync_cas_out = nullptr,
                  const HttpExtra& extra = {});

// The service's base URL: KORVEL_SYNC_SERVER when set and not empty, else the
// value of the first row whose label begins with "同步服务器" (as it is, also
// empty), else empty: there is no built-in service.
std::string resolve_sync_server_url(const std::vector<core::SettingRow>& rows);

// JSON string escapes for request bodies: \t \n \r \" \\ and \u00XX for the
// other bytes below 0x20; every other byte (UTF-8 included) is copied.
std::string json_escape(const std::string& text);

// A plain text scan, not a JSON parse: the first "key" in the text, then ":" and
// a string value (decoded: \n \r \t, \uXXXX as UTF-8, \x as x). False, with
// `out` unchanged, when the key is missing or its value is not a string.
bool json_find_string(const std::string& text, const std::string& key, std::string& out);

// The integer after the first "key" and ":" (decimal with optional sign,
// clamped to int64); 0 when there is none.
std::int64_t json_find_number(const std::string& text, const std::string& key);

}  // namespace korvel::account
