#pragma once
// Icons drawn from panels (rounded rectangles, discs, rings, outlines and
// rotated bars): coloured tiles with a white symbol, the monochrome sidebar
// icons and the monochrome toolbar icons. Shapes drawn in the background colour
// hollow the others out, so they only look right on exactly that colour.
//
// Threads: UI thread only. Appends to the caller's panel list.

#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

enum class TileIcon : int {
  Terminal = 0,
  Monitor = 1,
  Folder = 2,
  Key = 3,
  Certificate = 4,
  Fingerprint = 5,
  SecurityKey = 6,
  Moon = 7,
  Scroll = 8,
  Transfer = 9,
  Document = 10,
  Keyboard = 11,
  Info = 12,
  Forward = 13,
};

enum class SidebarIcon : int {
  Hosts = 0,
  Keychain = 1,
  PortForwarding = 2,
  Snippets = 3,
  History = 4,
  KnownHosts = 5,
  ConnectionLog = 6,
  Settings = 7,
};

enum class ToolbarIcon : int {
  Grid = 0,
  List = 1,
  Narrowing = 2,
  Refresh = 3,
  Search = 4,
  Add = 5,
  Account = 6,
};

// A rounded tile with a lighter top and the kind's symbol in white, sized from
// the rect (designed on a 32-unit tile). Unknown kinds draw the tile alone.
void draw_icon_tile(PanelList& panels, const UiRect& rect, const UiColor& tile, TileIcon kind);

// Fixed-size icons centred on the rect; unknown kinds draw nothing. `background`
// must be the colour behind the icon.
void draw_sidebar_icon(PanelList& panels, SidebarIcon kind, const UiRect& rect, const UiColor& icon,
                       const UiColor& background);
void draw_toolbar_icon(PanelList& panels, ToolbarIcon kind, const UiRect& rect, const UiColor& icon,
                       const UiColor& background);

// The icon of a sidebar row: the index for 0 to 7, Settings for anything else.
SidebarIcon clamp_sidebar_icon(int index);

}  // namespace korvel::ui
