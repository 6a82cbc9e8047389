#include "native/ssh_keys.h"

#include "native/system_tools.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace korvel::native;
using korvel::platform::ProcessOptions;
using korvel::platform::run_process;

namespace {

// `ssh-keygen -l -f path`: does the real tool accept the file as a key?
bool tool_lists(const std::string& path, std::string* out = nullptr) {
  ProcessOptions o;
  o.output = ProcessOptions::Output::CaptureBoth;
  auto r = run_process({"ssh-keygen", "-l", "-f", path}, o);
  if (out) *out = r.output;
  return r.exit_code == 0;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* p = std::getenv(name);
    had_ = p != nullptr;
    if (p) old_ = p;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A key made directly by the tool (for import and derivation cases).
std::string tool_key(const std::string& path, const std::string& passphrase) {
  auto r =
      run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "x", "-f", path});
  EXPECT_EQ(r.exit_code, 0);
  return qmtest::read_file(path + ".pub");
}

// Text that stands for a private key where the tool never reads it.
constexpr const char* kOtherPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nother\n-----END OPENSSH PRIVATE KEY-----\n";

// The type and the key of a public-key line, without its comment.
std::string key_words(const std::string& line) {
  const std::size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

}  // namespace

TEST(SshKeys, Ed25519KeysArePrivateLoadInTheToolAndNeverCollide) {
  qmtest::TempHome home;
  std::string name1, pub1, path1, name2, pub2, path2, error;
  const auto before = static_cast<long>(std::time(nullptr));
  ASSERT_TRUE(generate_ed25519_key(name1, pub1, path1, error)) << error;
  ASSERT_TRUE(generate_ed25519_key(name2, pub2, path2, error)) << error;
  EXPECT_EQ(name1.rfind("vantle-", 0), 0u);
  EXPECT_GE(std::atol(name1.c_str() + 7), before);
  EXPECT_EQ(path1, home.path() + "/.ssh/" + name1);
  EXPECT_NE(path1, path2);
  EXPECT_NE(pub1, pub2);
  EXPECT_EQ(pub1.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_NE(pub1.find(" Quillmere"), std::string::npos);
  EXPECT_EQ(pub1.find('\n'), std::string::npos);
  EXPECT_EQ(qmtest::file_mode(home.file(".ssh")), 0700);
  EXPECT_EQ(qmtest::file_mode(path1), 0600);
  std::string listing;
  EXPECT_TRUE(tool_lists(path1, &listing)) << listing;
  EXPECT_NE(listing.find("ED25519"), std::string::npos);
  EXPECT_EQ(derive_public_key(path1), pub1);

  // Same second, names taken: the next key gets a suffix instead of failing.
  const std::string taken = "vantle-" + std::to_string(static_cast<int>(std::time(nullptr)));
  qmtest::write_file(home.file(".ssh/" + taken + ".pub"), "someone else's");
  std::string name3, pub3, path3;
  ASSERT_TRUE(generate_ed25519_key(name3, pub3, path3, error)) << error;
  EXPECT_NE(name3, taken);
  EXPECT_EQ(qmtest::read_file(home.file(".ssh/" + taken + ".pub")), "someone else's");
  // No working folders are left behind.
  auto r = run_process({"sh", "-c", "ls -a \"$HOME/.ssh\" | grep -c keygen"},
                       {30000, ProcessOptions::Output::CaptureBoth});
  EXPECT_EQ(r.output, "0\n");
}

TEST(SshKeys, BuiltinKeyRegeneratesAndAFailedRunKeepsTheOldPair) {
  qmtest::TempHome home;
  std::string pub, path, error, read = "untouched";
  EXPECT_FALSE(read_builtin_public_key(read));
  EXPECT_EQ(read, "untouched");
  ASSERT_TRUE(regenerate_builtin_key(pub, path, error)) << error;
  EXPECT_EQ(path, home.path() + "/.ssh/quillmere_ecdsa");
  EXPECT_EQ(resolve_builtin_key_path(), path);
  EXPECT_EQ(pub.rfind("ecdsa-sha2-nistp256 ", 0), 0u);
  EXPECT_EQ(qmtest::file_mode(path), 0600);
  EXPECT_TRUE(tool_lists(path));
  ASSERT_TRUE(read_builtin_public_key(read));
  EXPECT_EQ(read, pub);

  std::string pub2;
  ASSERT_TRUE(regenerate_builtin_key(pub2, path, error)) << error;
  EXPECT_NE(pub2, pub);
  EXPECT_EQ(derive_public_key(path), pub2);

  const std::string old_private = qmtest::read_file(path);
  {
    ScopedEnv no_tool("PATH", home.file("empty-bin"));
    std::string pub3;
    EXPECT_FALSE(regenerate_builtin_key(pub3, path, error));
    EXPECT_EQ(error, "ssh-keygen not found (install the OpenSSH client)");
  }
  EXPECT_EQ(qmtest::read_file(path), old_private);
  ASSERT_TRUE(read_builtin_public_key(read));
  EXPECT_EQ(read, pub2);

  EXPECT_TRUE(delete_builtin_key());
  EXPECT_EQ(qmtest::file_mode(path), -1);
  EXPECT_EQ(qmtest::file_mode(path + ".pub"), -1);
  EXPECT_TRUE(delete_builtin_key());
}

TEST(SshKeys, OtherPlatformKeysAndFido2Failures) {
  qmtest::TempHome home;
  std::string pub, error, name, path;
  EXPECT_FALSE(generate_secure_enclave_key(pub, error));
  EXPECT_EQ(error, "Secure Enclave keys are macOS-only");
  // No security key is plugged in here: the tool fails and the hint follows its text.
  EXPECT_FALSE(generate_fido2_key(name, pub, path, error));
  // The tool's own reason comes first.
  EXPECT_EQ(error.rfind("Key enrollment failed: device not found", 0), 0u) << error;
  EXPECT_NE(error.find(" — FIDO2 需要已插入的安全密钥且系统 OpenSSH 支持 ecdsa-sk"),
            std::string::npos);
}

TEST(SshKeys, ImportUsesThePickerAndDerivesOrReadsThePublicKey) {
  qmtest::TempHome home;
  std::string picked;
  korvel::platform::set_file_picker([&](const std::string& title, const std::string& dir) {
    EXPECT_EQ(title, "选择要导入的 SSH 私钥文件");
    EXPECT_EQ(dir, home.path() + "/.ssh");
    return picked;
  });
  std::string name = "n", pub = "p", path = "k", error = "e";
  EXPECT_FALSE(import_private_key(name, pub, path, error));
  EXPECT_EQ(error, "");

  qmtest::write_file(home.file("keys/.keep"), "");
  const std::string plain = home.file("keys/plain");
  const std::string plain_pub = tool_key(plain, "");
  ::unlink((plain + ".pub").c_str());
  picked = plain;
  ASSERT_TRUE(import_private_key(name, pub, path, error));
  EXPECT_EQ(name, "plain");
  EXPECT_EQ(path, plain);
  EXPECT_EQ(pub + "\n", plain_pub);  // derived by the tool

  const std::string locked = home.file("keys/locked");
  tool_key(locked, "passphrase");
  ::unlink((locked + ".pub").c_str());
  picked = locked;
  ASSERT_TRUE(import_private_key(name, pub, path, error));
  EXPECT_EQ(pub, "");  // encrypted: no prompt, just nothing
  qmtest::write_file(locked + ".pub", "ssh-ed25519 AAAA beside\r\n");
  EXPECT_EQ(derive_public_key(locked), "ssh-ed25519 AAAA beside");

  // A file that is not there, or holds no private key, is no identity.
  picked = "relative-name";
  EXPECT_FALSE(import_private_key(name, pub, path, error));
  EXPECT_FALSE(error.empty());
  picked = locked + ".pub";
  EXPECT_FALSE(import_private_key(name, pub, path, error));
  EXPECT_EQ(error, "not a private key file");
  korvel::platform::set_file_picker({});
}

// A large file picked by mistake (here a sparse 64 MiB file that starts like a
// key) is refused from its size, without being read into memory on the UI thread
// or handed to the key tool.
TEST(SshKeys, ImportRefusesAFileFarLargerThanAnyKey) {
  qmtest::TempHome home;
  const std::string big = home.file("keys/disk.img");
  qmtest::write_file(big, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
  std::string name = "n", pub = "p", path = "k", error;
  EXPECT_FALSE(import_private_key_file(big, name, pub, path, error));
  EXPECT_EQ(error, "the file is too large to be a private key file");
  EXPECT_EQ(path, "k");
}

// The public-key file beside a key is anybody's name to put a huge file at: it
// is refused from its size like the key, with a message naming it, instead of
// being read whole on the UI thread.
TEST(SshKeys, ImportRefusesAPublicKeyFileBesideTheKeyFarLargerThanAnyKey) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("keys/.keep"), "");
  const std::string key = home.file("keys/plain");
  const std::string wanted = tool_key(key, "");
  qmtest::write_file(key + ".pub", "ssh-ed25519 AAAA beside\n");
  ASSERT_EQ(::truncate((key + ".pub").c_str(), 64 << 20), 0);
  std::string name = "n", pub = "p", path = "k", error;
  EXPECT_FALSE(import_private_key_file(key, name, pub, path, error));
  EXPECT_EQ(error, "the .pub file beside the key is too large to be a public key file");
  EXPECT_EQ(path, "k");
  // Without an error channel the public key comes from the key itself.
  EXPECT_EQ(key_words(derive_public_key(key)), key_words(wanted));
}

