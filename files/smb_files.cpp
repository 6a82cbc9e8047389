// The SMB2 file operations on the connected share: CREATE and CLOSE, folder
// listings, reads and writes, new folders and deletes.

#include <algorithm>
#include <limits>

#include "files/lost_uploads.h"
#include "files/remote_browse.h"
#include "files/smb_client.h"

namespace korvel::files {

namespace {

// CREATE parameters per use.
struct OpenKind {
  std::uint32_t access;
  std::uint32_t disposition;
  std::uint32_t options;
};
constexpr OpenKind kListDir{0x100081, 1, 0x1};
constexpr OpenKind kReadFile{0x120089, 1, 0x40};
constexpr OpenKind kWriteFile{0x120116, 5, 0x40};
// The hidden sibling of an upload that replaces a file: a new file only, and
// DELETE access so that it can be renamed over the file, or dropped, through
// the same handle.
constexpr OpenKind kWriteSibling{0x130116, 2, 0x40};
constexpr OpenKind kMakeDir{0x100080, 2, 0x1};
// Reading the attributes opens files and folders alike.
constexpr OpenKind kStatEntry{0x80, 1, 0};
// Deletes open with DELETE access only; the disposition is set afterwards so
// that the server says whether it will delete (a non-empty folder is refused
// there, where a delete-on-close open would be accepted and then ignored).
constexpr OpenKind kDeleteFile{0x10000, 1, 0x40};
constexpr OpenKind kDeleteDir{0x10000, 1, 0x1};

constexpr std::uint8_t kFileIdBothDirectoryInformation = 37;
constexpr std::uint8_t kInfoTypeFile = 1;
constexpr std::uint8_t kFileRenameInformation = 10;
constexpr std::uint8_t kFileDispositionInformation = 13;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeReparsePoint = 0x400;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
// 100-ns intervals between 1601-01-01 and 1970-01-01, in seconds.
constexpr std::uint64_t kFiletimeUnixOffset = 11644473600ull;

Bytes request_with_file_id(std::uint16_t structure, const SmbFileId& id) {
  Bytes b;
  append_u16_le(b, structure);
  append_u16_le(b, 0);
  append_u32_le(b, 0);
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

Bytes read_request(const SmbFileId& file, std::uint64_t offset) {
  Bytes b;
  append_u16_le(b, 49);
  b.push_back(0);  // padding
  b.push_back(0);  // flags
  append_u32_le(b, smb2::kIoSize);
  append_u64_le(b, offset);
  b.insert(b.end(), file.begin(), file.end());
  append_u32_le(b, 0);  // minimum count
  append_u32_le(b, 0);  // channel
  append_u32_le(b, 0);  // remaining bytes
  append_u16_le(b, 0);  // channel info offset
  append_u16_le(b, 0);  // channel info length
  b.push_back(0);
  return b;
}

}  // namespace

std::string to_smb_path(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  const std::size_t first = out.find_first_not_of('\\');
  return first == std::string::npos ? std::string() : out.substr(first);
}

std::vector<SmbDirEntry> parse_smb2_directory_info(const std::uint8_t* data, std::size_t n,
                                                   bool with_dots) {
  std::vector<SmbDirEntry> rows;
  if (n < 104) return rows;
  // 64-bit sums: offsets and name lengths come from the server.
  std::uint64_t p = 0;
  for (;;) {
    const std::uint8_t* e = data + p;
    const std::uint64_t name_len = read_u32_le(e + 60);
    if (p + 104 + name_len > n) break;
    SmbDirEntry row;
    row.name = utf16le_to_utf8(e + 104, static_cast<std::size_t>(name_len));
    const bool dot = row.name == "." || row.name == "..";
    if ((dot && with_dots) || is_plain_entry_name(row.name)) {
      const std::uint64_t write_time = read_u64_le(e + 24);
      const std::uint64_t end_of_file = read_u64_le(e + 40);
      const std::uint32_t attributes = read_u32_le(e + 56);
      row.is_dir = (attributes & kAttributeDirectory) != 0;
      row.is_link = (attributes & kAttributeReparsePoint) != 0;
      row.size = row.is_dir ? 0
                            : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  end_of_file, std::numeric_limits<std::int64_t>::max()));
      row.mtime = write_time == 0 ? 0
                                  : static_cast<std::int64_t>(write_time / 10000000) -
                                        static_cast<std::int64_t>(kFiletimeUnixOffset);
      row.file_id = read_u64_le(e + 96);
      rows.push_back(std::move(row));
    }
    const std::uint32_t next = read_u32_le(e);
    if (next == 0) break;
    p += next;
    if (p + 104 > n) break;
  }
  return rows;
}

