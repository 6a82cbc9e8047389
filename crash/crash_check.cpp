#include "crash/crash_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/fs.h"

namespace korvel::crash {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordPrefix = "korvel-shell-";
constexpr std::size_t kMaxReportName = 200;
constexpr std::size_t kShownFrames = 24;
constexpr std::size_t kMaxSymbolBytes = 120;

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// The marker's value; missing, empty or unreadable text counts as 0.
std::int64_t read_marker(const std::string& path) {
  const std::string text = read_whole_file(path);
  return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

bool is_record_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= kRecordPrefix.size() &&
         name.compare(0, kRecordPrefix.size(), kRecordPrefix) == 0 && path.extension() == ".ips";
}

// The newest record's path and marker time; an empty path when none is found.
// An error while listing ends the listing with what was found so far.
std::string find_newest_record(const std::string& reports_dir, std::int64_t& newest) {
  std::string best;
  newest = 0;
  std::error_code ec;
  fs::directory_iterator it(reports_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_record_name(path)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::int64_t when = static_cast<std::int64_t>(st.st_mtim.tv_sec) + kMarkerEpochOffset;
    // Strictly newer only: of two records with the same time the first listed wins.
    if (when > newest) {
      newest = when;
      best = path.string();
    }
  }
  return best;
}

// The fatal note without its line ending; the file is removed once used so the
// note belongs to one report only (a failed removal repeats it next time).
void take_fatal_note(const std::string& state_dir, CrashReport& report) {
  const std::string path = join(state_dir, "last-fatal.txt");
  std::string note = read_whole_file(path);
  if (note.empty()) return;
  while (!note.empty() && (note.back() == '\r' || note.back() == '\n')) note.pop_back();
  report.fatal = std::move(note);
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string frame_line(std::size_t index, const CrashFrame& frame) {
  std::string line = "  ";
  if (index < 10) line += ' ';
  line += std::to_string(index);
  line += "  " + frame.image + "  ";
  if (frame.symbol.size() > kMaxSymbolBytes) {
    line.append(frame.symbol, 0, kMaxSymbolBytes - 1);
    line += "…";
  } else {
    line += frame.symbol;
  }
  if (frame.symbol_offset != 0)
    line += " + " + std::to_string(static_cast<std::uint64_t>(frame.symbol_offset));
  if (!frame.source_file.empty()) {
    line += "  (" + frame.source_file;
    if (frame.source_line > 0) line += ":" + std::to_string(frame.source_line);
    line += ")";
  }
  return line;
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  std::string text;
  std::string error;
  if (!platform::read_whole_file(path, text, error)) return {};
  return text;
}

bool write_text_file(const std::string& path, const std::string& text) {
  std::error_code ignored;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes: a full disk shows only there.
  out.close();
  return !out.fail();
}

std::string crash_report_path(const std::string& state_dir, const CrashReport& report) {
  std::string name = report.incident_id;
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '+' || c == '/' || c == ':' || u < 0x20 || u == 0x7f) c = '-';
  }
  if (name.size() > kMaxReportName) {
    // Step back over at most three continuation bytes so a character is not split.
    std::size_t cut = kMaxReportName;
    while (cut > kMaxReportName - 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  if (name.empty()) name = "unknown";
  return (fs::path(state_dir) / "crash-reports" / (name + ".txt")).string();
}

std::string format_crash_report(const CrashReport& report) {
  std::string text = "Korvel crash report\n";
  text += "  app      " + report.app_version + "\n";
  text += "  os       " + report.os_version + "\n";
  text += "  when     " + report.timestamp + "\n";
  text += "  incident " + report.incident_id + "\n";
  text += "  signal   " + report.exception_type;
  if (!report.signal.empty()) text += " / " + report.signal;
  text += "\n";
  if (!report.note.empty()) text += "  note     " + report.note + "\n";
  if (!report.fatal.empty()) text += "  fatal    " + report.fatal + "\n";
  text += "  thread   " + std::to_string(report.faulting_thread) + " (faulting)\n";
  const std::size_t shown = std::min(report.frames.size(), kShownFrames);
  for (std::size_t i = 0; i < shown; ++i) text += frame_line(i, report.frames[i]) + "\n";
  if (report.frames.size() > kShownFrames)
    text += "  … " + std::to_string(report.frames.size() - kShownFrames) + " more frame(s)\n";
  return text;
}

CrashReport check_previous_crash(const std::string& reports_dir, const std::string& state_dir) {
  if (reports_dir.empty() || state_dir.empty()) return {};
  // lstat: a symbolic link is not taken for the directory it points to.
  struct stat st;
  if (::lstat(reports_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};

  const std::string marker = join(state_dir, "crash-last-seen");
  const std::int64_t last_seen = read_marker(marker);
  std::int64_t newest = 0;
  const std::string record = find_newest_record(reports_dir, newest);
  if (record.empty() || newest <= last_seen) return {};

  // Moved before reading, so a record that cannot be parsed is not read again.
  write_text_file(marker, std::to_string(newest));
  CrashReport report = parse_ips_crash_report(read_whole_file(record));
  if (!report.present) return {};

  take_fatal_note(state_dir, report);
  report.report_saved =
      write_text_file(crash_report_path(state_dir, report), format_crash_report(report));
  return report;
}

CrashNotice run_crash_check(const std::string& reports_dir, const std::string& state_dir,
                            bool chinese, std::FILE* err) {
  CrashNotice notice;
  const CrashReport report = check_previous_crash(reports_dir, state_dir);
  if (!report.present) return notice;

  const std::string path = crash_report_path(state_dir, report);
  notice.report_text = format_crash_report(report);
  std::fprintf(err, "[crash] previous run crashed (%s)\n%s\n", report.signal.c_str(),
               notice.report_text.c_str());
  if (report.report_saved) {
    std::fprintf(err, "[crash] report saved: %s\n", path.c_str());
    notice.report_file = path;
    notice.status_text = chinese ? "⚠️ 上次异常退出 — 崩溃报告已保存"
                                 : "⚠️ Previous run crashed — report saved";
  } else {
    std::fprintf(err, "[crash] report not saved\n");
    // No path to point at: the status says only what happened.
    notice.status_text = chinese ? "⚠️ 上次异常退出" : "⚠️ Previous run crashed";
  }
  notice.summary = report.signal;
  if (!report.note.empty()) notice.summary += " · " + report.note;
  if (!report.timestamp.empty()) notice.summary += " · " + report.timestamp;
  notice.visible = true;
  return notice;
}

CrashNotice startup_crash_check(bool chinese) { return run_crash_check("", "", chinese); }

}  // namespace korvel::crash