// A private key file with CR LF line ends (edited on Windows, sent by mail) is
// refused by the key tool although a connection reads it: the import still
// finds its public key, or keeps it as encrypted, and leaves the file as it was.
TEST(SshKeys, ImportOfAKeyFileWithCrLfLineEnds) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("keys/.keep"), "");
  const struct {
    const char* name;
    const char* type;  // tool key type, "-b" bits
    const char* bits;
    const char* passphrase;
    bool encrypted;
  } cases[] = {
      {"crlf-ed25519", "ed25519", "", "", false},
      {"crlf-ecdsa", "ecdsa", "256", "", false},
      {"crlf-rsa-pem", "rsa", "2048", "", false},  // PEM: the tool reads it as it is
      {"crlf-locked", "ed25519", "", "pass phrase", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = home.file(std::string("keys/") + c.name);
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", c.type};
    if (*c.bits) argv.insert(argv.end(), {"-b", c.bits});
    if (std::string(c.type) == "rsa") argv.insert(argv.end(), {"-m", "PEM"});
    argv.insert(argv.end(), {"-N", c.passphrase, "-C", "x", "-f", key});
    ASSERT_EQ(run_process(argv).exit_code, 0);
    const std::string wanted_pub = qmtest::read_file(key + ".pub");
    ::unlink((key + ".pub").c_str());
    std::string crlf;
    for (char ch : qmtest::read_file(key)) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    ::unlink(key.c_str());
    qmtest::write_file(key, crlf);
    ::chmod(key.c_str(), 0600);

    std::string name, pub, path, error;
    ASSERT_TRUE(import_private_key_file(key, name, pub, path, error)) << error;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(path, key);
    if (c.encrypted) EXPECT_EQ(pub, "");
    else EXPECT_EQ(key_words(pub), key_words(wanted_pub));  // a PEM file keeps no comment
    EXPECT_EQ(qmtest::read_file(key), crlf);  // the chosen file is not rewritten
    EXPECT_FALSE(korvel::platform::path_exists(key + ".pub"));
  }
  // The LF copies are gone from the private working folder.
  ProcessOptions capture;
  capture.output = ProcessOptions::Output::CaptureBoth;
  auto r = run_process({"ls", "-A", korvel::platform::run_temp_dir()}, capture);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("import-"), std::string::npos) << r.output;
}

