#pragma once
// A minimal SMB2 client: one TCP connection, dialects 2.0.2 and 2.1, NTLMv2 in
// a two-round session set-up, one connected share, and the file operations of
// the SMB file channel (list, read, write, make a folder, delete). Requests are
// strictly sequential; nothing is signed or encrypted, so a server that
// requires signing is refused before any credential is sent.
//
// Threads: one thread at a time per client (the connect thread, then the UI
// thread); no locks. Every call blocks until the server answered, the
// connection failed or a time-out passed.
//
// Answers are matched by MessageId: frames for other ids (an oplock break
// carries all ones) are skipped, and an interim STATUS_PENDING answer makes
// the client wait for the final one, within `SmbConfig::pending_timeout_ms`.
// A transport failure or a time-out closes the connection, so a half-read frame
// is never taken for the next answer; a failed file operation otherwise leaves
// the client connected.
//
// Messages (English, into the error text; nothing throws):
//   transport: "smb connect failed", "smb send failed", "smb recv closed",
//     "smb frame length invalid", "smb recv truncated", "smb timed out",
//     "bad SMB2 response header", "smb not connected"
//   set-up: "NEGOTIATE failed", "NEGOTIATE failed: server requires signing,
//     which this client does not support", "SESSION_SETUP round 1 rejected",
//     "SESSION_SETUP response too short", "bad security buffer",
//     "SESSION_SETUP failed: no random bytes for the client challenge",
//     "cannot parse NTLM challenge", "SMB authentication failed (bad
//     credentials?)" (also for a guest or anonymous session given to a named
//     user), "TREE_CONNECT failed"
//   files: "open failed: <path>", "CREATE response too short",
//     "QUERY_DIRECTORY failed", "READ failed", "download aborted",
//     "upload source error", "WRITE failed", "replace failed: <path>" (the
//     finished upload could not take the old file's place), "delete failed: <path>",
//     "delete failed: directory not empty: <path>",
//     "SMB rename not implemented yet"
//   A message caused by a refusal of the server ends with the status it gave,
//   by name: "open failed: /a/b (ACCESS_DENIED)", "TREE_CONNECT failed
//   (BAD_NETWORK_NAME)" (see smb_status_name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/ntlm.h"

namespace korvel::files {

struct SmbConfig {
  std::string host;  // also the server part of the share path
  std::int32_t port = 445;
  std::string user;
  std::string domain;  // may be empty
  std::string password;
  std::string share;  // never empty when connect is called
  std::int32_t timeout_ms = 15000;  // TCP connect
  std::int32_t io_timeout_ms = 30000;  // longest wait without progress on the connection
  // The same once the share is connected, for the steps that follow (0: io_timeout_ms);
  // it also caps pending_timeout_ms for those steps.
  std::int32_t step_timeout_ms = 0;
  std::int32_t pending_timeout_ms = 120000;  // wait for a final answer after STATUS_PENDING
};

struct Smb2Header {
  std::uint16_t credit_charge = 0;
  std::uint16_t command = 0;
  std::uint16_t credits = 0;  // requested, or granted in an answer
  std::uint32_t flags = 0;
  std::uint32_t next_command = 0;
  std::uint64_t message_id = 0;
  std::uint32_t tree_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t status = 0;  // NTSTATUS of an answer
};

struct SmbDirEntry {
  std::string name;  // UTF-8
  bool is_dir = false;
  std::int64_t size = 0;  // end of file; 0 for folders
  std::int64_t mtime = 0;  // last write time in Unix seconds; 0 when the server gives 0
  bool is_link = false;  // a reparse point: a symbolic link or junction on the server
  std::uint64_t file_id = 0;  // the server's number for the entry; 0 when it gives none
};

using SmbFileId = std::array<std::uint8_t, 16>;
// Takes each downloaded block; false stops the download.
using SmbSink = std::function<bool(const std::uint8_t* data, std::size_t n)>;
// Fills up to `capacity` bytes and sets `n` (0 at the end); false on a read error.
using SmbSource = std::function<bool(std::uint8_t* buffer, std::size_t capacity, std::size_t& n)>;

// Commands, statuses and sizes used by the client and its tests.
namespace smb2 {
inline constexpr std::uint16_t kNegotiate = 0;
inline constexpr std::uint16_t kSessionSetup = 1;
inline constexpr std::uint16_t kTreeConnect = 3;
inline constexpr std::uint16_t kCreate = 5;
inline constexpr std::uint16_t kClose = 6;
inline constexpr std::uint16_t kRead = 8;
inline constexpr std::uint16_t kWrite = 9;
inline constexpr std::uint16_t kQueryDirectory = 14;
inline constexpr std::uint16_t kSetInfo = 17;

inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusPending = 0x00000103;
inline constexpr std::uint32_t kStatusNoMoreFiles = 0x80000006;
inline constexpr std::uint32_t kStatusEndOfFile = 0xC0000011;
inline constexpr std::uint32_t kStatusMoreProcessing = 0xC0000016;
inline constexpr std::uint32_t kStatusDirectoryNotEmpty = 0xC0000101;
inline constexpr std::uint32_t kStatusObjectNameInvalid = 0xC0000033;
inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kStatusObjectPathNotFound = 0xC000003A;

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint32_t kIoSize = 65536;  // bytes per READ, WRITE and listing buffer
}  // namespace smb2

class SmbClient {
 public:
  SmbClient() = default;
  ~SmbClient();
  SmbClient(const SmbClient&) = delete;
  SmbClient& operator=(const SmbClient&) = delete;

