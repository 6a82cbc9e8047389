#pragma once
// The start-up crash check: the newest crash record of this program in a reports
// directory that is newer than the last one handled becomes a text report in the
// state directory, and the record's details come back for a notice in the window.
//
// Crash records are written by a system crash reporter ("korvel-shell-*.ips");
// Linux has none, so the program's own start passes empty directories and the
// check finds no crash without touching any file (startup_crash_check). It is
// built for directories that a caller gives.
//
// Files in the state directory:
//   crash-last-seen   the marker: the newest handled record's modification time
//                     as whole seconds since 1601-01-01 UTC (Unix seconds plus
//                     11644473600), decimal text;
//   last-fatal.txt    an optional one-line note of a fatal error, read into the
//                     next report and then deleted;
//   crash-reports/    the text reports, one "<incident>.txt" per crash.
//
// Runs once on the main thread before the window starts; no shared state.
// Nothing here installs a signal handler.

#include <cstdint>
#include <cstdio>
#include <string>

#include "crash/crash_record.h"

namespace korvel::crash {

// Seconds between 1601-01-01 and 1970-01-01, the scale of the marker.
inline constexpr std::int64_t kMarkerEpochOffset = 11644473600;

// The newest unhandled record turned into a report, or a default report (no
// crash) when either directory is empty, the reports directory is not a real
// directory (a symbolic link counts as none), no newer record exists, or the
// record does not parse. The marker moves before the record is read, so a
// record that cannot be parsed is not looked at again. `report_saved` tells
// whether the text report was written.
CrashReport check_previous_crash(const std::string& reports_dir, const std::string& state_dir);

// <state_dir>/crash-reports/<name>.txt, the name made from incident_id: space,
// "+", "/", ":", NUL and every other control byte become "-", the name is cut to
// at most 200 bytes (never inside a UTF-8 sequence), and an empty one reads
// "unknown". The file therefore always lands inside crash-reports.
std::string crash_report_path(const std::string& state_dir, const CrashReport& report);

// The text report: a header, the record's fields, the fatal note, and at most 24
// frame lines followed by a count of the frames left out.
std::string format_crash_report(const CrashReport& report);

// The whole regular file at `path`; empty when it cannot be read (a FIFO or
// device is refused rather than waited on).
std::string read_whole_file(const std::string& path);

// Creates the missing parent folders (errors ignored), replaces the file's
// content with `text`, and returns whether everything was written.
bool write_text_file(const std::string& path, const std::string& text);

// What the window shows of a crash found at start; `visible` false when none.
struct CrashNotice {
  bool visible = false;  // opens the crash banner
  std::string summary;  // signal · note · timestamp
  std::string report_text;  // format_crash_report
  std::string report_file;  // the saved report's path; empty when it was not saved
  std::string status_text;  // the status line in the UI language
};

// The start-up step of main: runs the check with the given directories and,
// when it finds a crash, writes the "[crash]" lines to `err` and fills the
// notice. The path is named as saved only when the report was written;
// otherwise the lines say it was not saved and the status names only the
// crash ("⚠️ Previous run crashed" / "⚠️ 上次异常退出").
CrashNotice run_crash_check(const std::string& reports_dir, const std::string& state_dir,
                            bool chinese, std::FILE* err = stderr);

// The call main makes: this platform has no crash reporter, so both directories
// are empty, no file is read or written, and the notice stays hidden.
CrashNotice startup_crash_check(bool chinese);

}  // namespace korvel::crash