TEST(SshKeys, PastedKeysCertificatesAndNames) {
  qmtest::TempHome home;
  const std::string keys = home.path() + "/.config/quillmere/keys";
  std::string path, pub, error;
  EXPECT_FALSE(save_pasted_key("x", "", "", "", path, pub, error));
  EXPECT_EQ(error, "nothing to save");

  // A real private key without a final line feed; its public key is derived from it.
  qmtest::write_file(home.file("src/.keep"), "");
  const std::string source = home.file("src/k");
  const std::string source_pub = tool_key(source, "");
  std::string private_text = qmtest::read_file(source);
  private_text.pop_back();
  ASSERT_TRUE(save_pasted_key("my key/2", private_text, "", "", path, pub, error)) << error;
  EXPECT_EQ(path, keys + "/my_key_2");
  EXPECT_EQ(qmtest::read_file(path), private_text + "\n");
  EXPECT_EQ(qmtest::file_mode(path), 0600);
  EXPECT_EQ(qmtest::file_mode(keys), 0700);
  EXPECT_EQ(pub + "\n", source_pub);
  EXPECT_EQ(qmtest::read_file(path + ".pub"), source_pub);
  EXPECT_TRUE(tool_lists(path));

  // The same name again never replaces the stored key.
  EXPECT_FALSE(save_pasted_key("my key/2", kOtherPrivateKey, "", "", path, pub, error));
  EXPECT_EQ(error.rfind("could not write the private key file", 0), 0u);
  EXPECT_EQ(qmtest::read_file(keys + "/my_key_2"), private_text + "\n");

  // A stale .pub of the same name is not taken for the new key's.
  qmtest::write_file(keys + "/stale.pub", "ssh-ed25519 AAAA stale\n");
  ASSERT_TRUE(save_pasted_key("stale", qmtest::read_file(source), "", "", path, pub, error))
      << error;
  EXPECT_EQ(qmtest::read_file(keys + "/stale"),
            qmtest::read_file(source));  // final line feed kept as it was
  EXPECT_EQ(pub + "\n", source_pub);
  EXPECT_EQ(qmtest::read_file(keys + "/stale.pub"), source_pub);

  // Only a certificate.
  ASSERT_TRUE(save_pasted_key("cert1", "", "", "CERT TEXT", path, pub, error));
  EXPECT_EQ(path, keys + "/cert1");
  EXPECT_EQ(pub, "");
  EXPECT_EQ(qmtest::read_file(keys + "/cert1-cert.pub"), "CERT TEXT\n");
  EXPECT_EQ(qmtest::file_mode(keys + "/cert1"), -1);
  EXPECT_EQ(qmtest::file_mode(keys + "/cert1.pub"), -1);

  // Only a public key.
  ASSERT_TRUE(save_pasted_key("pubonly", "", "ssh-ed25519 AAAA p", "", path, pub, error));
  EXPECT_EQ(pub, "ssh-ed25519 AAAA p");
  EXPECT_EQ(qmtest::read_file(keys + "/pubonly.pub"), "ssh-ed25519 AAAA p\n");
  EXPECT_EQ(qmtest::file_mode(keys + "/pubonly"), -1);

  // Names of blanks become underscores; an empty name becomes key-<time>.
  ASSERT_TRUE(save_pasted_key(" \t ", "", "ssh-ed25519 AAAA q", "", path, pub, error));
  EXPECT_EQ(path, keys + "/___");
  ASSERT_TRUE(save_pasted_key("", "", "ssh-ed25519 AAAA r", "", path, pub, error));
  EXPECT_EQ(path.rfind(keys + "/key-", 0), 0u);
}

