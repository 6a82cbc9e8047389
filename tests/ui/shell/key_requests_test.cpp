// The keychain requests in a temporary home with the real ssh-keygen: imports,
// saves, generation, deletes, certificate picks, the host editor's import and
// the key list at start. The file picker is a fake that returns a chosen path.

#include "ui/shell/requests/key_requests.h"

#include "app/core/ui_language.h"
#include "native/identities.h"
#include "native/ssh_keys.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::native::IdentityKind;
using korvel::platform::ProcessOptions;
using korvel::platform::run_process;

// Runs one command and returns its stdout and stderr as a single string. The exit code goes out
// only through the optional pointer, so a call without it ignores failure; the signing calls below
// do that, and a missing certificate shows up in later steps instead.
std::string tool(const std::vector<std::string>& argv, int* code = nullptr) {
  ProcessOptions o;
  o.output = ProcessOptions::Output::CaptureBoth;
  const auto r = run_process(argv, o);
  if (code) *code = r.exit_code;
  return r.output;
}

// A key made directly by the tool; returns its public key line.
std::string make_key(const std::string& path, const std::string& passphrase) {
  int code = -1;
  // An empty passphrase leaves the key unencrypted. ssh-keygen writes the private key to path and
  // the public key to path.pub, and it asks before replacing an existing file, so callers pass a
  // path that is not yet in use.
  tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "t", "-f", path}, &code);
  EXPECT_EQ(code, 0);
  // The line break at the end is dropped because key rows hold the public key without one. Tests
  // that compare a row with a whole file add "\n" back.
  std::string pub = qmtest::read_file(path + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

// Asks ssh-keygen for the fingerprint, which needs no passphrase and fails when the file cannot be
// parsed as a key. It serves for certificates as well as private keys.
bool tool_loads(const std::string& path) {
  int code = -1;
  tool({"ssh-keygen", "-l", "-f", path}, &code);
  return code == 0;
}

// Drives the request handlers as the UI would: a test sets a pending field on the model, calls the
// handler, then checks the status text, the rows in memory and the files on disk. SetUp fixes the
// language to English because the status texts are compared word for word.
class KeyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    // The lambda holds this and reads picked when the picker is called, so a test can change the
    // answer between requests. Each call also records its title and start folder.
    korvel::platform::set_file_picker([this](const std::string& title, const std::string& dir) {
      titles.push_back(title);
      dirs.push_back(dir);
      return picked;
    });
    ::mkdir(home.file(".ssh").c_str(), 0700);
    ::mkdir(home.file("src").c_str(), 0700);
  }
  // The installed picker points into this fixture object, so it has to be removed before the
  // object is destroyed.
  void TearDown() override { korvel::platform::set_file_picker({}); }

  // Runs one pick from start to end and returns the status line. If the handler writes no status,
  // the text of the previous request comes back.
  std::string pick_and_run(const std::string& path) {
    picked = path;
    model.pending_pick_key_file = true;
    handle_key_requests(model);
    return model.state.status_text;
  }
  std::string identities() {
    return qmtest::read_file(home.file(".config/quillmere/identities.tsv"));
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the model is made and outlasts it.
  qmtest::TempHome home;
  UiShellModel model{UiShellState{}};
  std::string picked;
  // One entry per picker call, in order: front() is the first pick of the test and back() the
  // latest.
  std::vector<std::string> titles, dirs;
};

