#pragma once
// Gives a test its own HOME, XDG folders and language, and removes them after.

#include <string>

namespace qmtest {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the temporary home.
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  struct Saved;
  Saved* saved_;
};

// Writes a whole file (test helper; aborts the test on failure).
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
// Octal mode bits (lower 12) of a path, -1 when missing.
int file_mode(const std::string& path);

}  // namespace qmtest