  // NEGOTIATE, SESSION_SETUP (two rounds) and TREE_CONNECT to \\host\share.
  // On false the connection is closed and the ids are 0.
  bool connect(const SmbConfig& config, std::string& error);
  // Shuts the socket down and closes it; clears `connected` and the ids.
  void close();

  // One request and its answer. True when a well-formed answer arrived,
  // whatever its status; the caller judges `header.status`.
  bool transact(std::uint16_t command, const Bytes& request, Smb2Header& header, Bytes& response,
                std::string& error);

  // File operations on the connected share; paths are "/"-separated and
  // rooted at the share. They fail with "smb not connected" when no
  // connection is held.
  // `status`, when given, receives the server's answer to the CREATE.
  // `attributes`, when given, the opened entry's file attributes.
  bool create(const std::string& path, std::uint32_t access, std::uint32_t disposition,
              std::uint32_t options, SmbFileId& id, std::string& error,
              std::uint32_t* status = nullptr, std::uint32_t* attributes = nullptr);
  // Whether the server has an entry that it opens under `path` (a file or a
  // folder; the server may match the name whatever its case). False with
  // `error` when the server did not say. `is_directory`, when given, says
  // whether a found entry is a folder.
  bool exists(const std::string& path, bool& found, std::string& error,
              bool* is_directory = nullptr);
  void close_file(const SmbFileId& id);
  // Rows other than "." and ".." (those too with `with_dots`); the output is
  // cleared first. `pattern`: the names to list, with the server's wildcards.
  bool list_directory(const std::string& path, std::vector<SmbDirEntry>& out, std::string& error,
                      const std::string& pattern = "*", bool with_dots = false);
  bool download(const std::string& path, const SmbSink& sink, std::string& error);
  // Over an existing file into a hidden sibling (hidden_upload_sibling),
  // renamed over the file (SET_INFO FileRenameInformation, replacing it) only
  // once every block was written. Until then the sibling is marked for
  // deletion, so the server drops it on a failure and on a lost connection
  // alike; a server that ended without closing it has it removed by the
  // next connect to the same share (lost_uploads.h). After a success the
  // siblings that earlier uploads of the file left are removed.
  // The new file has the share's mode for new files: SMB2 carries no Unix
  // permissions to keep.
  // A folder or share that refuses the sibling (ACCESS_DENIED, or a name it
  // vetoes) gets the file written in place; a new name is written directly.
  bool upload(const std::string& path, const SmbSource& source, std::string& error);
  bool make_directory(const std::string& path, std::string& error);
  // Deletes a file or an empty folder; true only when the server confirmed it.
  bool remove(const std::string& path, bool is_directory, std::string& error);
  bool rename(const std::string& from, const std::string& to, std::string& error);

  // Takes an already connected socket as if `connect` had set up a session
  // and tree (for tests and fuzzers that play the server over a socket pair).
  void adopt_connected_socket(int fd, const SmbConfig& config);

  bool connected = false;
  std::uint64_t next_message_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t tree_id = 0;

  int socket_fd() const { return socket_; }