TEST_F(KeyRequests, ImportsAddTheRightRowOrSayWhyNot) {
  const std::string plain = home.file("src/plain");
  // The .pub file is removed next, so the import has to get the public key from the private key
  // itself. The line returned here is what the row must then show.
  const std::string plain_pub = make_key(plain, "");
  ::unlink((plain + ".pub").c_str());
  const std::string locked = home.file("src/locked");
  // With a passphrase and no .pub file beside it, the public key cannot be read without asking.
  // The import still succeeds, but with an encrypted label and an empty public key.
  make_key(locked, "secret");
  ::unlink((locked + ".pub").c_str());
  const std::string locked_pub_beside = home.file("src/locked2");
  // Encrypted as well, but its .pub file stays, so the row can take the public key from there and
  // is labelled like an unlocked one.
  const std::string locked2_pub = make_key(locked_pub_beside, "secret");
  const std::string pub_only = home.file("src/only");
  make_key(pub_only, "");
  // A certificate signed by a CA of our own.
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  tool({"ssh-keygen", "-q", "-s", ca, "-I", "id", "-n", "root", pub_only + ".pub"});
  qmtest::write_file(home.file("src/junk"), "not a key at all\n");
  const std::string open = home.file("src/open");
  // A valid key that is made readable by group and others below. ssh-keygen refuses such private
  // keys, so the expected status names the permissions and not the format.
  make_key(open, "");
  ::unlink((open + ".pub").c_str());
  ::chmod(open.c_str(), 0644);

  struct Case {
    // An empty type marks a file that must be refused.
    std::string path, status, type, pub;
  } cases[] = {
      {plain, "Imported key: plain", "Imported", plain_pub},
      {locked, "Imported key: locked", "已加密 / Encrypted", ""},
      {locked_pub_beside, "Imported key: locked2", "Imported", locked2_pub},
      {pub_only + ".pub", "Import failed: not a private key file", "", ""},
      {pub_only + "-cert.pub", "Import failed: not a private key file", "", ""},
      {home.file("src/junk"), "Import failed: not a private key file", "", ""},
      {open, "Import failed: bad permissions", "", ""},
  };
  for (const Case& c : cases) {
    // Rows pile up over the cases, so the count is taken anew each time: the three imports raise
    // it from 0 to 3, and the four refusals leave it at 3.
    const std::size_t before = model.state.keys.size();
    const std::string tsv = identities();
    EXPECT_EQ(pick_and_run(c.path), c.status) << c.path;
    // A refused import must change neither the rows in memory nor the stored list.
    if (c.type.empty()) {
      EXPECT_EQ(model.state.keys.size(), before) << c.path;
      EXPECT_EQ(identities(), tsv) << c.path;
      continue;
    }
    // ASSERT stops the test here, because back() below is only valid, and only the new row, if a
    // row was added.
    ASSERT_EQ(model.state.keys.size(), before + 1) << c.path;
    const auto& row = model.state.keys.back();
    EXPECT_EQ(row.type_label, c.type);
    EXPECT_EQ(row.public_key, c.pub);
    // The row points at the picked file where it lies; the import does not move it to another
    // path.
    EXPECT_EQ(row.private_key_path, c.path);
    // An install command exists exactly when the public key is known, so the locked key without a
    // .pub file has none.
    EXPECT_EQ(row.install_command.empty(), c.pub.empty());
    EXPECT_NE(identities().find(c.path), std::string::npos);
  }
  EXPECT_EQ(titles.front(), "选择要导入的 SSH 私钥文件");
  EXPECT_EQ(dirs.front(), home.path() + "/.ssh");

  // A cancelled picker says nothing.
  model.set_status("");
  // The status was cleared just before, since "Import failed: bad permissions" from the last case
  // would otherwise still be there and be returned.
  EXPECT_EQ(pick_and_run(""), "");
}

TEST_F(KeyRequests, HostEditorImportFillsTheKeyFieldOrTellsWhy) {
  const std::string k = home.file("src/host_key");
  make_key(k, "");
  model.begin_new_host();
  picked = k;
  // The number names the target field as well as marking the request: 1 fills key_path, and the
  // request with 2 below is checked against jump_key_path.
  model.pending_import_key_for_host = 1;
  handle_host_key_import(model);
  EXPECT_EQ(model.state.host_form.key_path, k);
  EXPECT_EQ(model.state.status_text, "Private key imported securely; save the host to keep it");
  EXPECT_TRUE(model.state.keys.empty());  // only the host gets it

  picked = k + ".pub";
  model.pending_import_key_for_host = 2;
  handle_host_key_import(model);
  EXPECT_EQ(model.state.host_form.jump_key_path, "");
  EXPECT_EQ(model.state.status_text, "Key import failed: not a private key file");
  // Zero means nothing is pending. The handler must use up the request even when the import fails,
  // or the same import would run again.
  EXPECT_EQ(model.take_import_key_for_host(), 0);
}

