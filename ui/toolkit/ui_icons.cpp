/*
 * Builds icons out of plain panels, appended to the caller's list, with no image data. Order
 * within an icon matters: holes and gaps are later panels in the background colour laid over
 * earlier ones, not transparency. Tile icons paint their own background and scale with its width,
 * while sidebar and toolbar icons have fixed sizes, take only their centre from the rectangle and
 * need the colour behind them passed in as b.
 */
#include "ui/toolkit/ui_icons.h"

#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_widgets.h"

#include <cmath>

namespace korvel::ui {

namespace {

const UiColor kWhite{1, 1, 1, 1};

// The shapes of one icon, in one colour unless a call says otherwise.
struct Shapes {
  // Held by reference, so a Shapes must not outlive the list; each call appends to it at once.
  PanelList& panels;
  UiColor color;

  void rect(float x, float y, float w, float h, float r) { rect(x, y, w, h, r, color); }
  void rect(float x, float y, float w, float h, float r, const UiColor& c) {
    panels.push_back(make_panel(x, y, w, h, r, c));
  }
  void outline(float x, float y, float w, float h, float r, float b) {
    draw_rect_outline(panels, x, y, w, h, r, b, color);
  }
  void bar(float cx, float cy, float length, float thickness, float angle) {
    draw_rotated_bar(panels, cx, cy, length, thickness, angle, color);
  }
  void ring(float cx, float cy, float radius, float thickness, const UiColor& inner) {
    draw_ring(panels, cx, cy, radius, thickness, color, inner);
  }
};

// Works on a copy and leaves alpha alone; a factor below 1 darkens.
UiColor scaled_rgb(UiColor c, float factor) {
  c.r *= factor, c.g *= factor, c.b *= factor;
  return c;
}

}  // namespace

void draw_icon_tile(PanelList& panels, const UiRect& rect, const UiColor& tile, TileIcon kind) {
  const UiColor top = mix_rgb(tile, kWhite, 0.14f);
  PanelInstance p = make_panel(rect, 0.24f * rect.w, tile);
  set_panel_color(p.fill0, top);
  panels.push_back(p);

  // Shapes are laid out on a grid 32 units wide: a tile 48 wide gives u = 1.5, so a bar of 7.2u is
  // 10.8 long. Height only moves the centre, so a tile that is not square does not stretch its
  // glyph.
  const float u = rect.w / 32, cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
  Shapes s{panels, kWhite};
  switch (kind) {
    case TileIcon::Terminal:
      // Angles are in radians. Half the bar's length times sin 0.66 is about 2.2u, close to the
      // 2.3u offset from cy, so the two mirrored bars meet at one end as a chevron. Changing
      // length, angle or offset alone opens the joint.
      s.bar(cx - 4.2f * u, cy - 2.3f * u, 7.2f * u, 2.2f * u, 0.66f);
      s.bar(cx - 4.2f * u, cy + 2.3f * u, 7.2f * u, 2.2f * u, -0.66f);
      s.rect(cx + 1.2f * u, cy + 4.6f * u, 7.5f * u, 2.2f * u, 1.1f * u);
      break;
    case TileIcon::Monitor:
      s.outline(cx - 9 * u, cy - 7.5f * u, 18 * u, 12 * u, 2.5f * u, 2.2f * u);
      s.rect(cx - 1.1f * u, cy + 4.5f * u, 2.2f * u, 3.5f * u, 0);
      s.rect(cx - 5 * u, cy + 7.2f * u, 10 * u, 2.2f * u, 1.1f * u);
      break;
    // The braces keep x0 local; without them the later case labels would jump past its
    // initialisation, which C++ rejects.
    case TileIcon::Folder: {
      const float x0 = cx - 9.5f * u;
      s.rect(x0, cy - 7.5f * u, 8 * u, 5 * u, 1.5f * u);
      s.rect(x0, cy - 5 * u, 19 * u, 13 * u, 2.5f * u);
      s.rect(x0, cy - 3.2f * u, 19 * u, 1.3f * u, 0, with_alpha(scaled_rgb(tile, 0.9f), 0.55f));
      break;
    }
    case TileIcon::Key:
      s.rect(cx - 10 * u, cy - 5 * u, 10 * u, 10 * u, 5 * u);
      // The hole in the key's head, in the tile's colour, so it has to follow the disc it covers.
      s.rect(cx - 7 * u, cy - 2 * u, 4 * u, 4 * u, 2 * u, tile);
      s.rect(cx - u, cy - 1.1f * u, 11 * u, 2.2f * u, 1.1f * u);
      s.rect(cx + 5 * u, cy, 2.2f * u, 4.5f * u, 1.1f * u);
      s.rect(cx + 8.4f * u, cy, 2.2f * u, 3.5f * u, 1.1f * u);
      break;
    case TileIcon::Certificate:
      s.outline(cx - 8 * u, cy - 9 * u, 16 * u, 18 * u, 2.5f * u, 1.98f * u);
      s.rect(cx - 4.5f * u, cy - 4.5f * u, 9 * u, 1.8f * u, 0.9f * u);
      s.rect(cx - 4.5f * u, cy - u, 6 * u, 1.8f * u, 0.9f * u);
      s.rect(cx + 0.5f * u, cy + 2.5f * u, 5 * u, 5 * u, 2.5f * u);
      break;
    // Each outline has a corner radius of half its side, which makes it a circle. Radii differ by
    // 3.2u and lines are 1.7u thick, leaving 1.5u between neighbours.
    case TileIcon::Fingerprint:
      for (const float d : {9.5f * u, 6.3f * u, 3.1f * u})
        s.outline(cx - d, cy - d, 2 * d, 2 * d, d, 1.7f * u);
      s.rect(cx - 1.1f * u, cy - 1.1f * u, 2.2f * u, 2.2f * u, 1.1f * u);
      break;
    case TileIcon::SecurityKey:
      s.rect(cx - 10 * u, cy - 5 * u, 15 * u, 10 * u, 5 * u);
      s.rect(cx - 7.5f * u, cy - 2 * u, 4 * u, 4 * u, 2 * u, tile);
      s.rect(cx + 5 * u, cy - 3 * u, 5 * u, 6 * u, 1.2f * u);
      break;
    case TileIcon::Moon:
      s.rect(cx - 8 * u, cy - 8 * u, 16 * u, 16 * u, 8 * u);
      // Covers the upper right of the disc to leave a crescent. Its colour is a mix of the two
      // tile colours rather than plain tile, as the tile's first fill was set to the lighter one.
      s.rect(cx - 3 * u, cy - 11 * u, 15 * u, 15 * u, 7.5f * u, mix_rgb(tile, top, 0.4f));
      break;
    case TileIcon::Scroll:
      s.rect(cx - 1.1f * u, cy - 8 * u, 2.2f * u, 16 * u, 1.1f * u);
      s.bar(cx - 2.6f * u, cy - 6 * u, 6.5f * u, 2.2f * u, -0.8f);
      s.bar(cx + 2.6f * u, cy - 6 * u, 6.5f * u, 2.2f * u, 0.8f);
      s.bar(cx - 2.6f * u, cy + 6 * u, 6.5f * u, 2.2f * u, 0.8f);
      s.bar(cx + 2.6f * u, cy + 6 * u, 6.5f * u, 2.2f * u, -0.8f);
      break;
    // The second arrow is the first turned by half a circle about the centre, so a changed offset
    // in one needs its negated twin in the other.
    case TileIcon::Transfer:
      s.rect(cx - 5.6f * u, cy - 7 * u, 2.2f * u, 15 * u, 1.1f * u);
      s.bar(cx - 6.7f * u, cy - 5 * u, 5.5f * u, 2.2f * u, -0.8f);
      s.bar(cx - 2.3f * u, cy - 5 * u, 5.5f * u, 2.2f * u, 0.8f);
      s.rect(cx + 3.4f * u, cy - 8 * u, 2.2f * u, 15 * u, 1.1f * u);
      s.bar(cx + 2.3f * u, cy + 5 * u, 5.5f * u, 2.2f * u, 0.8f);
      s.bar(cx + 6.7f * u, cy + 5 * u, 5.5f * u, 2.2f * u, -0.8f);
      break;
    case TileIcon::Document:
      s.outline(cx - 7.5f * u, cy - 9 * u, 15 * u, 18 * u, 2.5f * u, 1.98f * u);
      for (int i = 0; i < 3; ++i)
        s.rect(cx - 4 * u, cy - 4.5f * u + 4 * static_cast<float>(i) * u, (i == 2 ? 5 : 8) * u,
               1.8f * u, 0.9f * u);
      break;
    case TileIcon::Keyboard:
      s.outline(cx - 10 * u, cy - 6.5f * u, 20 * u, 13 * u, 2.5f * u, 1.87f * u);
      for (const float k : {0.0f, 4.0f, 8.0f, 12.0f})
        s.rect(cx - 6.2f * u + k * u, cy - 3.2f * u, 2.2f * u, 2.2f * u, 0.6f * u);
      s.rect(cx - 4.5f * u, cy + 1.6f * u, 9 * u, 1.9f * u, 0.9f * u);
      break;
    case TileIcon::Info:
      s.outline(cx - 9 * u, cy - 9 * u, 18 * u, 18 * u, 9 * u, 1.87f * u);
      s.rect(cx - 1.3f * u, cy - 5.6f * u, 2.6f * u, 2.6f * u, 1.3f * u);
      s.rect(cx - 1.1f * u, cy - 1.5f * u, 2.2f * u, 7 * u, 1.1f * u);
      break;
    case TileIcon::Forward:
      s.rect(cx - 8 * u, cy - 1.1f * u, 14 * u, 2.2f * u, 1.1f * u);
      s.bar(cx + 3.2f * u, cy - 3.1f * u, 8 * u, 2.2f * u, 0.785f);
      s.bar(cx + 3.2f * u, cy + 3.1f * u, 8 * u, 2.2f * u, -0.785f);
      break;
    // The tile is already in the list here, so an unlisted kind shows as a blank tile.
    default: break;
  }
}

void draw_sidebar_icon(PanelList& panels, SidebarIcon kind, const UiRect& rect, const UiColor& c,
                       const UiColor& b) {
  const float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
  Shapes s{panels, c};
  switch (kind) {
    case SidebarIcon::Hosts:
      s.ring(cx, cy, 10, 1.8f, b);
      s.rect(cx - 11, cy - 11, 22, 22, 5);
      // An outline made from two filled panels: 22 less 1.8 on both sides is 18.4. The inner one
      // also wipes whatever was drawn beneath it.
      s.rect(cx - 9.2f, cy - 9.2f, 18.4f, 18.4f, 4, b);
      s.bar(cx - 1, cy - 4, 12, 1.8f, 0);
      s.bar(cx - 1, cy + 2, 12, 1.8f, 0);
      s.rect(cx + 5, cy - 5, 2.4f, 2.4f, 1.2f);
      s.rect(cx + 5, cy + 1, 2.4f, 2.4f, 1.2f);
      break;
    case SidebarIcon::Keychain:
      s.ring(cx - 5, cy, 5.5f, 1.8f, b);
      s.rect(cx - 0.5f, cy - 0.9f, 11.5f, 1.8f, 0.9f);
      s.rect(cx + 5.5f, cy, 1.8f, 4.5f, 0.9f);
      s.rect(cx + 9.2f, cy, 1.8f, 3.5f, 0.9f);
      break;
    case SidebarIcon::PortForwarding:
      s.bar(cx - 2, cy, 16, 1.8f, 0);
      s.bar(cx + 5, cy - 4, 9, 1.8f, 0.785398f);
      s.bar(cx + 5, cy + 4, 9, 1.8f, -0.785398f);
      break;
    case SidebarIcon::Snippets:
      // 0.942478 is 54 degrees. Half of 8 times its sine is 3.24, a little over the offset of 3,
      // so each pair of bars overlaps at its tip.
      s.bar(cx - 6, cy - 3, 8, 1.8f, 0.942478f);
      s.bar(cx - 6, cy + 3, 8, 1.8f, -0.942478f);
      s.bar(cx + 6, cy - 3, 8, 1.8f, -0.942478f);
      s.bar(cx + 6, cy + 3, 8, 1.8f, 0.942478f);
      break;
    case SidebarIcon::History:
      s.ring(cx, cy, 10, 1.8f, b);
      s.bar(cx, cy - 2, 7, 1.8f, 0);
      s.rect(cx - 0.9f, cy - 5, 1.8f, 6, 0.9f);
      s.bar(cx + 2, cy + 1, 6, 1.8f, 1.570796f);
      break;
    case SidebarIcon::KnownHosts:
      s.rect(cx - 9, cy - 10, 18, 16, 5);
      // As tall as the outer panel less 1.8 at the top, but it ends at cy + 7.8, below the outer
      // edge at cy + 6. That paints the bottom line away and leaves the outline open there.
      s.rect(cx - 7.2f, cy - 8.2f, 14.4f, 16, 4, b);
      s.bar(cx - 2, cy, 6, 1.8f, -0.942478f);
      s.bar(cx + 2, cy - 1, 9, 1.8f, 1.005310f);
      break;
    case SidebarIcon::ConnectionLog:
      s.rect(cx - 8, cy - 10, 16, 20, 3.5f);
      s.rect(cx - 6.2f, cy - 8.2f, 12.4f, 16.4f, 2.5f, b);
      s.bar(cx, cy - 4, 10, 1.8f, 0);
      s.bar(cx, cy + 1, 10, 1.8f, 0);
      s.bar(cx - 1.5f, cy + 6, 7, 1.8f, 0);
      s.rect(cx + 5.5f, cy + 5.5f, 4.5f, 4.5f, 2.25f);
      break;
    case SidebarIcon::Settings:
      for (int i = 0; i < 6; ++i) {
        // Six teeth, 60 degrees apart. The same angle places a tooth and turns it to point
        // outwards: for i = 1 its centre is about (cx + 4.5, cy + 7.8), and it runs from 6 to 12
        // away from the middle. The ring comes afterwards so that its inner fill hides the teeth's
        // inner ends.
        const float a = static_cast<float>(i) * 1.047198f;
        s.bar(cx + 9 * std::cos(a), cy + 9 * std::sin(a), 6, 2.88f, a);
      }
      s.ring(cx, cy, 8, 1.8f, b);
      s.rect(cx - 2.5f, cy - 2.5f, 5, 5, 2.5f);
      break;
    default: break;
  }
}

void draw_toolbar_icon(PanelList& panels, ToolbarIcon kind, const UiRect& rect, const UiColor& c,
                       const UiColor& b) {
  const float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
  Shapes s{panels, c};
  switch (kind) {
    case ToolbarIcon::Grid:
      for (int i = 0; i < 4; ++i)
        s.rect(cx - 6.75f + 8.0f * static_cast<float>(i % 2), cy - 6.75f + (i > 1 ? 8.0f : 0.0f),
               5.5f, 5.5f, 1.6f);
      break;
    case ToolbarIcon::List:
      for (const float k : {0.0f, 5.0f, 10.0f}) {
        // Dot and line start at different heights so that both have their middle at cy - 5 + k.
        s.rect(cx - 7, cy - 6.1f + k, 2.2f, 2.2f, 1.1f);
        s.rect(cx - 3, cy - 5.8f + k, 10, 1.6f, 0.8f);
      }
      break;
    case ToolbarIcon::Narrowing: {
      const float widths[3] = {14, 9, 4};
      for (int i = 0; i < 3; ++i)
        s.rect(cx - widths[i] / 2, cy - 5.8f + 5.0f * static_cast<float>(i), widths[i], 1.6f, 0.8f);
      break;
    }
    case ToolbarIcon::Refresh: {
      s.ring(cx, cy + 0.5f, 6.5f, 1.6f, b);
      // Breaks the ring at its upper right before the arrowhead goes on top. It is built by hand
      // because extra[1] must be set before the push, which Shapes::rect has no way to do.
      PanelInstance gap = make_panel(cx + 1, cy - 8, 5.5f, 5, 0, b);
      gap.extra[1] = 0.35f;
      panels.push_back(gap);
      s.bar(cx + 1.9f, cy - 7.4f, 4.6f, 1.6f, 0.15f);
      s.bar(cx + 3.5f, cy - 4.4f, 4.6f, 1.6f, 1.920796f);
      break;
    }
    case ToolbarIcon::Search:
      s.ring(cx - 1.5f, cy - 1.5f, 5.5f, 1.6f, b);
      // The handle starts about 5 from the lens centre, just inside the radius of 5.5, so no gap
      // shows between them.
      s.bar(cx + 3.8f, cy + 3.8f, 5, 1.8f, 0.785398f);
      break;
    case ToolbarIcon::Add:
      s.rect(cx - 5.5f, cy - 0.85f, 11, 1.7f, 0.85f);
      s.rect(cx - 0.85f, cy - 5.5f, 1.7f, 11, 0.85f);
      break;
    case ToolbarIcon::Account:
      s.ring(cx, cy, 8, 1.6f, b);
      s.rect(cx - 2.6f, cy - 5, 5.2f, 5.2f, 2.6f);
      s.rect(cx - 4.8f, cy + 1.2f, 9.6f, 4.2f, 2.1f);
      break;
    default: break;
  }
}

SidebarIcon clamp_sidebar_icon(int index) {
  // The unsigned cast covers negative input with one comparison: -1 becomes a huge number and
  // gives Settings, as 8 does. The bound goes with the eight kinds draw_sidebar_icon handles, so
  // another kind means raising it.
  return static_cast<unsigned>(index) <= 7u ? static_cast<SidebarIcon>(index)
                                            : SidebarIcon::Settings;
}

}  // namespace korvel::ui
