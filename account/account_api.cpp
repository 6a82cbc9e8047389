/*
 * Each operation here is one HTTP exchange whose status the operation then judges for itself. The
 * calls go through exchange(), where false means that no usable response arrived and error is
 * already filled in. Whatever did arrive sits in a local Reply, so nothing is kept between calls.
 * The one link between operations is the version tag: what fetch_sync_document puts in etag is
 * meant to be handed to upload_sync_document, which makes the store conditional on it.
 */
#include "account/account_api.h"

#include <cstdlib>

#include "account/http_client.h"

namespace korvel::account {

namespace {

// What one endpoint exchange gave back.
struct Reply {
  std::uint32_t status = 0;
  std::string body;
  std::string updated_at;
  std::string etag;
  std::string sync_cas;
};

std::string endpoint(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// Runs one exchange against base + path; false (with the transport's or the
// missing service's message) when no response arrived.
bool exchange(const std::string& base, const std::string& path, const char* method,
              const std::string& token, const std::string& body, std::int64_t updated_at, bool json,
              const std::string& tag, Reply& reply, std::string& error, bool want_tags = false,
              const std::atomic<bool>* cancel = nullptr) {
  if (base.empty()) {
    error = kNoServiceMessage;
    return false;
  }
  HttpExtra extra;
  extra.cancel = cancel;
  // Without want_tags the two pointers are null, http_request skips those headers, and reply.etag
  // and reply.sync_cas stay empty.
  return http_request(endpoint(base, path), method, token, body, updated_at, json, reply.status,
                      reply.body, reply.updated_at, error, tag, want_tags ? &reply.etag : nullptr,
                      want_tags ? &reply.sync_cas : nullptr, extra);
}

// Returns false in every case so that callers can report and leave in one statement. A 500 with no
// body reads "HTTP 500".
bool status_failure(const Reply& reply, std::string& error) {
  error = reply.body.empty() ? "HTTP " + std::to_string(reply.status) : reply.body;
  return false;
}

// The tag ends up in a request header, so a line break must not get through. The length test makes
// the opening and closing quotes two separate characters, which a lone quote would not satisfy. A
// weak tag such as W/"abc" starts with W and is refused.
bool is_valid_store_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 256) return false;
  if (tag.find_first_of("\r\n") != std::string::npos) return false;
  if (tag == "*") return true;
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

}  // namespace

bool request_account_token(const std::string& base_url, bool register_account,
                           const std::string& email, const std::string& password,
                           std::string& token, std::string& error,
                           const std::atomic<bool>* cancel) {
  // Both values go through json_escape, so a quote or backslash in a password stays inside its
  // JSON string.
  const std::string body =
      "{\"email\":\"" + json_escape(email) + "\",\"password\":\"" + json_escape(password) + "\"}";
  Reply reply;
  if (!exchange(base_url, register_account ? "/api/user/register" : "/api/user/login", "POST", "",
                body, 0, true, "", reply, error, false, cancel))
    return false;
  if (reply.status != 200) return status_failure(reply, error);
  // The token goes back into a header on every later request: only a text that
  // can travel there as it is is accepted.
  if (!is_token_text(reply.body)) {
    error = "the service returned no usable account token";
    return false;
  }
  // Assigned only after every check has passed; on failure the caller's token keeps its old value.
  token = reply.body;
  return true;
}

bool send_account_request(const std::string& base_url, const std::string& token, const char* path,
                          const char* method, std::string& error, const std::atomic<bool>* cancel) {
  Reply reply;
  if (!exchange(base_url, path, method, token, "", 0, false, "", reply, error, false, cancel))
    return false;
  if (reply.status != 200) return status_failure(reply, error);
  return true;
}

bool logout_account(const std::string& base_url, const std::string& token, std::string& error,
                    const std::atomic<bool>* cancel) {
  Reply reply;
  if (!exchange(base_url, "/api/user/logout", "POST", token, "", 0, false, "", reply, error, false,
                cancel))
    return false;
  // 401: the service no longer knows the token (it expired, or was signed out
  // elsewhere), so there is no session left to end. Failing here would leave
  // the sheet signed in for good, with no way back to the sign-in form.
  if (reply.status != 200 && reply.status != 401) return status_failure(reply, error);
  return true;
}

bool delete_account(const std::string& base_url, const std::string& token, std::string& error,
                    const std::atomic<bool>* cancel) {
  return send_account_request(base_url, token, "/api/user/account", "DELETE", error, cancel);
}

bool fetch_sync_document(const std::string& base_url, const std::string& token,
                         const std::string& name, std::string& body, std::int64_t& updated_at,
                         bool& not_found, std::string& error, std::string* etag,
                         const std::atomic<bool>* cancel) {
  // The outputs are reset before the exchange, so a failed fetch leaves no values from an earlier
  // document behind.
  not_found = false;
  updated_at = 0;
  if (etag) etag->clear();
  body.clear();
  Reply reply;
  if (!exchange(base_url, "/api/user/sync/" + name, "GET", token, "", 0, false, "", reply, error,
                true, cancel))
    return false;
  // This comes before the 404 branch because a missing document is later created with a
  // conditional store too, which needs the same support from the service. Other statuses, such as
  // 401 or 500, skip it and are reported as they are. Callers that pass no etag are not held to
  // it.
  if (etag && (reply.status == 200 || reply.status == 404) && reply.sync_cas != "1") {
    error = "同步服务器需要升级，暂未写入任何数据";
    return false;
  }
  if (reply.status == 404) {
    not_found = true;
    // When this tag comes back in an upload it is sent as "If-None-Match: *", so the store creates
    // the document only if none has appeared since.
    if (etag) *etag = "*";
    return true;
  }
  if (reply.status != 200) return status_failure(reply, error);
  // strtoll yields 0 for text that does not start with a number, the same value as for an absent
  // header.
  updated_at = reply.updated_at.empty() ? 0 : std::strtoll(reply.updated_at.c_str(), nullptr, 10);
  if (etag) *etag = reply.etag;
  body = std::move(reply.body);
  return true;
}

bool upload_sync_document(const std::string& base_url, const std::string& token,
                          const std::string& name, const std::string& body, std::int64_t updated_at,
                          std::string& error, const std::string& tag,
                          const std::atomic<bool>* cancel) {
  // An empty tag has to be stopped here: http_request would send no condition header for it, and
  // the store would overwrite whatever the service holds.
  if (!is_valid_store_tag(tag)) {
    error = "同步缺少有效版本标识，请重新拉取数据";
    return false;
  }
  Reply reply;
  if (!exchange(base_url, "/api/user/sync/" + name, "PUT", token, body, updated_at, false, tag,
                reply, error, false, cancel))
    return false;
  // Any other status is a failure, including 412, the standard answer when the tag no longer
  // matches.
  if (reply.status != 200) return status_failure(reply, error);
  return true;
}

bool fetch_update_feed(const std::string& base_url, UpdateInfo& info, std::string& error,
                       const std::atomic<bool>* cancel) {
  // A member that this feed leaves out must not keep an older feed's value: a
  // new package would otherwise be checked against an old digest or size.
  info = UpdateInfo{};
  Reply reply;
  // The feed is asked for without a token, so it works while signed out.
  if (!exchange(base_url, "/api/updates/latest?platform=linux", "GET", "", "", 0, false, "", reply,
                error, false, cancel))
    return false;
  if (reply.status != 200) {
    error = "HTTP " + std::to_string(reply.status);
    return false;
  }
  // These lookups leave their target alone when the key is missing, so an absent member keeps the
  // empty value set above.
  json_find_string(reply.body, "version", info.version);
  json_find_string(reply.body, "notes", info.notes);
  json_find_string(reply.body, "url", info.url);
  json_find_string(reply.body, "sha256", info.sha256);
  info.size = json_find_number(reply.body, "size");
  if (!info.url.empty() && info.url[0] == '/') info.url = endpoint(base_url, info.url);
  // Only the version is required. A feed without url, sha256 or size still succeeds, with those
  // members empty or 0, so callers have to check them before use.
  if (info.version.empty()) {
    error = "update feed has no version";
    return false;
  }
  return true;
}

}  // namespace korvel::account