SmbReadResult smb_read_answer(std::uint32_t status, const Bytes& body, std::uint32_t asked,
                              const std::uint8_t*& data, std::size_t& n, std::string& error) {
  data = nullptr;
  n = 0;
  if (status == smb2::kStatusEndOfFile) return SmbReadResult::End;
  if (status != smb2::kStatusOk) {
    error = "READ failed" + smb_status_suffix(status);
    return SmbReadResult::Failed;
  }
  if (body.size() < 16) {
    error = "READ failed";
    return SmbReadResult::Failed;
  }
  const std::uint64_t offset = read_u16_le(body.data() + 2);
  const std::uint64_t length = read_u32_le(body.data() + 4);
  if (length == 0) return SmbReadResult::End;
  // Data that does not fit, or more than was asked for, would leave a hole or
  // a wrong file: the download fails instead.
  if (length > asked || offset < 64 || offset - 64 + length > body.size()) {
    error = "READ failed";
    return SmbReadResult::Failed;
  }
  data = body.data() + (offset - 64);
  n = static_cast<std::size_t>(length);
  return SmbReadResult::Data;
}

bool smb_query_directory_answer(std::uint32_t status, const Bytes& body,
                                std::vector<SmbDirEntry>& out, bool& done, std::string& error,
                                bool with_dots) {
  done = true;
  if (status == smb2::kStatusNoMoreFiles) return true;
  if (status != smb2::kStatusOk) {
    error = "QUERY_DIRECTORY failed" + smb_status_suffix(status);
    return false;
  }
  if (body.size() <= 7) return true;
  const std::uint64_t offset = read_u16_le(body.data() + 2);
  const std::uint64_t length = read_u32_le(body.data() + 4);
  if (offset < 64 || offset - 64 + length > body.size()) {
    error = "QUERY_DIRECTORY failed";
    return false;
  }
  // An empty buffer with success would be asked for again and again.
  if (length == 0) return true;
  const auto rows = parse_smb2_directory_info(body.data() + (offset - 64), length, with_dots);
  out.insert(out.end(), rows.begin(), rows.end());
  done = false;
  return true;
}

// ---------------------------------------------------------------------------

namespace {
// A backslash is the server's separator: a name holding one (which a share
// may list, made there by a user of the server's own system) would be sent
// as a path one level deeper and open another entry than the one shown.
bool reachable_name(const std::string& path, std::string& error) {
  if (path.find('\\') == std::string::npos) return true;
  error = "Name with a backslash cannot be reached over SMB: " + path;
  return false;
}
}  // namespace

bool SmbClient::create(const std::string& path, std::uint32_t access, std::uint32_t disposition,
                       std::uint32_t options, SmbFileId& id, std::string& error,
                       std::uint32_t* status, std::uint32_t* attributes) {
  if (!require_connection(error) || !reachable_name(path, error)) return false;
  const Bytes name = utf8_to_utf16le(to_smb_path(path));
  Bytes b;
  append_u16_le(b, 57);
  b.push_back(0);  // security flags
  b.push_back(0);  // no oplock
  append_u32_le(b, 2);  // impersonation
  append_u64_le(b, 0);  // create flags
  append_u64_le(b, 0);  // reserved
  append_u32_le(b, access);
  append_u32_le(b, 0);  // attributes
  append_u32_le(b, 7);  // share read, write and delete
  append_u32_le(b, disposition);
  append_u32_le(b, options);
  append_u16_le(b, 64 + 56);
  append_u16_le(b, static_cast<std::uint16_t>(name.size()));
  append_u32_le(b, 0);  // no create contexts
  append_u32_le(b, 0);
  if (name.empty()) {
    b.push_back(0);  // the buffer is never empty
  } else {
    b.insert(b.end(), name.begin(), name.end());
  }
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kCreate, b, h, resp, error)) return false;
  if (status) *status = h.status;
  if (h.status != smb2::kStatusOk) {
    error = "open failed: " + path + smb_status_suffix(h.status);
    return false;
  }
  if (resp.size() < 80) {
    error = "CREATE response too short";
    return false;
  }
  std::copy(resp.begin() + 64, resp.begin() + 80, id.begin());
  if (attributes) *attributes = read_u32_le(resp.data() + 56);
  return true;
}

