/*
 * Exercises the credential file end to end: secrets are sealed and stored by account, read back
 * and deleted, then the file is altered between calls to see what the loader refuses. Tests that
 * touch files build a TempHome first, since the default credential path lies under the home
 * folder. File content, modes and inodes are checked directly as well as return values, so the
 * on-disk format of one account, tab, base64 value and line feed per entry is part of what is
 * fixed here. Several checks use the key file, so they hold only while the key is kept there and
 * not in a Secret Service.
 */
#include "native/keychain.h"

#include "platform/data_protect.h"
#include "platform/fs.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

using namespace korvel::native;
using korvel::platform::base64_decode;
using korvel::platform::base64_encode;

namespace {

// Gives the default location only. It does not follow KORVEL_CRED_FILE, so tests that set that
// variable must build their own path for checks on the file.
std::string cred_path(const qmtest::TempHome& home) {
  return home.file(".config/quillmere/creds.dat");
}

// Runs `body` in a forked child and returns its exit status (the child's own
// process, so nothing is shared with this one but the files).
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent, so the child cannot repeat the test program's output or carry on with its remaining
  // tests.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status. It is reported as 100, which stays distinct from
  // the small step numbers the body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// Covers a first run. Loading and deleting with no file must succeed quietly and leave no file
// behind; only a store creates it.
TEST(Keychain, NoFileLoadsNotFoundDeletesTrueAndStoreCreatesPrivateFiles) {
  qmtest::TempHome home;
  // Starts non-empty so that the later check proves a failed load clears the caller's string,
  // instead of leaving an old secret in it.
  std::string secret = "stale";
  CredentialLoadResult r = keychain_load("h:22", secret);
  EXPECT_EQ(r.status, CredentialLoadStatus::NotFound);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(secret, "");
  EXPECT_TRUE(keychain_delete("h:22"));
  EXPECT_FALSE(korvel::platform::path_exists(cred_path(home)));

  std::string error = "old";
  ASSERT_TRUE(keychain_store("h:22", "pa55 wörd", error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(qmtest::file_mode(cred_path(home)), 0600);
  EXPECT_EQ(qmtest::file_mode(home.file(".config/quillmere")), 0700);
  EXPECT_EQ(qmtest::file_mode(korvel::platform::protect_key_path()), 0600);
  // No temporary file may remain beside the store after a successful write.
  EXPECT_FALSE(korvel::platform::path_exists(cred_path(home) + ".tmp"));
  std::string text = qmtest::read_file(cred_path(home));
  // rfind with position 0 matches only at the very start, so this asks whether the file begins
  // with the account and its tab. The account is readable in the file; the secret, checked below,
  // is not.
  EXPECT_EQ(text.rfind("h:22\t", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find("pa55"), std::string::npos);

  r = keychain_load("h:22", secret);
  EXPECT_EQ(r.status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "pa55 wörd");
}

TEST(Keychain, StoreReplacesKeepsOrderAndDeleteRewritesOnlyOnChange) {
  qmtest::TempHome home;
  std::string error, secret;
  ASSERT_TRUE(keychain_store("b", "1", error));
  ASSERT_TRUE(keychain_store("a", "2", error));
  ASSERT_TRUE(keychain_store("b", "3", error));
  // An empty secret is a valid value. Its sealed form is not empty, so the line still has text
  // after the tab, which the file format requires.
  ASSERT_TRUE(keychain_store("empty", "", error));
  std::string text = qmtest::read_file(cred_path(home));
  // Four stores leave three lines, because the second store of b replaces the first. The line for
  // a comes first although b was stored before it.
  EXPECT_EQ(text.substr(0, 2), "a\t");
  EXPECT_NE(text.find("\nb\t"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(keychain_load("b", secret).status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "3");
  EXPECT_EQ(keychain_load("empty", secret).status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "");

  struct stat before;
  // The inode tells whether another file was put in this one's place. Deleting an account that is
  // not there must return true and leave the same file.
  ASSERT_EQ(::stat(cred_path(home).c_str(), &before), 0);
  EXPECT_TRUE(keychain_delete("missing"));
  struct stat after;
  ASSERT_EQ(::stat(cred_path(home).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  EXPECT_TRUE(keychain_delete("a"));
  EXPECT_EQ(keychain_load("a", secret).status, CredentialLoadStatus::NotFound);
  EXPECT_EQ(keychain_load("b", secret).status, CredentialLoadStatus::Ok);
}

TEST(Keychain, InvalidAccountsNeverTouchTheFile) {
  qmtest::TempHome home;
  // Tab, carriage return and line feed separate fields and lines in the file, so an account
  // containing one could not be read back as written. An empty account is refused too.
  for (const std::string account : {"", "a\tb", "a\rb", "a\nb"}) {
    std::string error;
    EXPECT_FALSE(keychain_store(account, "x", error));
    EXPECT_EQ(error, "invalid credential account");
  }
  EXPECT_FALSE(korvel::platform::path_exists(cred_path(home)));
  std::string secret;
  // Loading an unusable account counts as not found, not as a failure, unlike storing under it.
  EXPECT_EQ(keychain_load("", secret).status, CredentialLoadStatus::NotFound);
}

TEST(Keychain, CrLfAndEmptyLinesReadAsPlainLinesAndAreNormalisedOnWrite) {
  qmtest::TempHome home;
  std::string error, secret;
  ASSERT_TRUE(keychain_store("x", "one", error));
  ASSERT_TRUE(keychain_store("y", "two", error));
  std::string text = qmtest::read_file(cred_path(home));
  std::string crlf;
  // Each line feed becomes two CRLF pairs, which adds an empty line after every entry. Two entries
  // "x..\ny..\n" turn into "x..\r\n\r\ny..\r\n\r\n", and cutting the last four characters leaves y
  // without any line end.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n\r\n") : std::string(1, c);
  crlf.resize(crlf.size() - 4);  // last line without a line end
  qmtest::write_file(cred_path(home), crlf);
  EXPECT_EQ(keychain_load("y", secret).status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "two");
  ASSERT_TRUE(keychain_store("z", "three", error));
  std::string rewritten = qmtest::read_file(cred_path(home));
  EXPECT_EQ(rewritten.find('\r'), std::string::npos);
  // Three accounts give exactly three line feeds, so the empty lines are gone and y, which had
  // lost its line end, has one again.
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 3);
}

TEST(Keychain, MalformedFileFailsEveryOperationAndIsLeftAlone) {
  // In order: no tab, an empty account, an empty value, a second tab, and the account a listed
  // twice.
  const std::string cases[] = {"noTab\n", "\tvalue\n", "acct\t\n", "a\tb\tc\n",
                               "a\tQUJD\nb\tQUJD\na\tQUJD\n"};
  for (const auto& content : cases) {
    qmtest::TempHome home;
    qmtest::write_file(cred_path(home), content);
    std::string secret, error;
    // In the last case b is itself a well-formed, unique entry, yet it fails too: one bad line
    // rejects the whole file, not only the account it belongs to.
    CredentialLoadResult r = keychain_load("b", secret);
    EXPECT_EQ(r.status, CredentialLoadStatus::Failed) << content;
    EXPECT_EQ(r.code, 13u);
    EXPECT_EQ(r.message, "credential file is malformed");
    EXPECT_FALSE(keychain_store("c", "s", error));
    EXPECT_EQ(error, "credential file is malformed (code 13)");
    EXPECT_FALSE(keychain_delete("a"));
    // Neither the refused store nor the refused delete may write, because a rewrite from a partly
    // understood file would lose what could not be parsed.
    EXPECT_EQ(qmtest::read_file(cred_path(home)), content);
  }
}

TEST(Keychain, TamperedTruncatedOrForeignBlobsFailCleanly) {
  qmtest::TempHome home;
  std::string error, secret;
  ASSERT_TRUE(keychain_store("good", "top secret", error));
  std::map<std::string, std::string> entries;
  // The map holds the stored base64 text by account, still sealed. Decoding a value gives the raw
  // blob, which the test can alter and write back.
  ASSERT_EQ(keychain_read_file(entries).status, CredentialLoadStatus::Ok);
  std::string blob;
  ASSERT_TRUE(base64_decode(entries["good"], blob));

  std::string flipped = blob;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string truncated = blob.substr(0, blob.size() - 1);
  entries["flipped"] = base64_encode(flipped);
  entries["truncated"] = base64_encode(truncated);
  entries["tiny"] = base64_encode("\x01xyz");
  // keychain_write_file does not check that values are base64, so this entry reaches the file and
  // is refused only when its own account is loaded.
  entries["notbase64"] = "@@@@";
  ASSERT_TRUE(keychain_write_file(entries, error)) << error;

  for (const char* account : {"flipped", "truncated", "tiny"}) {
    secret = "x";
    CredentialLoadResult r = keychain_load(account, secret);
    EXPECT_EQ(r.status, CredentialLoadStatus::Failed) << account;
    EXPECT_EQ(r.message, "AES-GCM credential decryption failed");
    EXPECT_EQ(secret, "");
  }
  // This fails at the base64 step, before any decryption, hence a different message and code 13.
  // The file as a whole still parses.
  CredentialLoadResult bad = keychain_load("notbase64", secret);
  EXPECT_EQ(bad.status, CredentialLoadStatus::Failed);
  EXPECT_EQ(bad.code, 13u);
  EXPECT_EQ(bad.message, "credential entry is malformed");

  // Other accounts still work, and the bad value is written back unchanged.
  ASSERT_TRUE(keychain_store("other", "v", error));
  EXPECT_NE(qmtest::read_file(cred_path(home)).find("notbase64\t@@@@\n"), std::string::npos);
  EXPECT_EQ(keychain_load("good", secret).status, CredentialLoadStatus::Ok);

  // A different per-user key (another user's blobs) never decrypts.
  ASSERT_EQ(::unlink(korvel::platform::protect_key_path().c_str()), 0);
  // With the key file gone, this store creates a new key. The entry for good was sealed with the
  // old one and can no longer be opened, while fresh opens with the new key.
  ASSERT_TRUE(keychain_store("fresh", "new key", error));
  EXPECT_EQ(keychain_load("good", secret).status, CredentialLoadStatus::Failed);
  EXPECT_EQ(keychain_load("fresh", secret).status, CredentialLoadStatus::Ok);
}

// Each entry is bound to its account: entries swapped or copied between
// accounts in the file open for neither. Entries of older stores, sealed
// without the binding, still open.
TEST(Keychain, EntriesAreBoundToTheirAccount) {
  qmtest::TempHome home;
  std::string error, secret;
  ASSERT_TRUE(keychain_store("root@h:22", "root-pw", error)) << error;
  ASSERT_TRUE(keychain_store("guest@h:22", "guest-pw", error)) << error;
  std::map<std::string, std::string> entries;
  ASSERT_EQ(keychain_read_file(entries).status, CredentialLoadStatus::Ok);
  // After the swap each account holds the other's blob, intact and sealed with the right key. Only
  // the binding to the account can make the load fail.
  std::swap(entries["root@h:22"], entries["guest@h:22"]);
  // Taken after the swap, so the copy is the blob first sealed for root@h:22.
  entries["copy@h:22"] = entries["guest@h:22"];
  std::string older;
  int code = 0;
  // protect_data is given no account, so it makes an unbound blob like those in older stores.
  ASSERT_TRUE(korvel::platform::protect_data("older-pw", older, code)) << code;
  entries["h:22"] = base64_encode(older);
  ASSERT_TRUE(keychain_write_file(entries, error)) << error;
  for (const char* account : {"root@h:22", "guest@h:22", "copy@h:22"}) {
    secret = "x";
    const CredentialLoadResult r = keychain_load(account, secret);
    EXPECT_EQ(r.status, CredentialLoadStatus::Failed) << account;
    EXPECT_EQ(r.message, "AES-GCM credential decryption failed");
    EXPECT_EQ(secret, "");
  }
  ASSERT_EQ(keychain_load("h:22", secret).status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "older-pw");
}

TEST(Keychain, WorksAcrossProcesses) {
  qmtest::TempHome home;
  std::string error, secret;
  ASSERT_TRUE(keychain_store("parent", "p-secret", error));
  // A second process reads, adds and removes through the same file.
  int rc = in_child([] {
    std::string s, e;
    // Each step returns its own number, so the status seen by the parent names the step that
    // failed.
    if (keychain_load("parent", s).status != CredentialLoadStatus::Ok || s != "p-secret") return 1;
    if (!keychain_store("child", "c-secret", e)) return 2;
    if (!keychain_delete("parent")) return 3;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(keychain_load("child", secret).status, CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "c-secret");
  EXPECT_EQ(keychain_load("parent", secret).status, CredentialLoadStatus::NotFound);

  // Concurrent writers in separate processes lose nothing.
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 10; ++i) {
        std::string e;
        // A store has to keep the entries already in the file, so two writers starting from the
        // same content would drop one another's entry unless they take turns. The child reports
        // through its exit status, as a failed assertion there would not reach the parent.
        if (!keychain_store("k" + std::to_string(k) + "-" + std::to_string(i), "v", e)) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, std::string> entries;
  ASSERT_EQ(keychain_read_file(entries).status, CredentialLoadStatus::Ok);
  // Four children with ten accounts each make 40, plus child from the step above; parent was
  // deleted.
  EXPECT_EQ(entries.size(), 41u);
}

TEST(Keychain, FirstUseInSeveralProcessesAgreesOnOneKeyAndLosesNothing) {
  qmtest::TempHome home;
  // Neither the key nor the credential file's folder exists yet.
  ::setenv("KORVEL_CRED_FILE", home.file("first/use/creds.dat").c_str(), 1);
  std::vector<pid_t> kids;
  // All four may find no key at the same moment. If each kept a key of its own, entries sealed
  // with the losing keys could never be opened again.
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string e;
      ::_exit(keychain_store("acct" + std::to_string(k), "secret" + std::to_string(k), e) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int k = 0; k < 4; ++k) {
    std::string secret;
    // The parent has stored nothing here, so it must open all four entries with the key the
    // children agreed on.
    EXPECT_EQ(keychain_load("acct" + std::to_string(k), secret).status, CredentialLoadStatus::Ok)
        << k;
    EXPECT_EQ(secret, "secret" + std::to_string(k));
  }
}

TEST(Keychain, CredFileVariableAndBareName) {
  qmtest::TempHome home;
  ::setenv("KORVEL_CRED_FILE", home.file("elsewhere/sub/c.dat").c_str(), 1);
  EXPECT_EQ(resolve_keychain_path(), home.file("elsewhere/sub/c.dat"));
  std::string error, secret;
  // The folders elsewhere/sub do not exist yet; the store creates them.
  ASSERT_TRUE(keychain_store("a", "b", error)) << error;
  EXPECT_EQ(qmtest::file_mode(home.file("elsewhere/sub/c.dat")), 0600);
  EXPECT_EQ(keychain_load("a", secret).status, CredentialLoadStatus::Ok);

  ::setenv("KORVEL_CRED_FILE", "bare-creds.dat", 1);
  // A bare file name has no folder part, and the store refuses it with an error instead of writing
  // to the current directory.
  EXPECT_FALSE(keychain_store("a", "b", error));
  EXPECT_EQ(error, "credential directory write failed (code 3)");
  ::unsetenv("KORVEL_CRED_FILE");
  EXPECT_EQ(resolve_keychain_path(), home.file(".config/quillmere/creds.dat"));
}

TEST(Keychain, PlantedTemporaryLinkIsNotFollowed) {
  qmtest::TempHome home;
  std::string error;
  ASSERT_TRUE(keychain_store("a", "1", error));
  qmtest::write_file(home.file("victim"), "keep");
  // The link sits at the temporary name beside the store. Writing through it would overwrite the
  // victim with credential data, so the store must succeed without opening the link's target.
  ASSERT_EQ(::symlink(home.file("victim").c_str(), (cred_path(home) + ".tmp").c_str()), 0);
  ASSERT_TRUE(keychain_store("b", "2", error)) << error;
  EXPECT_EQ(qmtest::read_file(home.file("victim")), "keep");
  EXPECT_EQ(qmtest::file_mode(cred_path(home)), 0600);
}

// A configuration folder left open to others (0755, say, from another tool) is
// narrowed to 0700 once a secret is written into it: both the credential file
// and the protection key live there.
TEST(Keychain, OwnWideConfigFolderIsNarrowedWhenASecretIsWritten) {
  qmtest::TempHome home;
  const std::string dir = home.file(".config/quillmere");
  ASSERT_EQ(::mkdir(home.file(".config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod sets the exact starting mode the test depends
  // on.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(keychain_store("h:22", "pw", error)) << error;
  EXPECT_EQ(qmtest::file_mode(dir), 0700);
  EXPECT_EQ(qmtest::file_mode(cred_path(home)), 0600);

  // Widened again later: the next write narrows it again.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  ASSERT_TRUE(keychain_store("h:23", "pw", error)) << error;
  EXPECT_EQ(qmtest::file_mode(dir), 0700);

  // The key's folder on its own (the credential file elsewhere).
  ASSERT_TRUE(korvel::platform::path_exists(korvel::platform::protect_key_path()));
  // Removing the key forces the next store to create it again. With the credential file elsewhere,
  // that key write is what has to narrow this folder.
  ASSERT_EQ(::unlink(korvel::platform::protect_key_path().c_str()), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ::setenv("KORVEL_CRED_FILE", home.file("elsewhere/creds.dat").c_str(), 1);
  ASSERT_TRUE(keychain_store("h:24", "pw", error)) << error;
  EXPECT_EQ(qmtest::file_mode(dir), 0700);
  EXPECT_EQ(qmtest::file_mode(korvel::platform::protect_key_path()), 0600);
}

// A FIFO at the credential file's path fails at once instead of hanging the caller.
TEST(Keychain, FifoAtThePathFailsWithoutBlocking) {
  qmtest::TempHome home;
  ::alarm(60);
  ASSERT_EQ(::mkdir(home.file(".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.file(".config/quillmere").c_str(), 0700), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. If that happened here, the
  // alarm set above would end the test program instead of letting it hang.
  ASSERT_EQ(::mkfifo(cred_path(home).c_str(), 0600), 0);
  std::string secret = "x";
  CredentialLoadResult r = keychain_load("h:22", secret);
  EXPECT_EQ(r.status, CredentialLoadStatus::Failed);
  EXPECT_EQ(r.message, "credential file is not a regular file");
  EXPECT_EQ(secret, "");
  std::string error;
  // Storing is tried under the same alarm, since it must not block on the FIFO either.
  EXPECT_FALSE(keychain_store("h:22", "pw", error));
  ::alarm(0);
}

TEST(Keychain, FallbackLoaderAndBase64) {
  std::string secret = "x";
  CredentialLoadResult r = load_fallback_credential("anything", secret);
  EXPECT_EQ(r.status, CredentialLoadStatus::NotFound);
  EXPECT_EQ(secret, "");
  EXPECT_EQ(crypt_base64_encode({}), "");
  // Four bytes split into a full group of three, "Zm9v", and one left over, which becomes "Yg=="
  // with two padding characters.
  EXPECT_EQ(crypt_base64_encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  std::string out;
  // In order: a length that is not a multiple of four, a line break inside, padding in the middle,
  // data after padding, and empty text. Encoding nothing gives an empty string, but decoding one
  // is an error.
  for (const char* bad : {"Zm9vYg=", "Zm9v\nYg==", "Zm=vYg==", "Zm9vYg=a", ""})
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
  ASSERT_TRUE(base64_decode("Zm9vYg==", out));
  EXPECT_EQ(out, "foob");
}

TEST(KeychainReveal, NullWindowFailsWithoutAsking) {
  qmtest::TempHome home;
  bool asked = false;
  std::string secret, error;
  // The callback stands in for the password question and only records that it was called. The
  // reveal must fail on the missing window before reaching it, with an error that names the window
  // although this home holds no credential.
  auto r = keychain_load_for_reveal("t", "s", "why", secret, error, {}, nullptr,
                                    [&](const korvel::platform::PasswordQuestion&, std::string&) {
                                      asked = true;
                                      return false;
                                    });
  EXPECT_EQ(r, PasswordRevealResult::Failed);
  EXPECT_EQ(error, "Biometric verification requires the app's active window");
  EXPECT_FALSE(asked);
}
