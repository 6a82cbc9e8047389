// Reading import files as text: marks, UTF-16, the size limit, odd files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "app/core/text_util.h"
#include "import/import_text.h"
#include "tests/support/temp_home.h"

namespace {

using korvel::core::replace_invalid_utf8;
using korvel::import::file_stem;
using korvel::import::read_import_text_file;

TEST(ImportText, MarksAndUtf16AreDecoded) {
  qmtest::TempHome home;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"plain", "Host a\n", true, "Host a\n"},
      {"utf8 mark", "\xEF\xBB\xBFHost a", true, "Host a"},
      {"utf16le", std::string("\xFF\xFEH\0i\0", 6), true, "Hi"},
      {"utf16be", std::string("\xFE\xFF\0H\0i", 6), true, "Hi"},
      {"utf16le cjk and emoji", std::string("\xFF\xFE\x2d\x4e\x3d\xd8\x00\xde", 8), true,
       "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"mark only", "\xFF\xFE", true, ""},
      {"odd length", std::string("\xFF\xFEH\0i", 5), false, ""},
      {"unpaired high surrogate", std::string("\xFF\xFE\x3d\xd8H\0", 6), false, ""},
      {"lone low surrogate", std::string("\xFF\xFE\x00\xdc", 4), false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = home.file(c.name);
    qmtest::write_file(path, c.bytes);
    std::string text, error;
    EXPECT_EQ(read_import_text_file(path, text, error), c.ok) << c.name << ": " << error;
    if (c.ok) { EXPECT_EQ(text, c.text) << c.name; }
  }
}

TEST(ImportText, SizeLimitMissingFilesAndPipes) {
  qmtest::TempHome home;
  std::string text, error;
  qmtest::write_file(home.file("exact"), std::string(korvel::import::kImportFileLimit, 'a'));
  EXPECT_TRUE(read_import_text_file(home.file("exact"), text, error));
  qmtest::write_file(home.file("over"), std::string(korvel::import::kImportFileLimit + 1, 'a'));
  EXPECT_FALSE(read_import_text_file(home.file("over"), text, error));
  EXPECT_EQ(error, "file too large");
  EXPECT_FALSE(read_import_text_file(home.file("missing"), text, error));
  EXPECT_EQ(error.rfind("cannot open: ", 0), 0u) << error;
  // A named pipe with no writer must not hang the import.
  ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_import_text_file(home.file("fifo"), text, error));
  EXPECT_FALSE(read_import_text_file(home.path(), text, error));
}

TEST(ImportText, FileStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/prod.db.ini", "prod.db"}, {"web01.xsh", "web01"},
      {"/x/.hidden", ".hidden"},     {"/x/..", ".."},
      {"/x/noext", "noext"},         {"/x/y.", "y"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

// Exactly what a strict UTF-8 writer accepts is kept; each other byte becomes
// U+FFFD on its own, and the bytes after it are read afresh.
TEST(ImportText, InvalidUtf8IsReplacedBytewise) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xE7\x8E\x8B \xC3\xA9 \xF0\x9F\x94\x91 \xF4\x8F\xBF\xBF",
       "\xE7\x8E\x8B \xC3\xA9 \xF0\x9F\x94\x91 \xF4\x8F\xBF\xBF"},
      {"caf\xE9", "caf" + r},  // Latin-1, at the end
      {"\xE9t\xE9", r + "t" + r},  // Latin-1 inside
      {"\xCA\xFD\xBE\xDD", r + r + r + r},  // GBK
      {"\xC0\xAF", r + r},  // overlong "/"
      {"\xE0\x80\xAF", r + r + r},  // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF5\x80", r + r},
      {"\xE7\x8E", r + r},  // cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out) << in;
}

}  // namespace
