#include "native/identities.h"

#include "native/ssh_keys.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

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