 private:
  bool negotiate(std::string& error);
  bool session_setup(const SmbConfig& config, std::string& error);
  bool tree_connect(const std::string& path, std::string& error);
  // The two halves of transact. Between them the caller may do its local work
  // (write the data before, read the data after) while the server works; one
  // request is still in flight at a time.
  bool send_request(std::uint16_t command, const Bytes& request, std::uint64_t& id,
                    std::string& error);
  bool receive_answer(std::uint64_t id, Smb2Header& header, Bytes& response, std::string& error);
  bool send_all(const std::uint8_t* head, std::size_t head_len, const Bytes& body,
                std::string& error);
  // One framed message: its header parsed into `header`, the rest in `body`.
  bool receive_frame(Smb2Header& header, Bytes& body, std::int64_t deadline_ms, std::string& error);
  bool recv_exact(std::uint8_t* data, std::size_t n, std::int64_t& deadline_ms, bool first,
                  std::string& error);
  bool require_connection(std::string& error) const;
  // CLOSE with its status; false only when the exchange itself failed.
  bool close_handle(const SmbFileId& id, std::uint32_t& status, std::string& error);
  // Deletes the hidden siblings of `path` that uploads cut off left.
  void remove_upload_leftovers(const std::string& path);
  // Every block of the source into the open file, from its start.
  bool write_file(const SmbFileId& file, const SmbSource& source, std::string& error);
  // SET_INFO of a file information class on an open entry; a refusal fails
  // with "SET_INFO failed (NAME)" and its status in `status`.
  bool set_file_info(const SmbFileId& id, std::uint8_t info_class, const Bytes& info,
                     std::string& error, std::uint32_t* status = nullptr);
  // The FileRenameInformation that moves an open file to `to`, replacing
  // whatever is there.
  static Bytes rename_information(const std::string& to);
  // Sets the delete disposition on an open entry; the server refuses a folder
  // that is not empty.
  bool set_delete_disposition(const SmbFileId& id, const std::string& path, std::string& error);

  int socket_ = -1;
  // Bytes read from the socket and not yet taken: [in_start_, in_end_) of in_.
  static constexpr std::size_t kInputBufferSize = 65536;
  Bytes in_;
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
  std::int32_t io_timeout_ms_ = 30000;
  std::int32_t pending_timeout_ms_ = 120000;
  std::string place_;  // server, account and share, for lost_uploads.h
};

// The SMB2 frame: a zero byte, the message length as 24-bit big-endian, then
// the message.
Bytes prepend_netbios_header(const Bytes& message);
// The 64 header bytes of a request (CreditCharge and CreditRequest as given,
// zero signature).
Bytes append_smb2_header(const Smb2Header& header);
// False for fewer than 64 bytes or a wrong ProtocolId.
bool parse_smb2_header(const std::uint8_t* data, std::size_t n, Smb2Header& header);
// The SESSION_SETUP request body around an NTLM message.
Bytes smb_session_setup_request(const Bytes& security_blob);
// "/" to "\", leading "\" removed: the share-relative name ("" is the root).
std::string to_smb_path(const std::string& path);
// Rows of a FileIdBothDirectoryInformation buffer, "." and ".." left out
// (unless `with_dots`), as are names that are empty or hold "/" or NUL. The
// walk stops at an entry that runs past the buffer.
std::vector<SmbDirEntry> parse_smb2_directory_info(const std::uint8_t* data, std::size_t n,
                                                   bool with_dots = false);

// The name of an NTSTATUS without its "STATUS_" prefix ("ACCESS_DENIED",
// "OBJECT_NAME_COLLISION", ...), or "status 0xC00000FF" for one not known here.
std::string smb_status_name(std::uint32_t status);
// " (NAME)": what a refused operation's message adds so that the server's
// reason is seen, e.g. "open failed: /made (OBJECT_NAME_COLLISION)".
std::string smb_status_suffix(std::uint32_t status);

// Answer handling, kept apart from the socket so that it can be driven alone.
// The server's security blob of a first SESSION_SETUP answer body.
bool smb_session_setup_blob(const Bytes& body, Bytes& blob, std::string& error);
// A READ answer: Data (the bytes at `data`, `n` of them, at most `asked`), End,
// or Failed with the message in `error`.
enum class SmbReadResult { Data, End, Failed };
SmbReadResult smb_read_answer(std::uint32_t status, const Bytes& body, std::uint32_t asked,
                              const std::uint8_t*& data, std::size_t& n, std::string& error);
// A QUERY_DIRECTORY answer: appends rows; `done` when the listing is complete.
bool smb_query_directory_answer(std::uint32_t status, const Bytes& body,
                                std::vector<SmbDirEntry>& out, bool& done, std::string& error,
                                bool with_dots = false);

}  // namespace korvel::files
