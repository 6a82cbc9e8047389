// Downloading an update package from the scripted service: streamed into a
// private temporary file, checked, renamed; every failure leaves nothing under
// the final name and no temporary file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_api.h"
#include "account/update_download.h"
#include "tests/account/account_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using namespace korvel::account;

using qmtest::names_in;
using qmtest::sha256_hex;

// Each test starts with a package on the scripted service and an UpdateInfo whose size and digest
// match it, so a download succeeds until the test bends one thing: a fault, another file, or a
// changed copy of info. The downloads folder starts empty, which lets the tests compare its whole
// listing.
class UpdateDownload : public qmtest::AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would carry on without a working service.
    if (HasFatalFailure()) return;
    package = std::string(3 * 1024 * 1024 + 17, '\0');
    // Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17 and so on, with i = 37 giving 262, stored
    // as 6. Since 7 is odd, all 256 values occur before the pattern repeats, zero and line breaks
    // among them.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
    service->add_file("quillmere-1.9.0.tar.gz", package);
    info.version = "1.9.0";
    info.size = static_cast<std::int64_t>(package.size());
    info.sha256 = sha256_hex(package);
    info.url = base() + "/files/quillmere-1.9.0.tar.gz";
    downloads = home.file("Downloads");
    std::filesystem::create_directories(downloads);
    target = downloads + "/" + update_package_file_name(info.url);
  }

  std::string package;
  UpdateInfo info;
  std::string downloads;
  std::string target;
};

TEST_F(UpdateDownload, VerifiedPackageArrivesUnderItsName) {
  std::string error;
  ASSERT_TRUE(download_update_package(info.url, info, target, error)) << error;
  EXPECT_EQ(qmtest::read_file(target), package);
  // The listing includes dot files, as .profile in the next test shows, so a temporary file left
  // beside the target would fail this.
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"quillmere-1.9.0.tar.gz"});
  EXPECT_EQ(qmtest::file_mode(target), 0600);
  EXPECT_TRUE(verify_update_package(target, info, error)) << error;
  const auto seen = service->requests();
  // Fatal, because seen[0] below needs an element; exactly one also rules out a second fetch.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("Accept"));

  // A redirect within https is followed.
  ::unlink(target.c_str());
  // The name had to be freed first: with the old file in place the package would be saved as "
  // (1)" and the read below would pass on the earlier copy.
  service->set_faults(R"([{"path":"/files/latest","redirect":"/files/quillmere-1.9.0.tar.gz"}])");
  ASSERT_TRUE(download_update_package(base() + "/files/latest", info, target, error)) << error;
  EXPECT_EQ(qmtest::read_file(target), package);
}

// A package never replaces a file: a taken name gets " (1)", " (2)"... before
// its extension, and the path it got is handed back. A feed that names a
// person's file (a dot file, a document) saves under the neutral name.
TEST_F(UpdateDownload, NeverReplacesAFile) {
  qmtest::write_file(target, "mine");
  qmtest::write_file(downloads + "/quillmere-1.9.0 (1).tar.gz", "mine too");
  // A directory occupies a name just as a file does, so the plain name, (1) and (2) are all taken
  // and (3) is the first free one.
  std::filesystem::create_directories(downloads + "/quillmere-1.9.0 (2).tar.gz/inside");
  std::string error, saved;
  ASSERT_TRUE(download_update_package(info.url, info, target, error, nullptr, &saved)) << error;
  EXPECT_EQ(saved, downloads + "/quillmere-1.9.0 (3).tar.gz");
  EXPECT_EQ(qmtest::read_file(saved), package);
  EXPECT_EQ(qmtest::read_file(target), "mine");
  EXPECT_EQ(qmtest::read_file(downloads + "/quillmere-1.9.0 (1).tar.gz"), "mine too");
  EXPECT_TRUE(std::filesystem::is_directory(downloads + "/quillmere-1.9.0 (2).tar.gz/inside"));

  // Both names map to the same neutral one, so the first pass saves as Quillmere-update and the
  // second, finding that taken, as Quillmere-update (1).
  for (const char* name : {".profile", "tax-return-2026.pdf"}) {
    SCOPED_TRACE(name);
    service->add_file(name, package);
    const std::string url = base() + "/files/" + name;
    qmtest::write_file(downloads + "/" + name, "keep");
    const std::string wanted = downloads + "/" + update_package_file_name(url);
    ASSERT_TRUE(download_update_package(url, info, wanted, error, nullptr, &saved)) << error;
    EXPECT_EQ(qmtest::read_file(downloads + "/" + name), "keep");
    EXPECT_EQ(qmtest::read_file(saved), package);
  }
  // In byte order a dot sorts before letters, capitals before small letters, and the space in "
  // (1)" before the dot of ".tar.gz", which puts the unnumbered package after the numbered ones.
  EXPECT_EQ(names_in(downloads),
            (std::vector<std::string>{".profile", "Quillmere-update", "Quillmere-update (1)",
                                      "quillmere-1.9.0 (1).tar.gz", "quillmere-1.9.0 (2).tar.gz",
                                      "quillmere-1.9.0 (3).tar.gz", "quillmere-1.9.0.tar.gz",
                                      "tax-return-2026.pdf"}));
}

