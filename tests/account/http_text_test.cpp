// The URL splitter, the JSON text helpers, the choice of the service address,
// the package file name and the verification of a package on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account/http_client.h"
#include "account/update_download.h"
#include "tests/support/temp_home.h"

namespace {

using namespace korvel::account;

TEST(CrackUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://sync.example.invalid:8443/api/updates/latest?platform=linux", true, true,
       "sync.example.invalid", 8443, "/api/updates/latest?platform=linux"},
      {"HTTPS://h.invalid", true, true, "h.invalid", 443, "/"},
      {"http://127.0.0.1", true, false, "127.0.0.1", 80, "/"},
      {"http://[::1]:9/x#frag", true, false, "::1", 9, "/x#frag"},
      {"https://h.invalid?q=1", true, true, "h.invalid", 443, "/?q=1"},
      {"127.0.0.1:8080/api", false, false, "", 0, ""},  // no scheme
      {"ftp://h.invalid/", false, false, "", 0, ""},
      {"file:///etc/passwd", false, false, "", 0, ""},
      {"https:///path", false, false, "", 0, ""},  // no host
      {"https://user:pw@h.invalid/", false, false, "", 0, ""},
      {"https://h.invalid:0/", false, false, "", 0, ""},
      {"https://h.invalid:65536/", false, false, "", 0, ""},
      {"https://h.invalid:8x/", false, false, "", 0, ""},
      {"https://h.invalid/a b", false, false, "", 0, ""},
      {"https://h.invalid/a\r\nX-Evil: 1", false, false, "", 0, ""},
      {"https://[::1/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts p = crack_url(c.url);
    EXPECT_EQ(p.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.https, c.https);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.path_and_query, c.path);
  }
  EXPECT_TRUE(crack_url("https://" + std::string(255, 'h') + "/").ok);
  EXPECT_FALSE(crack_url("https://" + std::string(256, 'h') + "/").ok);
  EXPECT_TRUE(crack_url("https://h/" + std::string(2046, 'p')).ok);
  EXPECT_FALSE(crack_url("https://h/" + std::string(2047, 'p')).ok);
  EXPECT_FALSE(crack_url("https://h/?" + std::string(1023, 'q')).ok);
}

TEST(LoopbackLiteral, OnlyLiteralAddresses) {
  EXPECT_TRUE(is_loopback_literal("127.0.0.1"));
  EXPECT_TRUE(is_loopback_literal("127.9.8.7"));
  EXPECT_TRUE(is_loopback_literal("::1"));
  EXPECT_FALSE(is_loopback_literal("localhost"));
  EXPECT_FALSE(is_loopback_literal("128.0.0.1"));
  EXPECT_FALSE(is_loopback_literal("::2"));
  EXPECT_FALSE(is_loopback_literal("127.0.0.1.example.invalid"));
}

TEST(JsonEscape, EscapesAndKeepsUtf8) {
  EXPECT_EQ(json_escape("a\"b\\c\td\x01\n\r\x1f"), "a\\\"b\\\\c\\td\\u0001\\n\\r\\u001f");
  EXPECT_EQ(json_escape("中文 é /"), "中文 é /");
  EXPECT_EQ(json_escape(""), "");
}

