// The resume manifest file: its bytes, when an existing one is taken up, and
// what is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files/resume_manifest.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using korvel::files::ResumeIdentity;
using korvel::files::ResumeManifest;
using korvel::files::ResumeManifestKey;

namespace {

// Calls give equal values, so a second open with identity() matches the first, and a test changes
// one field of its own copy to break the match.
ResumeIdentity identity() {
  ResumeIdentity id;
  id.transfer = "download\nhost\n/remote/file\n/local/file";
  id.source_mtime = 1700000000;
  id.partial_name = ".part-abc123";
  return id;
}

// 3077 bytes in chunks of 1024: three full chunks and a last one of 5 bytes, hence a count of 4.
const ResumeManifestKey kKey{3 * 1024 + 5, 1024, 4};

std::string bytes_of(const std::string& path) { return qmtest::read_file(path); }

// A manifest of kKey with chunk 0 done, left on disk.
void write_manifest(const std::string& path) {
  // m goes out of scope without finish(), which is what leaves the file behind. A failed ASSERT
  // returns from this helper only, not from the calling test.
  ResumeManifest m;
  std::string err;
  ASSERT_TRUE(m.open(path, kKey, identity(), err)) << err;
  m.mark_done(0);
}

}  // namespace

TEST(ResumeManifest, PathIsBesideTheLocalFile) {
  EXPECT_EQ(korvel::files::resume_manifest_path("/home/u/big.iso"), "/home/u/big.iso.korvelresume");
}

// The layout, with numbers stored low byte first: magic at 0, chunk size at 4, file size at 8,
// chunk count at 16, one flag byte per chunk from 24. With 4 chunks the flags end at 28, where the
// trailer starts.
TEST(ResumeManifest, FreshFileHasHeaderFlagsAndTrailer) {
  qmtest::TempHome home;
  const std::string path = home.file("f.korvelresume");
  ResumeManifest m;
  std::string err;
  ASSERT_TRUE(m.open(path, kKey, identity(), err)) << err;
  EXPECT_TRUE(m.active());
  EXPECT_FALSE(m.resumed());
  m.mark_done(1);
  // m is still open here, so the flag must reach the file in mark_done itself, not on close.
  const std::string b = bytes_of(path);
  ASSERT_GE(b.size(), 28u);
  EXPECT_EQ(b.substr(0, 4), std::string("1RVK"));
  EXPECT_EQ(static_cast<unsigned char>(b[4]), 0x00);  // 1024 = 0x400
  EXPECT_EQ(static_cast<unsigned char>(b[5]), 0x04);
  EXPECT_EQ(static_cast<unsigned char>(b[8]), (3 * 1024 + 5) & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(b[16]), 4);
  // The explicit length keeps the NUL bytes; a plain literal would end at the first of them.
  EXPECT_EQ(b.substr(24, 4), std::string("\0\1\0\0", 4));
  EXPECT_EQ(b.substr(28, 4), std::string("ERVK"));
}

