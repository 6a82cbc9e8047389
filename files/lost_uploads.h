#pragma once
// Hidden upload siblings (hidden_upload_sibling) that an FTP or SMB upload
// could not remove because its connection was lost while it wrote them. They
// are remembered for the rest of the run, by server, account and share, and
// the next channel that connects there removes them (best effort), instead of
// leaving them until the next successful upload of the same file.
//
// Only siblings whose data was still being written are remembered: one that
// was complete may be the only copy left of a file whose old version the
// server already dropped, and it stays.
//
// Threads: any (the connect thread and the UI thread); one process-wide lock.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::files {

// The place a channel connects to: protocol, account, server, port and (for
// SMB) share, as one key.
std::string lost_upload_place(const std::string& protocol, const std::string& user,
                              const std::string& host, std::int32_t port,
                              const std::string& share = {});

// Remembers the sibling `path` (as the channel's client names it) for `place`.
void remember_lost_upload(const std::string& place, const std::string& path);

// The siblings remembered for `place`, which are forgotten: a removal that
// fails is not tried again.
std::vector<std::string> take_lost_uploads(const std::string& place);

}  // namespace korvel::files