TEST_F(UpdateDownload, FailuresLeaveNothingBehind) {
  qmtest::AccountService plain(false);
  ASSERT_TRUE(plain.ok) << plain.error;
  // The plain service holds the right bytes under p, so a case that leads there can fail only on
  // the address; size and digest would match.
  plain.add_file("p", package);
  // One byte too many, one too few, and the right size with wrong bytes: only the last is reported
  // as a digest mismatch.
  service->add_file("longer", package + "x");
  service->add_file("shorter", package.substr(1));
  service->add_file("other", std::string(package.size(), 'z'));
  const std::string size_text = "Update package size or digest initialization failed";
  struct Case {
    const char* name;
    std::string url;
    // An empty string selects redirect_to_plain, whose text holds the address plain got at run
    // time and so can't be a literal.
    const char* faults;
    std::string error;  // exact, or the start when it ends in "("
    std::function<void(UpdateInfo&)> change;
  } cases[] = {
      {"not found", base() + "/files/missing", "[]", "HTTP 404", nullptr},
      {"server error", info.url, R"([{"path":"/files/*","status":500,"body":"x"}])", "HTTP 500",
       nullptr},
      {"longer than the feed says", base() + "/files/longer", "[]", size_text, nullptr},
      {"shorter than the feed says", base() + "/files/shorter", "[]", size_text, nullptr},
      {"other content", base() + "/files/other", "[]",
       "Update package SHA-256 mismatch; installation stopped", nullptr},
      {"cut", info.url, R"([{"path":"/files/*","cut":true}])", "network error (", nullptr},
      {"stall", info.url, R"([{"path":"/files/*","stall":true}])",
       "network error (libcurl 28: ", nullptr},
      {"redirect loop", base() + "/files/loop",
       R"([{"path":"/files/loop","redirect":"/files/loop"}])",
       "network error (libcurl 47: ", nullptr},
      {"redirect to plain http", base() + "/files/r", "", "network error (", nullptr},
      {"plain http to a name", "http://localhost:" + std::to_string(plain.port) + "/files/p", "[]",
       "refused URL: plain http is only allowed to a loopback address: http://localhost:" +
           std::to_string(plain.port) + "/files/p",
       nullptr},
      {"no digest", info.url, "[]",
       "Update metadata is missing a version, byte size or SHA-256 digest",
       [](UpdateInfo& i) { i.sha256.clear(); }},
  };
  const std::string redirect_to_plain =
      R"([{"path":"/files/r","redirect":")" + plain.base_url() + R"(/files/p"}])";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->set_faults(c.faults[0] ? c.faults : redirect_to_plain);
    service->clear_requests();
    plain.clear_requests();
    // A fresh copy per case keeps a cleared digest from carrying over to the next one.
    UpdateInfo i = info;
    if (c.change) c.change(i);
    std::string error;
    EXPECT_FALSE(download_update_package(c.url, i, target, error));
    // A trailing space marks a prefix too, as in "network error (libcurl 28: ", which leaves the
    // wording after the number open. In libcurl 28 is a time-out and 47 too many redirects. No row
    // may have an empty error, since back() needs a character.
    if (c.error.back() == '(' || c.error.back() == ' ') {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(names_in(downloads).empty());
    EXPECT_TRUE(plain.requests().empty());
    // Incomplete metadata is refused before anything is sent.
    if (c.change) { EXPECT_TRUE(service->requests().empty()); }
  }

  // A failure leaves an older file of that name as it was.
  qmtest::write_file(target, "old");
  service->set_faults("[]");
  std::string error;
  // This body has the expected size, so the failure comes from the digest, once the whole package
  // has arrived.
  EXPECT_FALSE(download_update_package(base() + "/files/other", info, target, error));
  EXPECT_EQ(qmtest::read_file(target), "old");
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"quillmere-1.9.0.tar.gz"});
}

TEST_F(UpdateDownload, TargetThatCannotBeWritten) {
  std::string error;
  // The parent folder doesn't exist, and the error names the path the caller asked for, not a
  // temporary one.
  const std::string nowhere = home.file("missing-folder/p");
  EXPECT_FALSE(download_update_package(info.url, info, nowhere, error));
  EXPECT_EQ(error, "could not save to " + nowhere);
}

}  // namespace

// The window's quit: a set cancel flag ends a stalled download and a held
// feed request with their own text (no time-out could give it), leaves no
// file, and a flag set beforehand sends nothing.
TEST_F(UpdateDownload, CancelEndsAStalledTransfer) {
  HttpSettings slow = http_settings();
  // Ten minutes is far beyond the 20 seconds waited below, so the stall limit can't be what ends
  // the download.
  slow.stall_seconds = 600;
  set_http_settings(slow);
  service->set_faults(R"([{"path":"/files/*","stall":true},{"path":"/api/*","hold":true}])");
  std::atomic<bool> cancel{false};
  std::string download_error, feed_error;
  UpdateInfo fetched;
  std::thread download([&] {
    EXPECT_FALSE(download_update_package(info.url, info, target, download_error, &cancel));
  });
  std::thread feed([&] { EXPECT_FALSE(fetch_update_feed(base(), fetched, feed_error, &cancel)); });
  // Both requests must have arrived before the flag is set, or this would repeat the
  // flag-set-beforehand case below. The check has to be non-fatal: an ASSERT would return with
  // both threads joinable, and destroying such a std::thread calls std::terminate.
  EXPECT_TRUE(qmtest::wait_until([&] { return service->requests().size() == 2; },
                                 std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  cancel = true;
  download.join();
  feed.join();
  // Released only after the joins, so the feed request can't have ended because the service
  // answered it.
  service->release();
  EXPECT_EQ(download_error, "transfer cancelled");
  EXPECT_EQ(feed_error, "transfer cancelled");
  EXPECT_TRUE(names_in(downloads).empty());

  service->clear_requests();
  std::string error;
  // The flag is still true from the first half.
  EXPECT_FALSE(download_update_package(info.url, info, target, error, &cancel));
  EXPECT_EQ(error, "transfer cancelled");
  EXPECT_TRUE(service->requests().empty());
}
