#pragma once
// Shared pieces of the ZMODEM layer of the terminal session (the layer itself
// is made of ShellTerminalSession members), and the sink that writes received
// files to disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "terminal/zmodem.h"

namespace korvel::terminal {

// The notice shown when a transfer ends without finishing: the upload
// cancelled notice, or the receive cancelled notice.
const char* zmodem_cancelled_notice(bool upload);

// Appends what the session sends right after the user's own five Ctrl-X
// during a transfer: a binary ZABORT header, eight Ctrl-X and a Ctrl-U.
void zmodem_append_cancel_rest(std::vector<std::uint8_t>& out);

// The name a received file is saved under: the sent name's part after its last
// slash or backslash, without leading dots ("zmodem-download" when nothing is
// left). False, with the reason in `why`, for a sent name holding control or
// text-direction (bidi) characters, which could make it look like another.
bool zmodem_local_name(const std::string& sent, std::string& name, std::string& why);
// The sent name with each control or text-direction character written out
// ("\x1B", "<U+202E>"), for messages.
std::string zmodem_visible_name(const std::string& sent);

// Writes each received file into `dir` as it arrives, through a private
// temporary file there (".zmodem-XXXXXXXX.part", mode 0644, created new); the
// folder is made first (0700, missing parents too) when it is not there. At
// the end of a file the content is synced, its size checked against what was
// received, and it gets its local name (zmodem_local_name), numbered " (1)",
// " (2)", ... when the name is taken; an existing file is never replaced.
// Memory stays bounded by one write buffer whatever the size. `on_saved` is
// told each outcome (the path it was or would have been saved as, and whether
// it was). A name that deceives, or a folder that cannot be made or written
// in, refuses the file before any of its data is asked for; a file that
// cannot be kept refuses it at its end. Either cancels the transfer with the
// reason, so that a transfer that saved nothing never reads as complete. Runs
// on the thread that feeds the receiver.
class ZmodemDiskSink : public ZmodemFileSink {
 public:
  using Outcome = std::function<void(const std::string& path, bool ok)>;
  ZmodemDiskSink(std::string dir, Outcome on_saved);
  ~ZmodemDiskSink() override;  // an unfinished file is thrown away

  bool begin(const ZmodemFile& info, std::string& why) override;
  void write(const std::uint8_t* data, std::size_t len) override;
  bool end(const ZmodemFile& info, std::uint64_t received, std::string& why) override;
  void discard() override;

 private:
  bool flush();
  void write_out(const std::uint8_t* data, std::size_t len);

  std::string dir_;  // without a trailing slash; empty for the working directory
  Outcome on_saved_;
  platform::UniqueFd fd_;  // the temporary file while a file is open
  std::string tmp_path_;
  std::string name_;  // the current file's local name
  bool failed_ = false;  // a write failed: the file is not kept
  std::uint64_t written_ = 0;
  std::uint64_t started_sync_ = 0;  // written bytes already handed to write-back
  std::vector<std::uint8_t> buffer_;
};

}  // namespace korvel::terminal
