// The libraries opened on their first call: each comes in with the first call
// through its stubs and not before, the calls reach the real functions with
// their arguments and results intact, and a library that is not there ends
// the process with a line that names it and the package to install.

#include <gtest/gtest.h>

#include <libssh2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "platform/on_demand/on_demand_library.h"
#include "tests/support/hex.h"

namespace {

using korvel::platform::library_is_loaded;
using korvel::platform::OnDemandLibrary;

using qmtest::hex;

struct FirstCall {
  const char* soname;
  std::function<void()> call;  // one call through the stubs, checking its result
};

// One test, in this order: libcrypto first (libssl and libssh2 would bring it
// in as their dependency), then libssl (libssh2 needs it too), then libssh2.
TEST(OnDemandLibrary, EachLibraryComesInWithItsFirstCallAndAnswersRight) {
  const FirstCall cases[] = {
      {"libcrypto.so.3",
       [] {
         // A call with a result in memory: SHA-256 of "abc".
         unsigned char digest[SHA256_DIGEST_LENGTH] = {};
         SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
         EXPECT_EQ(hex(digest, sizeof digest),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
         // Six arguments, all in registers, and a digest through EVP_MD.
         unsigned char md[EVP_MAX_MD_SIZE] = {};
         unsigned int size = 0;
         ASSERT_EQ(EVP_Digest("abc", 3, md, &size, EVP_sha1(), nullptr), 1);
         EXPECT_EQ(hex(md, size), "a9993e364706816aba3e25717850c26c9cd0d89d");
         // A structure returned by value (through the hidden pointer in rdi).
         char value[] = "SHA256";
         const OSSL_PARAM p =
             OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, value, sizeof value);
         EXPECT_STREQ(p.key, OSSL_MAC_PARAM_DIGEST);
         EXPECT_EQ(p.data, static_cast<void*>(value));
         EXPECT_EQ(p.data_size, sizeof value);
         EXPECT_EQ(p.data_type, static_cast<unsigned>(OSSL_PARAM_UTF8_STRING));
       }},
      {"libssl.so.3",
       [] {
         ASSERT_EQ(OPENSSL_init_ssl(0, nullptr), 1);
         SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
         ASSERT_NE(ctx, nullptr);
         // A macro over SSL_CTX_ctrl: the value set is the value read back.
         ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
         EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
         SSL_CTX_free(ctx);
       }},
      {"libssh2.so.1",
       [] {
         ASSERT_EQ(libssh2_init(0), 0);
         LIBSSH2_SESSION* session = libssh2_session_init();
         ASSERT_NE(session, nullptr);
         libssh2_session_set_timeout(session, 4321);
         EXPECT_EQ(libssh2_session_get_timeout(session), 4321);
         // Nine arguments: the last three reach the function on the stack.
         EXPECT_EQ(libssh2_channel_request_pty_ex(nullptr, "xterm", 5, nullptr, 0, 80, 24, 0, 0),
                   LIBSSH2_ERROR_BAD_USE);
         libssh2_session_free(session);
       }},
  };
  for (const FirstCall& c : cases) {
    SCOPED_TRACE(c.soname);
    EXPECT_FALSE(library_is_loaded(c.soname)) << "loaded before its first call";
    c.call();
    EXPECT_TRUE(library_is_loaded(c.soname));
  }
}

TEST(OnDemandLibraryDeathTest, MissingLibraryIsNamedWithItsPackage) {
  static OnDemandLibrary absent("libqm-absent-for-test.so.7", "qm-absent-package");
  std::string error;
  EXPECT_EQ(absent.symbol("qm_nothing", error), nullptr);
  EXPECT_NE(error.find("libqm-absent-for-test.so.7"), std::string::npos) << error;
  EXPECT_DEATH(absent.symbol_or_exit("qm_nothing"),
               "cannot use libqm-absent-for-test.so.7 for qm_nothing: .*install the Debian "
               "package qm-absent-package");
}

TEST(OnDemandLibraryDeathTest, MissingFunctionIsNamed) {
  EXPECT_DEATH(qm_on_demand_libcrypto.symbol_or_exit("qm_no_such_function"),
               "cannot use libcrypto.so.3 for qm_no_such_function: .*libssl3");
}

}  // namespace
