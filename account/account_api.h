#pragma once
// The client side of the service's API: one function per operation, each one
// exchange through http_request. Paths are appended to the base URL after its
// trailing "/" characters are removed:
//   register        POST   /api/user/register              JSON credentials
//   sign in         POST   /api/user/login                 JSON credentials
//   sign out        POST   /api/user/logout                bearer token
//   delete account  DELETE /api/user/account               bearer token
//   fetch document  GET    /api/user/sync/<name>           bearer token
//   store document  PUT    /api/user/sync/<name>           bearer token, the document
//   latest update   GET    /api/updates/latest?platform=linux
//
// Every function returns true on success and writes `error` only on failure.
// An empty base URL fails at once, sending nothing, with
// "no account service configured: set the sync server in Settings". An
// unexpected status gives the response body, or "HTTP <status>" when the body
// is empty. The token, e-mail and password never appear in a message.
//
// Threads: the account and sync thread and the update thread; no shared state.
// A set `cancel` ends a running exchange with "transfer cancelled".

#include <atomic>
#include <cstdint>
#include <string>

namespace korvel::account {

inline constexpr const char* kNoServiceMessage =
    "no account service configured: set the sync server in Settings";

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string url;  // absolute; a feed path beginning with "/" is joined to the base
  std::string sha256;  // hexadecimal, either case
  std::int64_t size = 0;
};

// Sign in (register false) or register. Success: status 200 with a body that
// is a usable token (printable ASCII, no spaces): it becomes `token` as it is.
// Status 200 with an empty or unusable body: "the service returned no usable
// account token".
bool request_account_token(const std::string& base_url, bool register_account,
                           const std::string& email, const std::string& password,
                           std::string& token, std::string& error,
                           const std::atomic<bool>* cancel = nullptr);

// A bodiless request with the bearer token; success is status 200.
bool send_account_request(const std::string& base_url, const std::string& token, const char* path,
                          const char* method, std::string& error,
                          const std::atomic<bool>* cancel = nullptr);
// Sign out also succeeds on 401: a token the service does not know has no
// session left to end.
bool logout_account(const std::string& base_url, const std::string& token, std::string& error,
                    const std::atomic<bool>* cancel = nullptr);
bool delete_account(const std::string& base_url, const std::string& token, std::string& error,
                    const std::atomic<bool>* cancel = nullptr);

// 404 is a missing document (`not_found`, empty body, tag "*"); 200 gives the
// body, "X-Updated-At" (0 when absent) and the "ETag" as received (maybe
// empty). With `etag` given, a 200 or 404 without "X-Sync-CAS: 1" fails with
// "同步服务器需要升级，暂未写入任何数据".
bool fetch_sync_document(const std::string& base_url, const std::string& token,
                         const std::string& name, std::string& body, std::int64_t& updated_at,
                         bool& not_found, std::string& error, std::string* etag = nullptr,
                         const std::atomic<bool>* cancel = nullptr);

// Refuses before sending, with "同步缺少有效版本标识，请重新拉取数据", a tag that
// is not "*" or a quoted text of 2 to 256 bytes without CR or LF.
bool upload_sync_document(const std::string& base_url, const std::string& token,
                          const std::string& name, const std::string& body, std::int64_t updated_at,
                          std::string& error, const std::string& tag,
                          const std::atomic<bool>* cancel = nullptr);

// Fills `info` afresh (members from an older feed never survive). Fails with
// "HTTP <status>" on another status than 200 (the body is not used) and with
// "update feed has no version" when the feed names none. A set `cancel` ends
// the exchange with "transfer cancelled".
bool fetch_update_feed(const std::string& base_url, UpdateInfo& info, std::string& error,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace korvel::account
