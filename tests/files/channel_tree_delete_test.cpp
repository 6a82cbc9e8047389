// The recursive delete of the FTP and SMB channels over an in-memory server:
// the paths it refuses, the order it removes in, where it stops and what it
// says. The real servers are in ftp_peer_test.cpp and smb_peer_test.cpp.

#include "files/channel_tree_delete.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/sftp_types.h"

using korvel::files::DeleteTreeEntry;
using korvel::files::remove_channel_tree;
using korvel::files::TreeDeleteOps;

namespace {

// Folders (with their entries in listing order) and files by full path.
struct FakeServer {
  // A folder exists exactly when its path is a key, so an empty vector means an empty folder, not
  // a missing one. Keys are full paths while the entries are bare names, so every change has to
  // keep the key and the parent's entry in step.
  std::map<std::string, std::vector<DeleteTreeEntry>> folders;
  std::map<std::string, bool> files;  // path -> may be removed
  // Filled by drop() alone, so a refused attempt leaves no trace here and the order is that of the
  // successful removals.
  std::vector<std::string> removed;
  std::vector<std::string> listed;
  std::string refused_folder;  // this folder cannot be removed, even when empty
  // Only reported through ops(). The remove and list callbacks do not look at it and still answer
  // when it is false.
  bool connected = true;

  void add_folder(const std::string& path) {
    // operator[] inserts an empty vector for a new path, which is what makes the folder exist.
    folders[path];
    const auto slash = path.rfind('/');
    // "/t/sub" puts {"sub", true} into "/t"; "/t" has its slash at index 0 and is entered in no
    // parent.
    if (slash != 0) folders[path.substr(0, slash)].push_back({path.substr(slash + 1), true});
  }
  // The map entry decides whether the removal works, the parent's entry lets a listing find the
  // file. With removable false the file is still listed but cannot be deleted.
  void add_file(const std::string& path, bool removable = true) {
    files[path] = removable;
    const auto slash = path.rfind('/');
    folders[path.substr(0, slash)].push_back({path.substr(slash + 1), false});
  }
  // Taking the name out of the parent is what lets the parent become empty, so that its own
  // removal can succeed later. For "/t" the parent key is the empty string, whose list holds
  // nothing, and only the record in removed is made.
  void drop(const std::string& path) {
    const auto slash = path.rfind('/');
    auto& siblings = folders[path.substr(0, slash)];
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (it->name == path.substr(slash + 1)) {
        // erase() invalidates the iterator, so the loop has to end here.
        siblings.erase(it);
        break;
      }
    }
    removed.push_back(path);
  }

  // The callbacks hold this, so the server must outlive the returned ops. They work on the same
  // maps, so each call sees what earlier ones removed.
  TreeDeleteOps ops() {
    TreeDeleteOps o;
    o.remove_folder = [this](const std::string& path, std::string& error) {
      const auto it = folders.find(path);
      if (it == folders.end()) {
        error = "RMD failed: 550 no such folder";
        return false;
      }
      // A folder that still has entries and one that is refused for good give the same text, so
      // the caller cannot tell them apart by the error.
      if (!it->second.empty() || path == refused_folder) {
        error = "RMD failed: 550 refused";
        return false;
      }
      folders.erase(it);
      drop(path);
      return true;
    };
    o.remove_file = [this](const std::string& path, std::string& error) {
      const auto it = files.find(path);
      if (it == files.end() || !it->second) {
        error = "DELE failed: 550 Permission denied.";
        return false;
      }
      files.erase(it);
      drop(path);
      return true;
    };
    o.list = [this](const std::string& path, std::vector<DeleteTreeEntry>& out,
                    std::string& error) {
      // Recorded before the lookup, so a listing that fails counts as asked for too.
      listed.push_back(path);
      const auto it = folders.find(path);
      if (it == folders.end()) {
        error = "CWD failed: 550 no such folder";
        return false;
      }
      // A copy, so the caller can walk the entries while drop() shrinks the stored vector.
      out = it->second;
      return true;
    };
    o.connected = [this] { return connected; };
    return o;
  }
};

}  // namespace

