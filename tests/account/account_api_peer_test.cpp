// The endpoints and the HTTP exchange against the scripted service over TLS:
// what goes on the wire (checked on the service's record of each request), how
// answers and faults are judged, and that every refusal sends nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account_api.h"
#include "account/http_client.h"
#include "tests/account/account_test_util.h"

namespace {

using namespace korvel::account;

// The headers a request carried apart from the framing ones libcurl must send.
std::vector<std::string> named_headers(const qmtest::RecordedRequest& r) {
  // Arrival order is kept, so comparing the result with an expected vector pins the order of the
  // headers as well as their text, and an extra header fails the comparison too.
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == "Host" || k == "Content-Length") continue;
    out.push_back(k + ": " + v);
  }
  return out;
}

// gtest builds a new fixture for each test, so accounts, stored documents and fault rules never
// carry over from one test to the next.
class AccountApi : public qmtest::AccountServiceTest {
 protected:
  // Registers an account and gives its token.
  std::string sign_up(const std::string& email = "me@example.invalid") {
    // The registration is wiped from the record so that a test can count its own requests from
    // zero. EXPECT is used because ASSERT cannot return from a function that gives back a value;
    // after a failure the test goes on with whatever token it got.
    std::string token, error;
    EXPECT_TRUE(request_account_token(base(), true, email, "pw", token, error)) << error;
    service->clear_requests();
    return token;
  }
};

using Call = std::function<bool(const std::string& base, std::string& error, std::string& out)>;

// One request as the service recorded it.
struct Sent {
  std::string method, path;
  std::vector<std::string> headers;
  std::string body;
};

// One row of the table: the fault rules to install, the call to make, how it must end and what
// must have reached the service.
struct WireCase {
  const char* name;
  std::string faults;  // JSON rules for this case
  Call call;
  bool ok;
  std::string result;  // the error when !ok, the output when ok; empty: not checked
  std::optional<Sent> sent;  // the single request expected; none: nothing is sent
};

// The arguments are captured by value because the returned call outlives them. The token lands in
// `out`, and the last two parameters swap places on the way to request_account_token.
Call sign_in(bool register_account, std::string email, std::string password) {
  return [=](const std::string& b, std::string& e, std::string& out) {
    return request_account_token(b, register_account, email, password, out, e);
  };
}

// `base_suffix` is glued to the base URL, which lets a case try bases that end in slashes. `out`
// stays empty because signing out yields nothing.
Call sign_out(std::string base_suffix, std::string token) {
  return [=](const std::string& b, std::string& e, std::string&) {
    return logout_account(b + base_suffix, token, e);
  };
}

Call remove_account(std::string base_suffix, std::string token) {
  return [=](const std::string& b, std::string& e, std::string&) {
    return delete_account(b + base_suffix, token, e);
  };
}

// The output: body, tag, time and "404" or "-".
Call fetch(std::string name, std::string token) {
  // The starting values differ from what a fetch reports, so an output the call leaves unset shows
  // up in the string. A missing document must give "|*|0|404": empty body, tag "*" and time 0,
  // where an untouched tag and time would read "unset" and "-1".
  return [=](const std::string& b, std::string& e, std::string& out) {
    std::string body, tag = "unset";
    std::int64_t at = -1;
    bool missing = false;
    const bool ok = fetch_sync_document(b, token, name, body, at, missing, e, &tag);
    out = body + "|" + tag + "|" + std::to_string(at) + "|" + (missing ? "404" : "-");
    return ok;
  };
}

// Stores the same three bytes under "sessions" each time, so cases differ only in tag and time.
// Time 0 is expected to send no X-Updated-At header at all, while -5 is sent as it stands.
Call store(std::string token, std::string tag, std::int64_t at = 1700000000000) {
  return [=](const std::string& b, std::string& e, std::string&) {
    return upload_sync_document(b, token, "sessions", "[]\n", at, e, tag);
  };
}

// Joins version, url and size, so one string comparison covers the fields; after the feed in this
// test that is 1.9.0, the full file URL and 12.
Call feed(std::string base_suffix) {
  return [=](const std::string& b, std::string& e, std::string& out) {
    UpdateInfo info;
    const bool ok = fetch_update_feed(b + base_suffix, info, e);
    out = info.version + "|" + info.url + "|" + std::to_string(info.size);
    return ok;
  };
}