bool SmbClient::exists(const std::string& path, bool& found, std::string& error,
                       bool* is_directory) {
  SmbFileId id{};
  std::uint32_t status = smb2::kStatusOk;
  std::uint32_t attributes = 0;
  std::string why;
  if (create(path, kStatEntry.access, kStatEntry.disposition, kStatEntry.options, id, why, &status,
             &attributes)) {
    close_file(id);
    found = true;
    if (is_directory) *is_directory = (attributes & kAttributeDirectory) != 0;
    return true;
  }
  // A name the server cannot hold names nothing there; the copy itself then
  // fails with the server's reason.
  if (status == smb2::kStatusObjectNameNotFound || status == smb2::kStatusObjectPathNotFound ||
      status == smb2::kStatusObjectNameInvalid) {
    found = false;
    return true;
  }
  error = why;
  return false;
}

bool SmbClient::close_handle(const SmbFileId& id, std::uint32_t& status, std::string& error) {
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kClose, request_with_file_id(24, id), h, resp, error)) return false;
  status = h.status;
  return true;
}

void SmbClient::close_file(const SmbFileId& id) {
  std::uint32_t status = 0;
  std::string ignored;
  close_handle(id, status, ignored);
}

bool SmbClient::list_directory(const std::string& path, std::vector<SmbDirEntry>& out,
                               std::string& error, const std::string& pattern, bool with_dots) {
  out.clear();
  SmbFileId dir{};
  if (!create(path, kListDir.access, kListDir.disposition, kListDir.options, dir, error))
    return false;
  const Bytes wanted = utf8_to_utf16le(pattern);
  for (bool first = true;; first = false) {
    Bytes b;
    append_u16_le(b, 33);
    b.push_back(kFileIdBothDirectoryInformation);
    b.push_back(first ? 1 : 0);  // restart the scan
    append_u32_le(b, 0);  // file index
    b.insert(b.end(), dir.begin(), dir.end());
    append_u16_le(b, 64 + 32);
    append_u16_le(b, static_cast<std::uint16_t>(wanted.size()));
    append_u32_le(b, smb2::kIoSize);
    b.insert(b.end(), wanted.begin(), wanted.end());
    Smb2Header h;
    Bytes resp;
    bool done = false;
    if (!transact(smb2::kQueryDirectory, b, h, resp, error) ||
        !smb_query_directory_answer(h.status, resp, out, done, error, with_dots)) {
      out.clear();
      close_file(dir);
      return false;
    }
    if (done) break;
  }
  close_file(dir);
  return true;
}

bool SmbClient::download(const std::string& path, const SmbSink& sink, std::string& error) {
  SmbFileId file{};
  if (!create(path, kReadFile.access, kReadFile.disposition, kReadFile.options, file, error))
    return false;
  // Each block is handed to the sink only after the request for the next one
  // went out, so the local write overlaps the server's read. The two answers
  // take turns in two buffers.
  Bytes answers[2];
  int cur = 0;
  std::uint64_t offset = 0;
  std::uint64_t id = 0;
  bool ok = send_request(smb2::kRead, read_request(file, offset), id, error);
  while (ok) {
    Smb2Header h;
    if (!receive_answer(id, h, answers[cur], error)) {
      ok = false;
      break;
    }
    const std::uint8_t* data = nullptr;
    std::size_t n = 0;
    const SmbReadResult r = smb_read_answer(h.status, answers[cur], smb2::kIoSize, data, n, error);
    if (r == SmbReadResult::End) break;
    if (r == SmbReadResult::Failed) {
      ok = false;
      break;
    }
    offset += n;
    if (!send_request(smb2::kRead, read_request(file, offset), id, error)) {
      ok = false;
      break;
    }
    cur ^= 1;
    if (!sink(data, n)) {
      error = "download aborted";
      ok = false;
      // The request already sent is answered before the file is closed.
      Smb2Header ignored;
      std::string receive_error;
      receive_answer(id, ignored, answers[cur], receive_error);
      break;
    }
  }
  close_file(file);
  return ok;
}