// The refusal rests on the path text: nothing is listed or removed, whether or not the path exists
// on the server. "//" counts as root, and a "." or ".." component is refused rather than resolved.
TEST(ChannelTreeDelete, RootRelativeAndAmbiguousPathsAreRefusedUntouched) {
  const struct {
    const char* path;
    const char* says;
  } cases[] = {
      {"/", "Refusing recursive delete of root or a relative path"},
      {"", "Refusing recursive delete of root or a relative path"},
      {"//", "Refusing recursive delete of root or a relative path"},
      {"docs", "Refusing recursive delete of root or a relative path"},
      {"/home/u/../etc", "Refusing recursive delete of an ambiguous path: /home/u/../etc"},
      {"/home/u/./x", "Refusing recursive delete of an ambiguous path: /home/u/./x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeServer server;
    server.add_folder("/home");
    server.add_file("/home/f");
    std::string error;
    EXPECT_FALSE(remove_channel_tree(c.path, server.ops(), error));
    EXPECT_EQ(error, c.says);
    EXPECT_TRUE(server.removed.empty());
    EXPECT_TRUE(server.listed.empty());
  }
}

// The removal of "/t" fails while it has entries, so it is listed and its entries are worked
// through; "/t/sub" goes the same way and is removed once "b" and "empty" are gone. Entries are
// taken in listing order, not files first, which is why "/t/z" comes after all of "/t/sub".
TEST(ChannelTreeDelete, RemovesContentsDepthFirstAndAnEmptyFolderWithoutListing) {
  FakeServer server;
  server.add_folder("/t");
  server.add_file("/t/a");
  server.add_folder("/t/sub");
  server.add_file("/t/sub/b");
  server.add_folder("/t/sub/empty");
  server.add_file("/t/z");
  std::string error;
  // Repeated and trailing slashes name the same folder.
  ASSERT_TRUE(remove_channel_tree("//t/", server.ops(), error)) << error;
  const std::vector<std::string> order = {"/t/a",   "/t/sub/b", "/t/sub/empty",
                                          "/t/sub", "/t/z",     "/t"};
  EXPECT_EQ(server.removed, order);
  // The empty folder went at the first try; no listing was asked for it.
  EXPECT_EQ(server.listed, (std::vector<std::string>{"/t", "/t/sub"}));

  FakeServer empty;
  empty.add_folder("/e");
  ASSERT_TRUE(remove_channel_tree("/e", empty.ops(), error)) << error;
  EXPECT_TRUE(empty.listed.empty());
}

// The removed lists are exact: what went before the failure stays gone and nothing after it is
// touched. A failure below the top has the entry's path in front of the server's text, one at the
// top has the text alone.
TEST(ChannelTreeDelete, StopsAtTheFirstFailureAndNamesItsPath) {
  const struct {
    const char* what;
    std::function<void(FakeServer&)> setup;
    const char* says;
    std::vector<std::string> removed;
  } cases[] = {
      {"file below the top",
       [](FakeServer& s) {
         // "a" is listed before the locked file and goes; "later" and "z" come after it and must
         // stay.
         s.add_folder("/t");
         s.add_file("/t/a");
         s.add_folder("/t/sub");
         s.add_file("/t/sub/locked", false);
         s.add_file("/t/sub/later");
         s.add_file("/t/z");
       },
       "/t/sub/locked: DELE failed: 550 Permission denied.",
       {"/t/a"}},
      {"folder below the top that stays refused",
       [](FakeServer& s) {
         s.add_folder("/t");
         s.add_folder("/t/sub");
         s.add_file("/t/sub/b");
         // The folder is refused twice, first because it holds "b" and then, emptied, because of
         // this setting. "b" is gone although its folder stays.
         s.refused_folder = "/t/sub";
       },
       "/t/sub: RMD failed: 550 refused",
       {"/t/sub/b"}},
      {"the top itself, empty and refused",
       [](FakeServer& s) {
         s.add_folder("/t");
         s.refused_folder = "/t";
       },
       "RMD failed: 550 refused",
       {}},
      {"a missing top",
       [](FakeServer& s) { s.add_folder("/other"); },
       "CWD failed: 550 no such folder",
       {}},
      {"a name that is no single entry",
       [](FakeServer& s) {
         s.add_folder("/t");
         s.add_file("/t/a");
         // Pushed in directly, because add_folder() would also create a folder key. "a" stands
         // before the bad name and still stays, so the whole listing is checked before the first
         // entry is removed.
         s.folders["/t"].push_back({"..", true});
       },
       "Invalid directory entry: /t",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    c.setup(server);
    std::string error;
    EXPECT_FALSE(remove_channel_tree("/t", server.ops(), error));
    EXPECT_EQ(error, c.says);
    EXPECT_EQ(server.removed, c.removed);
  }
}

TEST(ChannelTreeDelete, LostConnectionIsNotFollowedByAListing) {
  FakeServer server;
  server.add_folder("/t");
  server.add_file("/t/a");
  // The folder has an entry, so its removal fails first. The lost connection then ends the delete
  // with that error instead of one from a listing.
  server.connected = false;
  std::string error;
  EXPECT_FALSE(remove_channel_tree("/t", server.ops(), error));
  EXPECT_EQ(error, "RMD failed: 550 refused");
  EXPECT_TRUE(server.listed.empty());
}

TEST(ChannelTreeDelete, NestingIsBoundedBelowTheTopFolder) {
  // Entries, files or folders, down to the limit below the top are removed;
  // one level deeper stops the delete at that entry, before anything goes.
  const int limit = korvel::files::kRemoteTreeDepthLimit;
  // With a limit of L the file sits at level L, L + 1 and L + 2. The first run passes, the second
  // stops at the file, and the third stops at the folder on level L + 1 before the file is
  // reached.
  for (const int folders : {limit - 1, limit, limit + 1}) {
    SCOPED_TRACE(folders);
    FakeServer server;
    std::string path = "/t";
    server.add_folder(path);
    // chain[n] is the folder n levels below the top, so chain[limit + 1] is the first folder
    // beyond the limit.
    std::vector<std::string> chain = {path};
    for (int i = 0; i < folders; ++i) {
      path += "/d";
      server.add_folder(path);
      chain.push_back(path);
    }
    server.add_file(path + "/f");
    std::string error;
    const bool ok = remove_channel_tree("/t", server.ops(), error);
    if (folders == limit - 1) {
      EXPECT_TRUE(ok) << error;
      // The folders of the chain, top included, plus the one file.
      EXPECT_EQ(server.removed.size(), chain.size() + 1);
      continue;
    }
    EXPECT_FALSE(ok);
    // The file sits folders + 1 levels below the top, the deepest folder folders.
    const std::string deepest =
        folders == limit ? path + "/f" : chain[static_cast<std::size_t>(limit) + 1];
    EXPECT_EQ(error, "Directory nesting limit exceeded: " + deepest);
    EXPECT_TRUE(server.removed.empty());
  }
}