// Unnamed sets saved one after another (within one second, as a quick second
// paste is) each get a name of their own: none is refused, and no certificate
// or public key lands beside another set's key, where ssh would take it for
// that key's.
TEST(SshKeys, UnnamedPastedSetsNeverShareAName) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("src/.keep"), "");
  const std::string source = home.file("src/k");
  tool_key(source, "");
  const std::string private_text = qmtest::read_file(source);
  const struct {
    const char* what;
    std::string private_key, public_key, certificate;
  } sets[] = {
      {"key", private_text, "", ""},
      {"certificate", "", "", "CERT TEXT"},
      {"public key", "", "ssh-ed25519 AAAA r", ""},
      {"key again", private_text, "", ""},
      {"certificate again", "", "", "CERT TEXT 2"},
  };
  std::vector<std::string> paths;
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    std::string path, pub, error;
    ASSERT_TRUE(
        save_pasted_key("", set.private_key, set.public_key, set.certificate, path, pub, error))
        << error;
    for (const std::string& earlier : paths) EXPECT_NE(path, earlier);
    paths.push_back(path);
  }
  // Each stem holds only what its own save wrote.
  EXPECT_EQ(qmtest::file_mode(paths[1]), -1);
  EXPECT_EQ(qmtest::file_mode(paths[1] + ".pub"), -1);
  EXPECT_EQ(qmtest::file_mode(paths[0] + "-cert.pub"), -1);
  EXPECT_EQ(qmtest::read_file(paths[2] + ".pub"), "ssh-ed25519 AAAA r\n");
  EXPECT_EQ(qmtest::read_file(paths[4] + "-cert.pub"), "CERT TEXT 2\n");
}