bool SmbClient::upload(const std::string& path, const SmbSource& source, std::string& error) {
  // Over an existing file the data goes to a hidden sibling that takes its
  // place only once written whole, so a failed, cut or cancelled upload leaves
  // the old file as it was. SMB2 carries no Unix permissions to copy: the new
  // file has what the share gives new files.
  bool found = false;
  bool is_directory = false;
  std::string why;
  std::string temp;
  SmbFileId file{};
  if (exists(path, found, why, &is_directory) && found && !is_directory) {
    temp = hidden_upload_sibling(path);
    std::uint32_t status = smb2::kStatusOk;
    if (!create(temp, kWriteSibling.access, kWriteSibling.disposition, kWriteSibling.options, file,
                why, &status)) {
      // A folder the user may not write to, holding a file they may, or a
      // share that refuses names starting with a dot (veto files): the file
      // is written in place, the only way there is.
      const bool refused_here =
          status == kStatusAccessDenied || status == smb2::kStatusObjectNameNotFound ||
          status == smb2::kStatusObjectPathNotFound || status == smb2::kStatusObjectNameInvalid;
      if (!connected || !refused_here) {
        error = why;
        return false;
      }
      temp.clear();
    }
  }
  if (temp.empty() &&
      !create(path, kWriteFile.access, kWriteFile.disposition, kWriteFile.options, file, error))
    return false;
  // Until it is complete the sibling is marked for deletion: when the
  // connection is lost on the way (a time-out, a broken link), the server
  // drops it as it closes the handle, and no partial file is left behind.
  const bool marked =
      !temp.empty() && set_file_info(file, kFileDispositionInformation, Bytes{1}, why);
  bool ok = write_file(file, source, error);
  if (!temp.empty()) {
    std::uint32_t status = smb2::kStatusOk;
    if (ok && marked && !set_file_info(file, kFileDispositionInformation, Bytes{0}, error))
      ok = false;
    if (ok &&
        !set_file_info(file, kFileRenameInformation, rename_information(path), error, &status)) {
      ok = false;
      if (status != smb2::kStatusOk) error = "replace failed: " + path + smb_status_suffix(status);
    }
    // The server drops the sibling when its handle closes.
    if (!ok) set_file_info(file, kFileDispositionInformation, Bytes{1}, why);
  }
  close_file(file);
  // A server that lost the connection without closing the handle (its
  // process ended) keeps the sibling: the next connect here removes it.
  if (!ok && !temp.empty() && !connected) remember_lost_upload(place_, temp);
  if (ok && !temp.empty()) remove_upload_leftovers(path);
  return ok;
}

void SmbClient::remove_upload_leftovers(const std::string& path) {
  // What earlier uploads of this file left behind when their connection was
  // lost is of no use now.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = path.substr(dir.size() + (slash == std::string::npos ? 0 : 1));
  std::vector<SmbDirEntry> rows;
  std::string ignored;
  if (!list_directory(dir.empty() ? std::string("/") : dir, rows, ignored, "." + name + ".*.part"))
    return;
  for (const SmbDirEntry& row : rows)
    if (!row.is_dir && is_hidden_upload_sibling(row.name, name))
      remove(dir + "/" + row.name, false, ignored);
}

