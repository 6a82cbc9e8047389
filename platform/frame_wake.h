#pragma once
// A process-wide nudge for the window's frame loop: threads that produce
// something the window shows (terminal output, a remote picture) call
// `frame_wake` after publishing it, so a loop waiting between frames looks at
// once instead of at its next deadline. The window installs the function while
// it runs; without one the call does nothing.
//
// Threads: any thread may call frame_wake; set_frame_wake on the UI thread.

namespace korvel::platform {

using FrameWakeFn = void (*)();

// Installs `fn` (null removes it).
void set_frame_wake(FrameWakeFn fn);
// Calls the installed function, if any. Cheap enough for every read.
void frame_wake();

}  // namespace korvel::platform
