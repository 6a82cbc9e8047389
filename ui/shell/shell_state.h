#pragma once
// The state `main` hands the window and the options of the run live with the
// host operations, below the window, so both sides share one record; the window
// names them in its own namespace.

#include "app/host/shell_state.h"
#include "app/host/window_options.h"

namespace korvel::ui {

using app::HostDraft;
using app::preferences_differ;
using app::SessionStatusInfo;
using app::TabItem;
using app::UiPage;
using app::UiShellState;
using app::UiShellWindowOptions;
using app::ViewRect;

}  // namespace korvel::ui
