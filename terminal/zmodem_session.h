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

// Writes each received file into `dir` as it arrives, through a private
// temporary file there (".zmodem-XXXXXXXX.part", mode 0644, created new). At
// the end of a file the content is synced, its size checked against what was
// received, and it gets the sent name's last part (see the session's naming),
// numbered " (1)", " (2)", ... when the name is taken; an existing file is
// never replaced. Memory stays bounded by one write buffer whatever the size.
// `on_saved` is told each outcome (the path it was or would have been saved
// as, and whether it was); a file that cannot be saved does not stop the
// transfer. Runs on the thread that feeds the receiver.
class ZmodemDiskSink : public ZmodemFileSink {
 public:
  using Outcome = std::function<void(const std::string& path, bool ok)>;
  ZmodemDiskSink(std::string dir, Outcome on_saved);
  ~ZmodemDiskSink() override;  // an unfinished file is thrown away

  void begin(const ZmodemFile& info) override;
  void write(const std::uint8_t* data, std::size_t len) override;
  bool end(const ZmodemFile& info, std::uint64_t received) override;
  void discard() override;

 private:
  bool flush();
  void write_out(const std::uint8_t* data, std::size_t len);

  std::string dir_;  // without a trailing slash; empty for the working directory
  Outcome on_saved_;
  platform::UniqueFd fd_;  // the temporary file while a file is open
  std::string tmp_path_;
  bool failed_ = false;  // a write failed: the file is not kept
  std::uint64_t written_ = 0;
  std::uint64_t started_sync_ = 0;  // written bytes already handed to write-back
  std::vector<std::uint8_t> buffer_;
};

}  // namespace korvel::terminal