TEST(JsonFindString, Table) {
  struct Case {
    const char* text;
    const char* key;
    bool found;
    std::string value;
  } cases[] = {
      {R"({"version": "1.9.0"})", "version", true, "1.9.0"},
      {"{\"v\":\r\n\t \"x\"}", "v", true, "x"},
      {R"({"v":"a\"b\\c\/d\n\r\t\b"})", "v", true, "a\"b\\c/d\n\r\tb"},
      {R"({"v":"\u0041\u00e9\u4e2d"})", "v", true, "A\xC3\xA9\xE4\xB8\xAD"},
      {R"({"v":"\u00")", "v", true, "00"},  // too short: "\u" dropped
      {R"({"v":"open)", "v", true, "open"},  // not closed: to the end
      {R"({"v":12})", "v", false, "unchanged"},
      {R"({"v" 12})", "v", false, "unchanged"},
      {R"({"other":"x"})", "v", false, "unchanged"},
      {R"({"a":{"v":"nested"},"v":"top"})", "v", true, "nested"},
      {R"({"v":"trailing\)", "v", true, "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "unchanged";
    EXPECT_EQ(json_find_string(c.text, c.key, out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

TEST(JsonFindNumber, Table) {
  EXPECT_EQ(json_find_number(R"({"size": 1048576})", "size"), 1048576);
  EXPECT_EQ(json_find_number(R"({"x":{"size":-7},"size":3})", "size"), -7);
  EXPECT_EQ(json_find_number(R"({"size":"12"})", "size"), 0);
  EXPECT_EQ(json_find_number(R"({"other":5})", "size"), 0);
  EXPECT_EQ(json_find_number(R"({"size":99999999999999999999})", "size"), INT64_MAX);
  EXPECT_EQ(json_find_number(R"({"size":)", "size"), 0);
}

TEST(ResolveSyncServer, EnvironmentThenRowThenNothing) {
  qmtest::TempHome home;
  ::unsetenv("KORVEL_SYNC_SERVER");
  korvel::core::SettingRow other, first, second;
  other.label = "字体";
  other.value = "https://not-this.invalid";
  first.label = "同步服务器（账号）";
  first.value = "";
  second.label = "同步服务器";
  second.value = "https://second.invalid";
  EXPECT_EQ(resolve_sync_server_url({}), "");  // no built-in service
  EXPECT_EQ(resolve_sync_server_url({other}), "");
  EXPECT_EQ(resolve_sync_server_url({other, second}), "https://second.invalid");
  EXPECT_EQ(resolve_sync_server_url({first, second}), "");  // the first row decides, even empty
  ::setenv("KORVEL_SYNC_SERVER", "", 1);
  EXPECT_EQ(resolve_sync_server_url({other, second}), "https://second.invalid");
  ::setenv("KORVEL_SYNC_SERVER", "https://env.invalid/", 1);
  EXPECT_EQ(resolve_sync_server_url({second}), "https://env.invalid/");
  ::unsetenv("KORVEL_SYNC_SERVER");
}

// Only a plain package name is kept: never a dot file, a document or any
// other name a person may already have in Downloads.
TEST(UpdatePackageName, Table) {
  const std::string fallback = "Quillmere-update";
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.invalid/d/quillmere-1.9.0.tar.gz?sig=1", "quillmere-1.9.0.tar.gz"},
      {"https://h.invalid/p.deb#f", "p.deb"},
      {"https://h.invalid/Quillmere-1.9.0-x86_64.AppImage", "Quillmere-1.9.0-x86_64.AppImage"},
      {"https://h.invalid/q.RPM", "q.RPM"},
      {"https://h.invalid/q.zip", "q.zip"},
      {"https://h.invalid/d/", fallback},
      {"https://h.invalid/d/?x=1", fallback},
      {"https://h.invalid/d/..", fallback},
      {"https://h.invalid/d/.?x", fallback},
      {"https://h.invalid/d/.profile", fallback},
      {"https://h.invalid/d/.hidden.deb", fallback},
      {"https://h.invalid/d/tax-return-2026.pdf", fallback},
      {"https://h.invalid/d/.bashrc", fallback},
      {"https://h.invalid/d/run.sh", fallback},
      {"https://h.invalid/d/.deb", fallback},
      {"https://h.invalid/d/tar.gz", fallback},
      {"https://h.invalid/d/a\x01z.deb", fallback},
      {"https://h.invalid/d/a\\b.deb", fallback},
      {"https://h.invalid/d/invoice\xE2\x80\xAEtxt.deb", fallback},
      {"https://h.invalid/d/x\xE2\x81\xA6.deb", fallback},
      {"https://h.invalid/d/" + std::string(197, 'a') + ".deb", fallback},
      {"https://h.invalid/d/" + std::string(196, 'a') + ".deb", std::string(196, 'a') + ".deb"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(update_package_file_name(url), name) << url;
}

// SHA-256 of "abc".
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

UpdateInfo abc_info() {
  UpdateInfo info;
  info.version = "1.9.0";
  info.size = 3;
  info.sha256 = kAbcDigest;
  return info;
}

TEST(VerifyUpdatePackage, MetadataFileSizeAndDigest) {
  qmtest::TempHome home;
  const std::string pkg = home.file("p.bin");
  qmtest::write_file(pkg, "abc");
  std::string error;
  UpdateInfo info = abc_info();
  EXPECT_TRUE(verify_update_package(pkg, info, error)) << error;
  for (char& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_update_package(pkg, info, error)) << error;

  const std::string metadata = "Update metadata is missing a version, byte size or SHA-256 digest";
  struct Bad {
    const char* what;
    void (*change)(UpdateInfo&);
  } bad[] = {
      {"no version", [](UpdateInfo& i) { i.version.clear(); }},
      {"size 0", [](UpdateInfo& i) { i.size = 0; }},
      {"63 digits", [](UpdateInfo& i) { i.sha256.pop_back(); }},
      {"65 digits", [](UpdateInfo& i) { i.sha256 += "0"; }},
      {"not hex", [](UpdateInfo& i) { i.sha256[10] = 'g'; }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    UpdateInfo i = abc_info();
    b.change(i);
    // Refused before the file is looked at: a missing file gives the same text.
    EXPECT_FALSE(verify_update_package(home.file("missing"), i, error));
    EXPECT_EQ(error, metadata);
  }

  const std::string size_text = "Update package size or digest initialization failed";
  qmtest::write_file(home.file("short.bin"), "ab");
  EXPECT_FALSE(verify_update_package(home.file("short.bin"), abc_info(), error));
  EXPECT_EQ(error, size_text);
  qmtest::write_file(home.file("long.bin"), "abcd");
  EXPECT_FALSE(verify_update_package(home.file("long.bin"), abc_info(), error));
  EXPECT_EQ(error, size_text);
  qmtest::write_file(home.file("other.bin"), "abd");
  EXPECT_FALSE(verify_update_package(home.file("other.bin"), abc_info(), error));
  EXPECT_EQ(error, "Update package SHA-256 mismatch; installation stopped");

  const std::string not_regular = "Update package is not a regular file";
  ASSERT_EQ(::symlink(pkg.c_str(), home.file("link.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
  for (const std::string& p :
       {home.file("link.bin"), home.path(), home.file("missing"), home.file("fifo")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(verify_update_package(p, abc_info(), error));
    EXPECT_EQ(error, not_regular);
  }
}

TEST(InstallAppBundle, NeverInstalls) {
  std::string error;
  EXPECT_FALSE(install_app_bundle("/tmp/x.zip", abc_info(), error));
  EXPECT_EQ(error, "App bundle installation is only available on macOS");
}

}  // namespace
