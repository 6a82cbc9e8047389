#include "native/identities.h"

#include "native/ssh_keys.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace korvel::native;

namespace {
std::string ids_path(const qmtest::TempHome& home) {
  return home.file(".config/quillmere/identities.tsv");
}
}  // namespace

TEST(Identities, RoundTripSkipsBuiltinAndEmptyPaths) {
  qmtest::TempHome home;
  EXPECT_TRUE(load_identities().empty());
  EXPECT_EQ(resolve_identities_path(), ids_path(home));
  std::vector<KeyItem> rows = {
      {"SSH key", "ECDSA · 256", "ecdsa-sha2-nistp256 AAAA Quillmere", "cmd",
       resolve_builtin_key_path(), IdentityKind::BuiltIn},
      {"vantle-1", "Ed25519", "ssh-ed25519 AAAA Quillmere", "cmd", "/h/.ssh/vantle-1",
       IdentityKind::Key},
      {"hw", "Hardware", "", "", "", IdentityKind::BuiltIn},
      {"证书", "Certificate", "ssh-ed25519-cert-v01@openssh.com AAAA", "", "/k/c-cert.pub",
       IdentityKind::Certificate},
      {"odd\tname", "Imported", "", "", "/k/odd\npath", static_cast<IdentityKind>(-3)},
  };
  save_identities(rows);
  EXPECT_EQ(qmtest::file_mode(ids_path(home)), 0600);
  auto ids = load_identities();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].name, "vantle-1");
  EXPECT_EQ(ids[0].type_label, "Ed25519");
  EXPECT_EQ(ids[0].public_key, "ssh-ed25519 AAAA Quillmere");
  EXPECT_EQ(ids[0].key_path, "/h/.ssh/vantle-1");
  EXPECT_EQ(ids[0].kind, IdentityKind::Key);
  EXPECT_EQ(ids[1].name, "证书");
  EXPECT_EQ(ids[1].kind, IdentityKind::Certificate);
  // Separators inside a field can't split the line.
  EXPECT_EQ(ids[2].name, "odd name");
  EXPECT_EQ(ids[2].key_path, "/k/odd path");
  EXPECT_EQ(ids[2].kind, static_cast<IdentityKind>(-3));

  save_identities({rows[0]});
  EXPECT_EQ(qmtest::read_file(ids_path(home)), "");
}

TEST(Identities, LenientLoading) {
  qmtest::TempHome home;
  qmtest::write_file(ids_path(home),
                     "work\tEd25519\tssh-ed25519 AAAA\t/p/work\t0\r\n"
                     "onlyname\r\n"
                     "\n"
                     "six\tt\tk\t/p/six\t3\tdropped\r\n"
                     "bad\tt\tk\t/p/bad\tx1\n"
                     "\t\t\t/p/noname\n");
  auto ids = load_identities();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0].name, "work");
  EXPECT_EQ(ids[0].kind, IdentityKind::Key);
  EXPECT_EQ(ids[1].name, "onlyname\r");  // carriage returns inside the file stay
  EXPECT_EQ(ids[1].type_label, "");
  EXPECT_EQ(ids[1].key_path, "");
  EXPECT_EQ(ids[2].key_path, "/p/six");
  EXPECT_EQ(ids[2].kind, IdentityKind::Fido2);
  EXPECT_EQ(ids[3].kind, IdentityKind::Key);
  EXPECT_EQ(ids[4].key_path, "/p/noname");
}

// A certificate row holds the whole text of its "-cert.pub" file, one
// certificate per line. The line stays one line of the list, and the row comes
// back with its line breaks from the file it names, also from a list written
// before the row was read back that way; a file that no longer holds that text
// leaves the row as it was stored.
TEST(Identities, CertificateRowsKeepTheirLineBreaks) {
  qmtest::TempHome home;
  const std::string certs =
      "ssh-ed25519-cert-v01@openssh.com AAAA one\n"
      "ssh-ed25519-cert-v01@openssh.com BBBB two\r\n"
      "ssh-ed25519-cert-v01@openssh.com\tCCCC three";
  const std::string flat =
      "ssh-ed25519-cert-v01@openssh.com AAAA one "
      "ssh-ed25519-cert-v01@openssh.com BBBB two  "
      "ssh-ed25519-cert-v01@openssh.com CCCC three";
  const std::string path = home.file("c-cert.pub");
  const std::string line = "certs\tCertificate\t" + flat + "\t" + path + "\t1\n";
  struct Case {
    const char* what;
    std::string file;  // "" : no certificate file
    std::string loaded;
  } cases[] = {
      {"file as saved", certs + "\n", certs},
      {"file without its line end", certs, certs},
      {"file changed since", "ssh-ed25519-cert-v01@openssh.com DDDD\n", flat},
      {"file gone", "", flat},
  };
  for (const Case& c : cases) {
    std::remove(path.c_str());
    if (!c.file.empty()) qmtest::write_file(path, c.file);
    save_identities({{"certs", "Certificate", certs, "", path, IdentityKind::Certificate}});
    EXPECT_EQ(qmtest::read_file(ids_path(home)), line) << c.what;
    auto ids = load_identities();
    ASSERT_EQ(ids.size(), 1u) << c.what;
    EXPECT_EQ(ids[0].public_key, c.loaded) << c.what;
    EXPECT_EQ(ids[0].key_path, path) << c.what;
    // The same from a list another version of the program wrote.
    qmtest::write_file(ids_path(home), line);
    ids = load_identities();
    ASSERT_EQ(ids.size(), 1u) << c.what;
    EXPECT_EQ(ids[0].public_key, c.loaded) << c.what;
  }
  // A certificate row stored without its text takes its certificate file's,
  // but never a private key's, nor that of a file not named as a certificate.
  qmtest::write_file(path, certs + "\n");
  const std::string private_key = home.file("k-cert.pub");
  qmtest::write_file(private_key, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  const std::string other = home.file("c.txt");
  qmtest::write_file(other, certs + "\n");
  qmtest::write_file(ids_path(home), "a\tCertificate\t\t" + path + "\t1\n" + "b\tCertificate\t\t" +
                                         private_key + "\t1\n" + "c\tCertificate\t\t" + other +
                                         "\t1\n");
  auto ids = load_identities();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].public_key, certs);
  EXPECT_EQ(ids[1].public_key, "");
  EXPECT_EQ(ids[2].public_key, "");
  // Only certificate rows are read back from their files.
  qmtest::write_file(ids_path(home), "k\tImported\t" + flat + "\t" + path + "\t0\n");
  EXPECT_EQ(load_identities().at(0).public_key, flat);
}
