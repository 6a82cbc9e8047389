#pragma once
// A local shell on a pseudo terminal: the user's shell ($SHELL, else /bin/sh)
// started on a new pty, TERM=xterm-256color, in a session of its own whose
// controlling terminal is the pty's slave side. The master is opened
// close-on-exec, so no child spawned by another thread meanwhile inherits it.

#include <sys/types.h>
#include <string>

namespace korvel::platform {

struct PtyShell {
  int master_fd = -1;  // blocking, close-on-exec; reads and writes the shell's terminal
  pid_t pid = -1;  // the shell, leader of its own session and process group
};

// Starts the shell on a new pseudo terminal of rows x cols (24 x 80 when a
// value is not positive). On failure `err` says which step failed.
bool pty_start_shell(int rows, int cols, PtyShell& out, std::string& err);

// True once the child has ended; it is reaped then (later calls stay true).
bool pty_child_exited(pid_t pid);

// A descriptor that polls readable once the child has ended (it is not
// reaped by it), close-on-exec; -1 where the kernel offers none.
int pty_child_exit_fd(pid_t pid);

// Ends the shell: SIGHUP to its process group, up to `grace_ms` for it to go,
// then SIGKILL; the child is always reaped. `foreground` is the terminal's
// foreground process group as it was before the terminal was hung up
// (pty_foreground_group), or -1: when the shell has to be killed, that job is
// killed with it, as long as it still belongs to the shell's session. The
// master descriptor is the caller's to close (closing it hangs the terminal
// up as well).
void pty_end_shell(pid_t pid, int grace_ms, pid_t foreground = -1);

// As pty_end_shell, but the caller does not wait: the hangup goes out at
// once, while the grace time, the kill and the reaping run on a thread of
// their own. A window closing a tab stays responsive meanwhile.
void pty_end_shell_in_background(pid_t pid, int grace_ms, pid_t foreground = -1);

// Waits until every shell handed to pty_end_shell_in_background has ended
// and been reaped. The program calls it before it exits, so that no shell or
// job it started outlives it; it is called again at exit in any case.
void pty_wait_ended_shells();

// The foreground process group of the shell's terminal, read on the master;
// -1 when it cannot be told.
pid_t pty_foreground_group(int master_fd);

}  // namespace korvel::platform