// A public key is one authorized_keys line: a CR or LF inside it would smuggle
// a second line (with options of its own) onto the server.
TEST(SshKeys, PublicKeysWithLineBreaksAreRefused) {
  qmtest::TempHome home;
  const std::string keys = home.path() + "/.config/quillmere/keys";
  const std::string cases[] = {
      "ssh-ed25519 AAAA a\ncommand=\"sh\" ssh-ed25519 BBBB b",
      "ssh-ed25519 AAAA a\rssh-ed25519 BBBB b",
      "ssh-ed25519 AAAA a\r\n\r\nssh-ed25519 BBBB b\n",
      "\nssh-ed25519 AAAA a",
  };
  for (const std::string& key : cases) {
    std::string path, pub = "untouched", error;
    EXPECT_FALSE(save_pasted_key("multi", "", key, "", path, pub, error)) << key;
    EXPECT_EQ(error, "the public key must be a single line");
    EXPECT_EQ(pub, "untouched");
    EXPECT_EQ(qmtest::file_mode(keys + "/multi.pub"), -1);
    EXPECT_EQ(make_authorized_keys_command(key), "") << key;
  }
  // The line end a paste carries is not part of the key.
  int n = 0;
  for (const char* tail : {"\n", "\r\n", "\n\n"}) {
    std::string path, pub, error;
    const std::string name = "tail" + std::to_string(++n);
    ASSERT_TRUE(
        save_pasted_key(name, "", std::string("ssh-ed25519 AAAA t") + tail, "", path, pub, error))
        << error;
    EXPECT_EQ(pub, "ssh-ed25519 AAAA t");
    EXPECT_EQ(qmtest::read_file(path + ".pub"), "ssh-ed25519 AAAA t\n");
  }
}

// The private key field takes a private key only: a public key, a .ppk-like or
// any other text pasted there is refused before anything is written, also with
// a public key beside it.
TEST(SshKeys, PrivateKeyFieldWithoutAPrivateKeyIsRefused) {
  qmtest::TempHome home;
  const std::string keys = home.path() + "/.config/quillmere/keys";
  const struct {
    const char* private_text;
    const char* public_text;
  } cases[] = {
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvEJv96 me@box\n", ""},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvEJv96 me@box\r\n", "ssh-ed25519 AAAA k"},
      {"PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\n", ""},
      {"hello\n", ""},
      {"\n", "ssh-ed25519 AAAA k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.private_text);
    std::string path, pub = "untouched", error;
    EXPECT_FALSE(save_pasted_key("mistake", c.private_text, c.public_text, "", path, pub, error));
    EXPECT_EQ(error, "the private key field holds no private key");
    EXPECT_EQ(pub, "untouched");
    EXPECT_EQ(qmtest::file_mode(keys + "/mistake"), -1);
    EXPECT_EQ(qmtest::file_mode(keys + "/mistake.pub"), -1);
  }
}

// A private key written into a configuration folder (and keys folder) that is
// open to others narrows both to 0700.
TEST(SshKeys, PastedPrivateKeyNarrowsOwnWideFolders) {
  qmtest::TempHome home;
  const std::string config = home.path() + "/.config/quillmere";
  ASSERT_EQ(::mkdir((home.path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((config + "/keys").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((config + "/keys").c_str(), 0755), 0);
  std::string path, pub, error;
  ASSERT_TRUE(save_pasted_key("k", kOtherPrivateKey, "ssh-ed25519 AAAA k", "", path, pub, error))
      << error;
  EXPECT_EQ(qmtest::file_mode(config), 0700);
  EXPECT_EQ(qmtest::file_mode(config + "/keys"), 0700);
  EXPECT_EQ(qmtest::file_mode(path), 0600);
}

TEST(SshKeys, InstallCommandRunsInDashWithSafeQuoting) {
  qmtest::TempHome home;
  const std::string remote_home = home.file("remote");
  qmtest::write_file(remote_home + "/.keep", "");
  const std::string key = "ssh-ed25519 AAAAC3Nza it's $(touch pwned) `x` \\n \"q\" ;|&";
  const std::string command = make_authorized_keys_command(key);
  EXPECT_EQ(command.find('\n'), std::string::npos);
  {
    ScopedEnv h("HOME", remote_home);
    auto r = run_process({"dash", "-c", "umask 022; cd \"$HOME\" && " + command},
                         {30000, ProcessOptions::Output::CaptureBoth});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  EXPECT_EQ(qmtest::file_mode(remote_home + "/.ssh"), 0700);
  EXPECT_EQ(qmtest::file_mode(remote_home + "/.ssh/authorized_keys"), 0600);
  EXPECT_EQ(qmtest::read_file(remote_home + "/.ssh/authorized_keys"), key + "\n");
  EXPECT_EQ(qmtest::file_mode(remote_home + "/pwned"), -1);
}