// The sheet's saves run in table order against one model. The order matters: the name clash at the
// end needs the "mine" file written by the first case. That last case is refused while carrying a
// private key, so the final check that the key was wiped covers a failed save too.
TEST_F(KeyRequests, SavesOfTheSheet) {
  const std::string src = home.file("src/k");
  const std::string src_pub = make_key(src, "");
  const std::string private_text = qmtest::read_file(src);
  std::string crlf;
  // Turns each "\n" into "\r\n", as in text pasted from Windows: "a\nb\n" becomes "a\r\nb\r\n".
  for (char c : private_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  // ssh-keygen puts the certificate beside the public key and swaps the ending, so src/k.pub gives
  // src/k-cert.pub.
  tool({"ssh-keygen", "-q", "-s", ca, "-I", "id", "-n", "root", src + ".pub"});
  const std::string cert = qmtest::read_file(src + "-cert.pub");
  const std::string keys = home.path() + "/.config/quillmere/keys/";

  struct Case {
    const char* what;
    // The table fills this by position: label, private key, public key, certificate, then a flag
    // that is true for a certificate save.
    KeySaveRequest request;
    // An empty name marks a save that must be refused. Where the label is blank but the save
    // succeeds, the name is the default, "Pasted key" or "Certificate".
    std::string status, name, type;
    IdentityKind kind;
    std::string path;
  } cases[] = {
      {"private key",
       {"mine", private_text, "", "", false},
       "Key saved",
       "mine",
       "Imported",
       IdentityKind::Key,
       keys + "mine"},
      {"CRLF private key",
       {"crlf", crlf, "", "", false},
       "Key saved",
       "crlf",
       "Imported",
       IdentityKind::Key,
       keys + "crlf"},
      {"public key only",
       {"", "", src_pub + "\r\n  ", "", false},
       "Key saved",
       "Pasted key",
       "Imported",
       IdentityKind::Key,
       ""},
      {"key and certificate",
       {"both", private_text, "", cert, false},
       "Key saved",
       "both",
       "Imported · Cert",
       IdentityKind::Key,
       keys + "both"},
      {"certificate",
       {"", "", "", cert, true},
       "Certificate saved",
       "Certificate",
       "Certificate",
       IdentityKind::Certificate,
       ""},
      {"private key as certificate",
       {"bad", "", "", private_text, true},
       "Save failed: the certificate field holds a private key",
       "",
       "",
       IdentityKind::Key,
       ""},
      {"private key as public key",
       {"bad2", "", private_text, "", false},
       "Save failed: the public key field holds a private key",
       "",
       "",
       IdentityKind::Key,
       ""},
      {"name clash",
       {"mine", private_text, "", "", false},
       "Save failed: could not write the private key file: a key file with this name already "
       "exists",
       "",
       "",
       IdentityKind::Key,
       ""},
  };
  for (Case& c : cases) {
    const std::size_t before = model.state.keys.size();
    model.pending_key_save = c.request;
    model.pending_save_key = true;
    handle_key_requests(model);
    EXPECT_EQ(model.state.status_text, c.status) << c.what;
    if (c.name.empty()) {
      EXPECT_EQ(model.state.keys.size(), before) << c.what;
      // A refused save must leave no file under its label; file_mode gives -1 for a file that does
      // not exist.
      if (c.request.label != "mine") {  // the clash keeps the first save's files
        EXPECT_EQ(qmtest::file_mode(keys + c.request.label), -1) << c.what;
      }
      continue;
    }
    ASSERT_EQ(model.state.keys.size(), before + 1) << c.what;
    const auto& row = model.state.keys.back();
    EXPECT_EQ(row.name, c.name) << c.what;
    EXPECT_EQ(row.type_label, c.type) << c.what;
    EXPECT_EQ(row.kind, c.kind) << c.what;
    // The path is empty in the table for the public key alone and for the certificate, as neither
    // writes a private key file.
    if (!c.path.empty()) {
      EXPECT_EQ(row.private_key_path, c.path) << c.what;
      EXPECT_EQ(qmtest::file_mode(c.path), 0600) << c.what;
      EXPECT_TRUE(tool_loads(c.path)) << c.what;
      // The CRLF case must end up on disk with plain line breaks, not just load in the tool.
      EXPECT_EQ(qmtest::read_file(c.path).find('\r'), std::string::npos) << c.what;
      // The private key cases leave the public key field blank, so this value was worked out from
      // the private key.
      EXPECT_EQ(row.public_key, src_pub) << c.what;
      EXPECT_FALSE(row.install_command.empty()) << c.what;
    }
    if (c.kind == IdentityKind::Certificate) {
      // "-cert.pub" has 9 characters. A path shorter than that would make the subtraction wrap and
      // substr throw, which also fails the test.
      EXPECT_EQ(row.private_key_path.substr(row.private_key_path.size() - 9), "-cert.pub");
      // The row holds the certificate text without its last line break. It has no install command,
      // unlike a key row.
      EXPECT_EQ(row.public_key + "\n", cert);
      EXPECT_TRUE(row.install_command.empty());
      EXPECT_TRUE(tool_loads(row.private_key_path));
    }
    EXPECT_NE(identities().find(row.name), std::string::npos) << c.what;
  }
  // The request's private key does not outlive the save.
  EXPECT_EQ(model.pending_key_save.private_key, "");
}

// A full disk, played by a file size limit: the certificate cannot be written,
// so the key and public key this save wrote go again and the save fails.
TEST_F(KeyRequests, AFailedWriteRemovesWhatTheSaveWrote) {
  const std::string src = home.file("src/k");
  const std::string src_pub = make_key(src, "");
  const std::string private_text = qmtest::read_file(src);
  const std::string keys = home.path() + "/.config/quillmere/keys/";
  // The prefix of 33 characters and 4000 letters make 4033 bytes, well over the 2048 set below,
  // while the short Ed25519 key files fit under it.
  const std::string big_cert = "ssh-ed25519-cert-v01@openssh.com " + std::string(4000, 'A');

  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error that the save can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 2048;
  ::setrlimit(RLIMIT_FSIZE, &small);
  model.pending_key_save = {"full", private_text, src_pub, big_cert, false};
  model.pending_save_key = true;
  handle_key_requests(model);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the checks, because both hold for the whole process and
  // would affect later tests.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(model.state.status_text, "Save failed: could not write the certificate file");
  EXPECT_TRUE(model.state.keys.empty());
  EXPECT_EQ(qmtest::file_mode(keys + "full"), -1);
  EXPECT_EQ(qmtest::file_mode(keys + "full.pub"), -1);
  EXPECT_EQ(qmtest::file_mode(keys + "full-cert.pub"), -1);
}

TEST_F(KeyRequests, GenerateRegenerateDeleteAndFido2) {
  model.pending_generate_ed25519_key = true;
  handle_key_requests(model);
  EXPECT_EQ(model.state.status_text, "Ed25519 key generated in ~/.ssh");
  ASSERT_EQ(model.state.keys.size(), 1u);
  // A copy, not a reference: later requests add and remove rows, which can move or destroy the
  // element, and the path is still needed after the row is gone.
  const auto ed = model.state.keys[0];
  EXPECT_EQ(ed.type_label, "Ed25519");
  EXPECT_TRUE(tool_loads(ed.private_key_path));
  EXPECT_NE(identities().find(ed.private_key_path), std::string::npos);

  // The built-in key twice: one row, holding the newer key; never in the file.
  model.pending_generate_biometric_key = true;
  handle_key_requests(model);
  EXPECT_EQ(model.state.status_text, "ECDSA key created in ~/.ssh");
  const std::string first = model.state.keys.back().public_key;
  model.pending_generate_biometric_key = true;
  handle_key_requests(model);
  // The Ed25519 row plus one built-in row. A second built-in row would make this 3.
  ASSERT_EQ(model.state.keys.size(), 2u);
  const auto builtin = model.state.keys[1];
  EXPECT_EQ(builtin.name, "SSH key");
  EXPECT_EQ(builtin.kind, IdentityKind::BuiltIn);
  EXPECT_NE(builtin.public_key, first);
  EXPECT_EQ(builtin.public_key + "\n",
            qmtest::read_file(korvel::native::resolve_builtin_key_path() + ".pub"));
  EXPECT_EQ(identities().find("quillmere_ecdsa"), std::string::npos);

  // FIDO2 with no authenticator fails at once and changes nothing.
  model.pending_generate_fido2_key = true;
  handle_key_requests(model);
  // rfind with position 0 tests for a prefix. The rest of the message carries the reason, which is
  // checked separately below.
  EXPECT_EQ(model.state.status_text.rfind("FIDO2 failed: ", 0), 0u) << model.state.status_text;
  EXPECT_NE(model.state.status_text.find("device not found"), std::string::npos);
  EXPECT_EQ(model.state.keys.size(), 2u);

  // Deleting the built-in row removes its files; the Ed25519 row keeps them.
  model.pending_delete_key = 1;
  handle_key_requests(model);
  EXPECT_EQ(model.state.status_text, "Key deleted");
  EXPECT_EQ(qmtest::file_mode(builtin.private_key_path), -1);
  EXPECT_EQ(qmtest::file_mode(builtin.private_key_path + ".pub"), -1);
  model.pending_delete_key = 0;
  handle_key_requests(model);
  EXPECT_TRUE(model.state.keys.empty());
  // Only the row and its list entry go for this kind; the private key in ~/.ssh stays with its
  // mode unchanged.
  EXPECT_EQ(qmtest::file_mode(ed.private_key_path), 0600);
  EXPECT_EQ(identities(), "");
  model.pending_delete_key = 7;  // outside the list: nothing goes
  handle_key_requests(model);
  EXPECT_TRUE(model.state.keys.empty());
}

TEST_F(KeyRequests, CertificatePicksAppendTextOnly) {
  const std::string k = home.file("src/k");
  make_key(k, "");
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  // Both signings write to src/k-cert.pub, so the result is renamed each time; otherwise the
  // second certificate would replace the first.
  for (const char* id : {"one", "two"}) {
    tool({"ssh-keygen", "-q", "-s", ca, "-I", id, "-n", "root", k + ".pub"});
    ::rename((k + "-cert.pub").c_str(), home.file(std::string("src/") + id + "-cert.pub").c_str());
  }
  model.state.open_key_sheet();
  // With the sheet open in certificate mode, the same pick request that imports a key elsewhere
  // adds the file's text to the certificate field.
  model.state.key_sheet_certificate = true;
  pick_and_run(home.file("src/one-cert.pub"));
  pick_and_run(home.file("src/two-cert.pub"));
  EXPECT_EQ(titles.back(), "Pick a certificate");
  EXPECT_EQ(dirs.back(), home.path() + "/.ssh");
  std::string one = qmtest::read_file(home.file("src/one-cert.pub"));
  std::string two = qmtest::read_file(home.file("src/two-cert.pub"));
  one.pop_back();
  two.pop_back();
  // Two files "A\n" and "B\n" give "A\nB": one line break between them and none at the end.
  EXPECT_EQ(model.state.key_certificate, one + "\n" + two);

  // The length is passed because a string built from the literal alone would stop at the zero byte
  // and hold just "abc", which is ordinary text.
  qmtest::write_file(home.file("src/binary"), std::string("abc\0def", 7));
  // 65,537 bytes, one more than 64 KiB. The content is plain letters, so size is the sole reason
  // to refuse it.
  qmtest::write_file(home.file("src/huge"), std::string(64 * 1024 + 1, 'a'));
  struct Case {
    std::string path, status;
  } refused[] = {
      {k, "Not a certificate: the file holds a private key"},
      {home.file("src/binary"), "Not a certificate: the file is not a short text file"},
      {home.file("src/huge"), "Not a certificate: the file is not a short text file"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(pick_and_run(c.path), c.status);
    // A refused pick must leave the certificates already gathered as they were.
    EXPECT_EQ(model.state.key_certificate, one + "\n" + two);
  }
}

// Several certificates saved as one row come back after a restart as they
// were shown, line breaks and all.
TEST_F(KeyRequests, ACertificateRowSurvivesARestart) {
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  std::string certs;
  for (const char* k : {"src/a", "src/b"}) {
    make_key(home.file(k), "");
    tool({"ssh-keygen", "-q", "-s", ca, "-I", "id", "-n", "root", home.file(k) + ".pub"});
    // Each file ends in a line break, so the joined text has one between the two certificates and
    // one at the end.
    certs += qmtest::read_file(home.file(k) + "-cert.pub");
  }
  model.pending_key_save = {"two", "", "", certs, true};
  model.pending_save_key = true;
  handle_key_requests(model);
  ASSERT_EQ(model.state.status_text, "Certificate saved");
  ASSERT_EQ(model.state.keys.size(), 1u);
  const auto& saved = model.state.keys[0];
  EXPECT_EQ(saved.public_key + "\n", certs);
  // Reading the list again plays the restart. It returns separate rows and leaves the model alone,
  // so the reference to the saved row stays valid.
  const auto rows = load_key_rows(false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, saved.name);
  EXPECT_EQ(rows[0].type_label, saved.type_label);
  EXPECT_EQ(rows[0].public_key, saved.public_key);
  EXPECT_EQ(rows[0].private_key_path, saved.private_key_path);
  EXPECT_EQ(rows[0].kind, IdentityKind::Certificate);
  // The list itself holds the text too, on one line.
  const std::string stored = identities();
  EXPECT_NE(stored.find("ssh-ed25519-cert-v01@openssh.com "), std::string::npos);
  // One row must take one line. The break between the two certificates would make this 2 if it
  // were written out as it is.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 1);
}

// The configuration folder cannot be written (its keys folder can): a saved
// key or a deleted row is not in the list the next start loads, and the
// status line says so in the UI language instead of "Key saved".
TEST_F(KeyRequests, AKeyListThatCannotBeWrittenIsReported) {
  // Root is needed to give the keys folder away and to change user. The requests cannot run as
  // root itself, since root may write despite the folder's mode.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string src = home.file("src/k");
  const std::string src_pub = make_key(src, "");
  const std::string private_text = qmtest::read_file(src);
  const std::string config = home.file(".config/quillmere");
  const std::string list = config + "/identities.tsv";
  // One stored row, with tabs between name, type label, public key, path and a last number.
  const std::string old = "old\tEd25519\tssh-ed25519 AAAA\t/p/old\t0\n";
  ::mkdir(home.file(".config").c_str(), 0755);
  ::mkdir(config.c_str(), 0755);
  ::mkdir((config + "/keys").c_str(), 0700);
  // The keys folder goes to the unprivileged user, while the configuration folder around it stays
  // root's with mode 0755. Key files can then be written but the list cannot.
  ASSERT_EQ(::chown((config + "/keys").c_str(), 65534, 65534), 0);
  // The other user must be able to pass through the temporary home to reach the folders inside.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  qmtest::write_file(list, old);
  model.state.keys = load_key_rows(false);
  ASSERT_EQ(model.state.keys.size(), 1u);

  const std::string en = "Key list not saved, this change is lost at restart: cannot write " +
                         list + ": Permission denied";
  const std::string zh =
      "密钥列表保存失败，重启后此更改将丢失：cannot write " + list + ": Permission denied";
  // The function returns a different number for each failed step, so a mismatch with 0 shows which
  // one went wrong.
  EXPECT_EQ(qmtest::as_unprivileged_user([&] {
              model.pending_key_save = {"mine", private_text, src_pub, "", false};
              model.pending_save_key = true;
              handle_key_requests(model);
              if (model.state.status_text != en) return 1;
              if (model.state.keys.size() != 2) return 2;  // the key itself was saved
              korvel::core::set_ui_language(korvel::core::UiLanguageChinese);
              // Index 0 is the old row. It leaves the list in memory although the file cannot be
              // updated, so just "mine" remains.
              model.pending_delete_key = 0;
              handle_key_requests(model);
              if (model.state.status_text != zh) return 3;
              if (model.state.keys.size() != 1) return 4;
              // The built-in key's row is never in the list: its delete holds.
              model.state.keys.insert(
                  model.state.keys.begin(),
                  {"SSH 密钥", "ECDSA · 256", "", "", korvel::native::resolve_builtin_key_path(),
                   IdentityKind::BuiltIn});
              // The built-in row was inserted at the front, so index 0 now means that row and the
              // count falls from 2 back to 1.
              model.pending_delete_key = 0;
              handle_key_requests(model);
              if (model.state.status_text != "已删除密钥") return 5;
              if (model.state.keys.size() != 1) return 6;
              return 0;
            }),
            0);
  // The failed writes must leave the earlier list whole, not cut short or emptied.
  EXPECT_EQ(qmtest::read_file(list), old);
  EXPECT_EQ(qmtest::read_file(config + "/keys/mine.pub"), src_pub + "\n");
}

TEST_F(KeyRequests, KeyListAtStartPutsTheBuiltinKeyFirst) {
  // With no list written yet, loading gives no rows and no failure.
  EXPECT_TRUE(load_key_rows(false).empty());
  korvel::native::write_identities_file(
      {{"saved", "Ed25519", "ssh-ed25519 AAAA s", "/keys/saved", IdentityKind::Key},
       {"cert", "Certificate", "", "/keys/c-cert.pub", IdentityKind::Certificate}});
  std::string pub, path, error;
  // On success the call fills pub and path; error is printed if it fails.
  ASSERT_TRUE(korvel::native::regenerate_builtin_key(pub, path, error)) << error;
  // Passing true adds the built-in key ahead of the two stored rows, which keep their order.
  const auto rows = load_key_rows(true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "SSH 密钥");
  EXPECT_EQ(rows[0].public_key, pub);
  EXPECT_EQ(rows[0].kind, IdentityKind::BuiltIn);
  EXPECT_FALSE(rows[0].install_command.empty());
  EXPECT_EQ(rows[1].name, "saved");
  // The stored rows have no field for an install command, so it is made at load from the public
  // key. The certificate row gets none.
  EXPECT_FALSE(rows[1].install_command.empty());
  EXPECT_TRUE(rows[2].install_command.empty());
}

}  // namespace