bool SmbClient::write_file(const SmbFileId& file, const SmbSource& source, std::string& error) {
  // The next block is read from the source while the server writes the one
  // before; the two requests take turns in two buffers.
  Bytes blocks[2];
  const auto fill = [&](Bytes& b, std::size_t& n) {
    b.resize(48 + smb2::kIoSize);
    n = 0;
    const bool read = source(b.data() + 48, smb2::kIoSize, n);
    n = std::min<std::size_t>(n, smb2::kIoSize);
    b.resize(48 + n);
    return read;
  };
  int cur = 0;
  std::size_t n = 0;
  bool ok = fill(blocks[cur], n);
  if (!ok) error = "upload source error";
  std::uint64_t offset = 0;
  Bytes resp;
  while (ok && n > 0) {
    Bytes& b = blocks[cur];
    Bytes head;
    append_u16_le(head, 49);
    append_u16_le(head, 64 + 48);  // data offset
    append_u32_le(head, static_cast<std::uint32_t>(n));
    append_u64_le(head, offset);
    head.insert(head.end(), file.begin(), file.end());
    // Channel, remaining bytes, channel info offset and length, flags: zero.
    std::fill(b.begin(), b.begin() + 48, 0);
    std::copy(head.begin(), head.end(), b.begin());
    std::uint64_t id = 0;
    if (!send_request(smb2::kWrite, b, id, error)) {
      ok = false;
      break;
    }
    std::size_t next = 0;
    const bool source_ok = fill(blocks[cur ^ 1], next);
    Smb2Header h;
    if (!receive_answer(id, h, resp, error)) {
      ok = false;
      break;
    }
    // A short count would leave a hole in the remote file.
    if (h.status != smb2::kStatusOk || resp.size() < 8 || read_u32_le(resp.data() + 4) != n) {
      error = "WRITE failed";
      if (h.status != smb2::kStatusOk) error += smb_status_suffix(h.status);
      ok = false;
      break;
    }
    if (!source_ok) {
      error = "upload source error";
      ok = false;
      break;
    }
    offset += n;
    n = next;
    cur ^= 1;
  }
  return ok;
}

bool SmbClient::make_directory(const std::string& path, std::string& error) {
  SmbFileId dir{};
  if (!create(path, kMakeDir.access, kMakeDir.disposition, kMakeDir.options, dir, error))
    return false;
  close_file(dir);
  return true;
}

bool SmbClient::set_file_info(const SmbFileId& id, std::uint8_t info_class, const Bytes& info,
                              std::string& error, std::uint32_t* status) {
  Bytes b;
  append_u16_le(b, 33);
  b.push_back(kInfoTypeFile);
  b.push_back(info_class);
  append_u32_le(b, static_cast<std::uint32_t>(info.size()));
  append_u16_le(b, 64 + 32);  // buffer offset
  append_u16_le(b, 0);
  append_u32_le(b, 0);  // additional information
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), info.begin(), info.end());
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kSetInfo, b, h, resp, error)) return false;
  if (status) *status = h.status;
  if (h.status != smb2::kStatusOk) {
    error = "SET_INFO failed" + smb_status_suffix(h.status);
    return false;
  }
  return true;
}

Bytes SmbClient::rename_information(const std::string& to) {
  const Bytes name = utf8_to_utf16le(to_smb_path(to));
  // Replace an existing file (1), seven reserved bytes, and a root directory
  // of 0: the name is relative to the share.
  Bytes b(16, 0);
  b[0] = 1;
  append_u32_le(b, static_cast<std::uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  // Servers take no buffer shorter than the structure with its first
  // character.
  if (b.size() < 24) b.resize(24, 0);
  return b;
}

bool SmbClient::set_delete_disposition(const SmbFileId& id, const std::string& path,
                                       std::string& error) {
  std::uint32_t status = smb2::kStatusOk;
  if (set_file_info(id, kFileDispositionInformation, Bytes{1}, error, &status)) return true;
  if (status == smb2::kStatusDirectoryNotEmpty)
    error = "delete failed: directory not empty: " + path;
  else if (status != smb2::kStatusOk) error = "delete failed: " + path + smb_status_suffix(status);
  return false;
}

bool SmbClient::remove(const std::string& path, bool is_directory, std::string& error) {
  const OpenKind& kind = is_directory ? kDeleteDir : kDeleteFile;
  SmbFileId id{};
  if (!create(path, kind.access, kind.disposition, kind.options, id, error)) return false;
  if (!set_delete_disposition(id, path, error)) {
    close_file(id);
    return false;
  }
  // The server deletes at the close; its answer says whether it did.
  std::uint32_t status = 0;
  if (!close_handle(id, status, error)) return false;
  if (status != smb2::kStatusOk) {
    error = "delete failed: " + path + smb_status_suffix(status);
    return false;
  }
  return true;
}

bool SmbClient::rename(const std::string& from, const std::string& to, std::string& error) {
  if (!reachable_name(from, error) || !reachable_name(to, error)) return false;
  error = "SMB rename not implemented yet";
  return false;
}

}  // namespace korvel::files