// The rows share one service and run in order. The store creates "v1", the following fetches read
// it back, and the store with the current tag needs it still to be "v1" after two refused stores.
// The delete comes after the rows that need the account; the rows behind it send nothing, so a
// dead token does not matter there.
TEST_F(AccountApi, RequestsOnTheWireAndTheirResults) {
  const std::string token = sign_up();
  std::string second, error;
  // A second token for the same account, spent by the sign-out rows. Signing out with `token`
  // instead would break the document rows that follow.
  ASSERT_TRUE(request_account_token(base(), false, "me@example.invalid", "pw", second, error));
  const std::string agent = "User-Agent: Quillmere/1.0";
  const std::string bearer = "Authorization: Bearer " + token;
  const std::string json = "Content-Type: application/json";
  const std::string octets = "Content-Type: application/octet-stream";
  const std::string creds = R"({"email":"me@example.invalid","password":"pw"})";
  // Shared by the sign-in rows with a fault: a fault changes the answer, never the request that is
  // expected.
  const Sent login{"POST", "/api/user/login", {agent, json}, creds};
  auto get = [&](const char* name) {
    return Sent{"GET", std::string("/api/user/sync/") + name, {agent, bearer}, ""};
  };
  // The conditional headers go between the bearer token and the content type because the
  // comparison is sensitive to order.
  auto put = [&](std::vector<std::string> conditional) {
    std::vector<std::string> headers = {agent, bearer};
    headers.insert(headers.end(), conditional.begin(), conditional.end());
    headers.push_back(octets);
    return Sent{"PUT", "/api/user/sync/sessions", headers, "[]\n"};
  };
  // One quote, 254 letters and one quote make 256 bytes, a length that must still be sent. The
  // 257-byte row below is refused before sending.
  const std::string tag256 = "\"" + std::string(254, 'x') + "\"";
  const std::string sent_at = "X-Updated-At: 1700000000000";
  const std::string bad_tag = "同步缺少有效版本标识，请重新拉取数据";
  const std::string upgrade = "同步服务器需要升级，暂未写入任何数据";
  const std::string bad_token = "refused request: the account token is not valid";
  const std::string port = std::to_string(service->port);

  // Some pairs belong together. Without X-Sync-CAS, a 200 or a 404 is reported as a service
  // needing an upgrade, yet a 500 keeps its own error. A 200 with CAS but no ETag succeeds with an
  // empty tag, which no store accepts afterwards. An API error quotes the response body when there
  // is one, whereas the feed reports "HTTP 503" even though the body says "busy".
  std::vector<WireCase> cases = {
      {"sign in", "[]", sign_in(false, "me@example.invalid", "pw"), true, "", login},
      {"register escapes the body", "[]", sign_in(true, "q\"\\\t\x01é@example.invalid", "p\"w\n"),
       true, "",
       Sent{"POST",
            "/api/user/register",
            {agent, json},
            "{\"email\":\"q\\\"\\\\\\t\\u0001é@example.invalid\",\"password\":\"p\\\"w\\n\"}"}},
      {"sign in 401 without body", R"([{"path":"/api/user/login","status":401}])",
       sign_in(false, "me@example.invalid", "pw"), false, "HTTP 401", login},
      {"sign in 401 with body", R"([{"path":"/api/user/login","status":401,"body":"nope"}])",
       sign_in(false, "me@example.invalid", "pw"), false, "nope", login},
      {"sign in 200 with an empty token", R"([{"path":"/api/user/login","status":200}])",
       sign_in(false, "me@example.invalid", "pw"), false,
       "the service returned no usable account token", login},
      {"sign in 200 with a token holding a line break",
       R"([{"path":"/api/user/login","status":200,"body":"tok\r\nX-Evil: 1"}])",
       sign_in(false, "me@example.invalid", "pw"), false,
       "the service returned no usable account token", login},
      {"sign out", "[]", sign_out("", second), true, "",
       Sent{"POST", "/api/user/logout", {agent, "Authorization: Bearer " + second}, ""}},
      {"sign out of a token the service does not know", "[]", sign_out("", ""), true, "",
       Sent{"POST", "/api/user/logout", {agent}, ""}},
      {"sign out refused otherwise", R"([{"path":"/api/user/logout","status":500}])",
       sign_out("", second), false, "HTTP 500",
       Sent{"POST", "/api/user/logout", {agent, "Authorization: Bearer " + second}, ""}},
      {"fetch of a missing document", "[]", fetch("sessions", token), true, "|*|0|404",
       get("sessions")},
      {"fetch 200 without X-Sync-CAS",
       R"([{"path":"/api/user/sync/snippets","status":200,"body":"[]","no_cas":true}])",
       fetch("snippets", token), false, upgrade, get("snippets")},
      {"fetch 404 without X-Sync-CAS",
       R"([{"path":"/api/user/sync/snippets","status":404,"no_cas":true}])",
       fetch("snippets", token), false, upgrade, get("snippets")},
      {"fetch 500 with a body, no X-Sync-CAS",
       R"([{"path":"/api/user/sync/history","status":500,"body":"down","no_cas":true}])",
       fetch("history", token), false, "down", get("history")},
      {"fetch 500 without a body", R"([{"path":"/api/user/sync/history","status":500}])",
       fetch("history", token), false, "HTTP 500", get("history")},
      {"store a new document", "[]", store(token, "*"), true, "",
       put({sent_at, "If-None-Match: *"})},
      {"fetch after the store", "[]", fetch("sessions", token), true, "[]\n|\"v1\"|1700000000000|-",
       get("sessions")},
      {"fetch with CAS and no ETag",
       R"([{"path":"/api/user/sync/sessions","method":"GET","no_etag":true}])",
       fetch("sessions", token), true, "[]\n||1700000000000|-", get("sessions")},
      {"store with a stale 256-byte tag and a negative time", "[]", store(token, tag256, -5), false,
       "version changed", put({"X-Updated-At: -5", "If-Match: " + tag256})},
      {"store refused with an empty 412", R"([{"path":"/api/user/sync/sessions","status":412}])",
       store(token, "\"v1\"", 0), false, "HTTP 412", put({"If-Match: \"v1\""})},
      {"store with the current tag", "[]", store(token, "\"v1\""), true, "",
       put({sent_at, "If-Match: \"v1\""})},
      {"feed with a path url", "[]", feed("/"), true, "1.9.0|" + base() + "/files/p.tar.gz|12",
       Sent{"GET", "/api/updates/latest?platform=linux", {agent}, ""}},
      {"feed 503 with a body", R"([{"path":"/api/updates/*","status":503,"body":"busy"}])",
       feed(""), false, "HTTP 503", Sent{"GET", "/api/updates/latest?platform=linux", {agent}, ""}},
      {"base ending in // and delete", "[]", remove_account("//", token), true, "",
       Sent{"DELETE", "/api/user/account", {agent, bearer}, ""}},
      // Refusals: nothing is sent.
      {"no service configured", "[]",
       [&](const std::string&, std::string& e, std::string&) {
         // The base handed in is ignored here, since the case is about an empty one. Capturing by
         // reference is fine because `token` is declared before `cases` and outlives it.
         return logout_account("", token, e);
       },
       false, kNoServiceMessage, std::nullopt},
      {"no service for the feed", "[]",
       [](const std::string&, std::string& e, std::string&) {
         UpdateInfo info;
         return fetch_update_feed("", info, e);
       },
       false, kNoServiceMessage, std::nullopt},
      {"no scheme", "[]",
       [&](const std::string&, std::string& e, std::string&) {
         // Without a scheme the URL is turned down before any connection, and the error quotes it
         // in full, including the path the call appended.
         return logout_account("127.0.0.1:" + port, token, e);
       },
       false, "invalid URL: 127.0.0.1:" + port + "/api/user/logout", std::nullopt},
      {"plain http to a name", "[]",
       [&](const std::string&, std::string& e, std::string&) {
         // "localhost" is refused although it normally resolves to loopback: only a literal
         // address may go without TLS. HttpOnlyToLiteralLoopback covers the accepted side.
         return logout_account("http://localhost:" + port, token, e);
       },
       false,
       "refused URL: plain http is only allowed to a loopback address: http://localhost:" + port +
           "/api/user/logout",
       std::nullopt},
      {"token with a space", "[]", sign_out("", "tok en"), false, bad_token, std::nullopt},
      {"token with CR LF", "[]", remove_account("", "tok\r\nX-Evil: 1"), false, bad_token,
       std::nullopt},
  };
  // Only "*" or a complete quoted tag may be sent. The list tries no tag, a bare word, a weak tag,
  // a line break inside the quotes, a lone quote and text around a star. Refusing the empty one
  // matters most: it is what a fetch without ETag returns, and storing with it would carry no
  // condition.
  for (const char* tag : {"", "v1", "W/\"v1\"", "\"v1\r\n\"", "\"", "x*"})
    cases.push_back({"bad tag", "[]", store(token, tag), false, bad_tag, std::nullopt});
  // 1 + 255 + 1 = 257 bytes, one more than `tag256`.
  cases.push_back({"257-byte tag", "[]", store(token, "\"" + std::string(255, 'x') + "\""), false,
                   bad_tag, std::nullopt});

  // The url is a bare path, so the expected result has the service's base in front of it.
  service->set_feed(
      R"({"version":"1.9.0","notes":"n","url":"/files/p.tar.gz","sha256":"AB","size":12})");
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This replaces the rules of the row before, and "[]" leaves none. Without it a fault would
    // leak into later rows.
    service->set_faults(c.faults);
    service->clear_requests();
    std::string error = "before", out;
    const bool ok = c.call(base(), error, out);
    EXPECT_EQ(ok, c.ok) << error;
    if (!c.ok) {
      // Compared even when `result` is empty; the "not checked" exception holds for successful
      // rows only.
      EXPECT_EQ(error, c.result);
    } else {
      EXPECT_EQ(error, "before");  // untouched on success
      if (!c.result.empty()) { EXPECT_EQ(out, c.result); }
    }
    const auto requests = service->requests();
    if (!c.sent) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    // ASSERT rather than EXPECT because requests[0] is read next. Exactly one request also rules
    // out a silent retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.sent->method);
    EXPECT_EQ(requests[0].path, c.sent->path);
    EXPECT_EQ(named_headers(requests[0]), c.sent->headers);
    EXPECT_EQ(requests[0].body, c.sent->body);
  }
}

// The same `info` goes through all three reads, so a field left over from an earlier feed would be
// noticed.
TEST_F(AccountApi, FeedIsReadAfreshEachTime) {
  std::string error;
  UpdateInfo info;
  service->set_feed(
      R"({"size":12,"sha256":"AB","url":"/files/p.tar.gz","notes":"n\u00e9","version":"1.9.0"})");
  // The base ends in a slash here and the path starts with one, yet the url below must hold a
  // single slash between them.
  ASSERT_TRUE(fetch_update_feed(base() + "/", info, error)) << error;
  EXPECT_EQ(info.version, "1.9.0");
  EXPECT_EQ(info.notes, "n\xC3\xA9");
  EXPECT_EQ(info.url, base() + "/files/p.tar.gz");
  EXPECT_EQ(info.sha256, "AB");
  EXPECT_EQ(info.size, 12);

  // A later feed without a digest or size leaves none from the earlier one.
  service->set_feed(R"({"version":"2.0.0","url":"https://other.invalid/p"})");
  // A url that is already absolute is passed through without the base.
  ASSERT_TRUE(fetch_update_feed(base(), info, error)) << error;
  EXPECT_EQ(info.url, "https://other.invalid/p");
  EXPECT_EQ(info.sha256, "");
  EXPECT_EQ(info.notes, "");
  EXPECT_EQ(info.size, 0);

  service->set_feed(R"({"notes":"x"})");
  EXPECT_FALSE(fetch_update_feed(base(), info, error));
  EXPECT_EQ(error, "update feed has no version");
}

TEST_F(AccountApi, RawExchangeDetails) {
  // Each output starts with a value the exchange would not produce, which tells an output that was
  // written from one that was left alone: `etag` must be emptied, while `error` must keep its
  // text.
  std::uint32_t status = 7;
  std::string body = "x", at = "x", error = "kept", etag = "x", cas = "x";
  // No path requests "/"; a 404 is a response like any other.
  ASSERT_TRUE(
      http_request(base(), "GET", "", "", 0, false, status, body, at, error, "", &etag, &cas));
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(error, "kept");
  EXPECT_EQ(etag, "");
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/");
  // Exactly the headers named, nothing of libcurl's own.
  EXPECT_EQ(named_headers(requests[0]), std::vector<std::string>{"User-Agent: Quillmere/1.0"});

  service->clear_requests();
  // The method is checked before anything is sent, as the empty record at the end of the test
  // confirms.
  EXPECT_FALSE(http_request(base(), "PATCH", "", "", 0, false, status, body, at, error));
  EXPECT_EQ(error, "refused request: unsupported method");
  // The explicit length of 5 keeps the NUL inside the string: quote, a, NUL, b, quote. Built from
  // the literal alone, the string would stop after two characters and hold no NUL.
  EXPECT_FALSE(http_request(base(), "PUT", "", "x", 0, false, status, body, at, error,
                            std::string("\"a\0b\"", 5)));
  EXPECT_EQ(error, "refused request: a header value holds a line break or NUL");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AccountApi, FaultsEndTheExchange) {
  const std::string token = sign_up();
  struct Case {
    const char* name;
    const char* faults;
    // Only the start is compared, because the rest is libcurl's own wording. A cut body may end in
    // different codes, so none is named; a stall must give 28, libcurl's time-out, which the
    // fixture's stall limit of one second brings on quickly.
    const char* error_start;
  } cases[] = {
      {"cut body", R"([{"path":"/api/user/sync/*","cut":true}])", "network error (libcurl "},
      {"stall", R"([{"path":"/api/user/sync/*","stall":true}])", "network error (libcurl 28: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->set_faults(c.faults);
    std::string body = "x", error, tag;
    std::int64_t at = 0;
    bool missing = false;
    EXPECT_FALSE(fetch_sync_document(base(), token, "sessions", body, at, missing, error, &tag));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(error.find(") — 127.0.0.1:" + std::to_string(service->port)), std::string::npos)
        << error;
    // Errors may be shown to the user, so the account token must not appear in them.
    EXPECT_EQ(error.find(token), std::string::npos);
  }
}

TEST_F(AccountApi, RedirectsAreNotFollowedWithAToken) {
  const std::string token = sign_up();
  // The redirect points at another path of the same service, so if it were followed a second
  // request would be on record.
  service->set_faults(R"([{"path":"/api/user/logout","redirect":"/api/user/account"}])");
  std::string error;
  EXPECT_FALSE(logout_account(base(), token, error));
  EXPECT_EQ(error, "HTTP 302");
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/user/logout");
}

TEST_F(AccountApi, ApiBodiesOverEightMebibytesFail) {
  // The limit is inclusive: a body of exactly kMaxApiBody bytes passes and one byte more fails.
  service->add_file("big", std::string(kMaxApiBody + 1, 'b'));
  service->add_file("fits", std::string(kMaxApiBody, 'b'));
  std::uint32_t status = 0;
  std::string body, at, error;
  EXPECT_TRUE(
      http_request(base() + "/files/fits", "GET", "", "", 0, false, status, body, at, error));
  EXPECT_EQ(body.size(), kMaxApiBody);
  EXPECT_FALSE(
      http_request(base() + "/files/big", "GET", "", "", 0, false, status, body, at, error));
  EXPECT_EQ(error, "response body larger than 8 MiB — 127.0.0.1:" + std::to_string(service->port));
}

TEST_F(AccountApi, UntrustedCertificateIsRefused) {
  korvel::account::HttpSettings s;
  s.stall_seconds = 1;
  // Replaces the settings from SetUp, which named the service's own CA file. TearDown restores the
  // defaults.
  korvel::account::set_http_settings(s);  // the system's CAs only
  std::string error;
  EXPECT_FALSE(logout_account(base(), "t", error));
  // Code 60 is libcurl's failed verification of the peer certificate. It ends the TLS handshake,
  // so no HTTP request, and with it no token, reaches the service.
  EXPECT_EQ(error.rfind("network error (libcurl 60: ", 0), 0u) << error;
  EXPECT_TRUE(service->requests().empty());
}

TEST(AccountApiPlain, HttpOnlyToLiteralLoopback) {
  // Without the fixture, its preparation is repeated by hand: proxies cleared, a private home and
  // default settings, so nothing from an earlier test applies.
  qmtest::clear_proxy_variables();
  qmtest::TempHome home;
  qmtest::AccountService plain(false);
  ASSERT_TRUE(plain.ok) << plain.error;
  korvel::account::set_http_settings({});
  std::string token, error;
  EXPECT_TRUE(
      request_account_token(plain.base_url(), true, "a@example.invalid", "pw", token, error))
      << error;
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