TEST(ResumeManifest, MatchingManifestIsResumedWithItsFlags) {
  qmtest::TempHome home;
  const std::string path = home.file("f.korvelresume");
  std::string err;
  {
    ResumeManifest m;
    ASSERT_TRUE(m.open(path, kKey, identity(), err));
    m.mark_done(1);
    m.mark_done(3);
    m.record_partial(4000, 123456789);
  }  // destroyed: the file stays
  ASSERT_TRUE(fs::exists(path));
  ResumeManifest again;
  ASSERT_TRUE(again.open(path, kKey, identity(), err)) << err;
  EXPECT_TRUE(again.resumed());
  EXPECT_FALSE(again.is_done(0));
  EXPECT_TRUE(again.is_done(1));
  EXPECT_FALSE(again.is_done(2));
  EXPECT_TRUE(again.is_done(3));
  EXPECT_FALSE(again.is_done(4));  // beyond the count
  EXPECT_EQ(again.stored().partial_size, 4000);
  EXPECT_EQ(again.stored().partial_mtime, 123456789);
  EXPECT_EQ(again.stored().partial_name, ".part-abc123");
  // finish() removes the manifest, unlike the destructor, which leaves it for a later run.
  again.finish();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ResumeManifest, AnyFlagByteOtherThanZeroCountsAsDone) {
  qmtest::TempHome home;
  const std::string path = home.file("f.korvelresume");
  std::string err;
  {
    ResumeManifest m;
    ASSERT_TRUE(m.open(path, kKey, identity(), err));
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  const unsigned char two = 2;
  // Offset 26 is the flag of chunk 2. The byte is changed in the file directly, since mark_done
  // writes a 1.
  ASSERT_EQ(::pwrite(fd, &two, 1, 24 + 2), 1);
  ::close(fd);
  ResumeManifest m;
  ASSERT_TRUE(m.load(path, kKey, identity()));
  EXPECT_TRUE(m.is_done(2));
  // Flags are counted, not added up: the byte 2 counts once.
  EXPECT_EQ(m.done_count(), 1u);
}

TEST(ResumeManifest, ManifestOfAnotherTransferStartsAfresh) {
  struct Case {
    const char* name;
    ResumeManifestKey key;
    ResumeIdentity id;
  };
  ResumeIdentity other_transfer = identity();
  other_transfer.transfer += "x";
  ResumeIdentity changed_source = identity();
  changed_source.source_mtime += 1;
  // Each case differs from the stored manifest in one field, so no mismatch can hide behind
  // another. The 2048 case keeps the count at 4 although 3077 bytes would then need just 2 chunks.
  const Case cases[] = {
      {"file size", {kKey.file_size + 1, kKey.chunk_size, kKey.chunk_count}, identity()},
      {"chunk size", {kKey.file_size, 2048, kKey.chunk_count}, identity()},
      {"chunk count", {kKey.file_size, kKey.chunk_size, 5}, identity()},
      {"transfer", kKey, other_transfer},
      {"source changed", kKey, changed_source},
  };
  for (const Case& c : cases) {
    qmtest::TempHome home;
    const std::string path = home.file("f.korvelresume");
    std::string err;
    write_manifest(path);
    ResumeManifest m;
    ASSERT_TRUE(m.open(path, c.key, c.id, err)) << c.name << ": " << err;
    EXPECT_FALSE(m.resumed()) << c.name;
    // write_manifest marked chunk 0, so a count of 0 shows the old flags were dropped and not
    // carried over.
    EXPECT_EQ(m.done_count(), 0u) << c.name;
  }
}

TEST(ResumeManifest, DamagedOrBareFilesAreReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  // The cuts follow the layout: 20 bytes end inside the 24-byte header, 26 leave two of the four
  // flags, and 28 leave header and flags whole but no trailer.
  const Case cases[] = {
      {"wrong magic",
       [](std::string b) {
         b[0] = 'X';
         return b;
       }},
      {"flags missing", [](std::string b) { return b.substr(0, 26); }},
      {"header short", [](std::string b) { return b.substr(0, 20); }},
      {"no trailer (bare format)", [](std::string b) { return b.substr(0, 24 + 4); }},
      {"trailer cut", [](std::string b) { return b.substr(0, b.size() - 3); }},
      {"empty", [](std::string) { return std::string(); }},
  };
  for (const Case& c : cases) {
    qmtest::TempHome home;
    const std::string path = home.file("f.korvelresume");
    std::string err;
    write_manifest(path);
    qmtest::write_file(path, c.damage(bytes_of(path)));
    ResumeManifest m;
    // load has to be tried before open, which replaces the damaged file with a good one that load
    // would accept.
    EXPECT_FALSE(m.load(path, kKey, identity())) << c.name;
    ASSERT_TRUE(m.open(path, kKey, identity(), err)) << c.name;
    EXPECT_FALSE(m.resumed()) << c.name;
    EXPECT_FALSE(m.is_done(0)) << c.name;
  }
}

TEST(ResumeManifest, UnwritableFolderGivesTheCreateError) {
  ResumeManifest m;
  std::string err;
  EXPECT_FALSE(m.open("/nonexistent-folder-qm/x.korvelresume", kKey, identity(), err));
  EXPECT_EQ(err, "cannot create resume manifest: /nonexistent-folder-qm/x.korvelresume");
  EXPECT_FALSE(m.active());
  // An inactive manifest answers every chunk as not done and ignores marks.
  m.mark_done(0);
  EXPECT_FALSE(m.is_done(0));
}

TEST(ResumeManifest, LinkAtTheNameIsNotFollowed) {
  qmtest::TempHome home;
  const std::string target = home.file("victim");
  qmtest::write_file(target, "keep");
  const std::string path = home.file("f.korvelresume");
  fs::create_symlink(target, path);
  ResumeManifest m;
  std::string err;
  ASSERT_TRUE(m.open(path, kKey, identity(), err)) << err;
  // Writing through the link would have changed the target. open still succeeds, and the name no
  // longer holds a link afterwards.
  EXPECT_EQ(qmtest::read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
}
