/*
 * Holds the built-in terminal colour themes and derives from them the colours and small panel
 * drawings that show a theme in the interface. Colours travel as 0xAARRGGBB integers until
 * set_color spreads them into the floats of a PanelInstance. The table is built on first use and
 * then shared by reference, and theme_indices_by_lightness hands out positions in it, picked by
 * is_light. The highlight colour is blended with mix_rgb and tested with relative_luminance, while
 * the swatches and the preview append flat panels to a list owned by the caller.
 */
#include "render/terminal_theme.h"

#include "app/core/ui_language.h"

#include <algorithm>
#include <cmath>

namespace korvel::render {

namespace {

// Shifts one byte down to the bottom and scales it to 0..1: 0xFF1C2433 with shift 8 gives 0x24 =
// 36, and 36 / 255 is about 0.141. Shifts 16, 8 and 0 pick red, green and blue.
float channel(std::uint32_t c, int shift) {
  return static_cast<float>((c >> shift) & 0xFF) / 255.0f;
}

// The top byte of c is ignored and the opacity comes from alpha alone, so a table colour that
// starts with 0xFF can still be drawn faint.
void set_color(float out[4], std::uint32_t c, float alpha) {
  out[0] = channel(c, 16);
  out[1] = channel(c, 8);
  out[2] = channel(c, 0);
  out[3] = alpha;
}

// A flat rounded rectangle with an optional inner border and no shadow.
PanelInstance panel(float x, float y, float w, float h, float radius, std::uint32_t fill,
                    float fill_alpha, float border_width, std::uint32_t border,
                    float border_alpha) {
  // Zeroing the record is what switches off the shadow and the rotation, since neither is written
  // below; the shadow strength and the angle both stay 0.
  PanelInstance p{};
  p.rect[0] = x, p.rect[1] = y, p.rect[2] = w, p.rect[3] = h;
  p.params[0] = radius;
  p.params[1] = border_width;
  // Top and bottom get the same colour, because the record describes a vertical gradient and equal
  // ends make it flat.
  set_color(p.fill0, fill, fill_alpha);
  set_color(p.fill1, fill, fill_alpha);
  set_color(p.border, border, border_alpha);
  return p;
}

// Each row gives the name, the background, the foreground, the Chinese name or null, and then the
// 16 ANSI colours: 0 to 7 are the normal set and 8 to 15 the bright one, both in the order black,
// red, green, yellow, blue, magenta, cyan, white. Other functions index this order directly, for
// instance ansi[4] for blue. A row's place matters too, as theme_indices_by_lightness returns
// positions, so a row put in the middle shifts the index of those after it.
std::vector<TerminalTheme> build_table() {
  return {
      {"Quillmere Dark",
       0xFF0B1220,
       0xFFC8D3E0,
       "Quillmere 深色",
       {0xFF1C2433, 0xFFF0707A, 0xFF7FD18B, 0xFFE8C26E, 0xFF6CB6FF, 0xFFC49CFF, 0xFF5FD4D0,
        0xFFC8D3E0, 0xFF4A5568, 0xFFFF8A93, 0xFF9BE3A5, 0xFFF5D68A, 0xFF8CC8FF, 0xFFD6B6FF,
        0xFF7FE4E0, 0xFFF2F5F9}},
      {"Quillmere Light",
       0xFFF7F8FA,
       0xFF1A1F2A,
       "Quillmere 浅色",
       {0xFF1A1F2A, 0xFFC8313C, 0xFF1E8A45, 0xFF9A6700, 0xFF0F62C8, 0xFF8A3FC7, 0xFF0E7C86,
        0xFF6B7280, 0xFF4B5563, 0xFFE0414D, 0xFF2EA15A, 0xFFB78103, 0xFF2F7FE0, 0xFFA15BDB,
        0xFF1A96A1, 0xFF9CA3AF}},
      {"Hacker Green",
       0xFF001400,
       0xFF33FF66,
       "黑客绿",
       {0xFF0A2A0A, 0xFFFF6B6B, 0xFF33FF66, 0xFFD4FF5E, 0xFF4FD18B, 0xFF9CFF8A, 0xFF66FFCC,
        0xFFB8FFC8, 0xFF1F5A2A, 0xFFFF8F8F, 0xFF7DFF9A, 0xFFE6FF8C, 0xFF7DEBAA, 0xFFBFFFAF,
        0xFF99FFE0, 0xFFE6FFEA}},
      {"Hacker Blue",
       0xFF00121F,
       0xFF4FC3F7,
       "黑客蓝",
       {0xFF0A2233, 0xFFFF6B7A, 0xFF5EE0A0, 0xFFFFD166, 0xFF4FC3F7, 0xFF9DA8FF, 0xFF64FFDA,
        0xFFB3E5FC, 0xFF1E4A66, 0xFFFF8E9A, 0xFF8AF0C0, 0xFFFFE08F, 0xFF81D4FA, 0xFFBDC4FF,
        0xFFA7FFEB, 0xFFE1F5FE}},
      {"Hacker Red",
       0xFF1A0000,
       0xFFFF5555,
       "黑客红",
       {0xFF330A0A, 0xFFFF5555, 0xFF8BD17C, 0xFFFFB86C, 0xFFFF7A90, 0xFFFF79C6, 0xFFFFA38F,
        0xFFFFC9C9, 0xFF5C1A1A, 0xFFFF7B7B, 0xFFA8E09B, 0xFFFFCC95, 0xFFFF9CAE, 0xFFFF9AD5,
        0xFFFFBFB0, 0xFFFFE5E5}},
      {"Solarized Dark",
       0xFF002B36,
       0xFF93A1A1,
       "Solarized 深色",
       {0xFF073642, 0xFFDC322F, 0xFF859900, 0xFFB58900, 0xFF268BD2, 0xFFD33682, 0xFF2AA198,
        0xFFEEE8D5, 0xFF586E75, 0xFFCB4B16, 0xFF859900, 0xFFB58900, 0xFF268BD2, 0xFF6C71C4,
        0xFF2AA198, 0xFFFDF6E3}},
      {"Solarized Light",
       0xFFFDF6E3,
       0xFF586E75,
       "Solarized 浅色",
       {0xFF073642, 0xFFDC322F, 0xFF7E9100, 0xFFAC8200, 0xFF268BD2, 0xFFD33682, 0xFF289990,
        0xFF93A1A1, 0xFF657B83, 0xFFCB4B16, 0xFF7E9100, 0xFFAC8200, 0xFF268BD2, 0xFF6C71C4,
        0xFF289990, 0xFF839496}},
      {"Gruvbox Dark",
       0xFF282828,
       0xFFEBDBB2,
       "Gruvbox 深色",
       {0xFF3C3836, 0xFFD13A34, 0xFF98971A, 0xFFD79921, 0xFF458588, 0xFFB16286, 0xFF689D6A,
        0xFFA89984, 0xFF928374, 0xFFFB4934, 0xFFB8BB26, 0xFFFABD2F, 0xFF83A598, 0xFFD3869B,
        0xFF8EC07C, 0xFFEBDBB2}},
      {"Nord",
       0xFF2E3440,
       0xFFD8DEE9,
       nullptr,
       {0xFF3B4252, 0xFFBF616A, 0xFFA3BE8C, 0xFFEBCB8B, 0xFF81A1C1, 0xFFB48EAD, 0xFF88C0D0,
        0xFFE5E9F0, 0xFF4C566A, 0xFFBF616A, 0xFFA3BE8C, 0xFFEBCB8B, 0xFF81A1C1, 0xFFB48EAD,
        0xFF8FBCBB, 0xFFECEFF4}},
      {"Tokyo Night",
       0xFF1A1B26,
       0xFFA9B1D6,
       nullptr,
       {0xFF15161E, 0xFFF7768E, 0xFF9ECE6A, 0xFFE0AF68, 0xFF7AA2F7, 0xFFBB9AF7, 0xFF7DCFFF,
        0xFFA9B1D6, 0xFF414868, 0xFFF7768E, 0xFF9ECE6A, 0xFFE0AF68, 0xFF7AA2F7, 0xFFBB9AF7,
        0xFF7DCFFF, 0xFFC0CAF5}},
      {"Dracula",
       0xFF282A36,
       0xFFF8F8F2,
       nullptr,
       {0xFF21222C, 0xFFFF5555, 0xFF50FA7B, 0xFFF1FA8C, 0xFFBD93F9, 0xFFFF79C6, 0xFF8BE9FD,
        0xFFF8F8F2, 0xFF6272A4, 0xFFFF6E6E, 0xFF69FF94, 0xFFFFFFA5, 0xFFD6ACFF, 0xFFFF92DF,
        0xFFA4FFFF, 0xFFFFFFFF}},
      {"Monokai",
       0xFF272822,
       0xFFF8F8F2,
       nullptr,
       {0xFF272822, 0xFFF92672, 0xFFA6E22E, 0xFFF4BF75, 0xFF66D9EF, 0xFFAE81FF, 0xFFA1EFE4,
        0xFFF8F8F2, 0xFF75715E, 0xFFF92672, 0xFFA6E22E, 0xFFF4BF75, 0xFF66D9EF, 0xFFAE81FF,
        0xFFA1EFE4, 0xFFF9F8F5}},
      {"Flexoki Dark",
       0xFF100F0F,
       0xFFCECDC3,
       "Flexoki 深色",
       {0xFF100F0F, 0xFFD14D41, 0xFF879A39, 0xFFD0A215, 0xFF4385BE, 0xFFCE5D97, 0xFF3AA99F,
        0xFF878580, 0xFF575653, 0xFFB33A34, 0xFF66800B, 0xFFAD8301, 0xFF2B66AA, 0xFFA53976,
        0xFF24837B, 0xFFCECDC3}},
      {"Flexoki Light",
       0xFFFFFCF0,
       0xFF100F0F,
       "Flexoki 浅色",
       {0xFF100F0F, 0xFFAF3029, 0xFF66800B, 0xFFAD8301, 0xFF205EA6, 0xFFA02F6F, 0xFF24837B,
        0xFF6F6E69, 0xFF878580, 0xFFD14D41, 0xFF879A39, 0xFFB18A12, 0xFF4385BE, 0xFFCE5D97,
        0xFF37A197, 0xFFB7B5AC}},
      {"Kanagawa Wave",
       0xFF1F1F28,
       0xFFDCD7BA,
       nullptr,
       {0xFF090618, 0xFFC34043, 0xFF76946A, 0xFFC0A36E, 0xFF7E9CD8, 0xFF957FB8, 0xFF6A9589,
        0xFFC8C093, 0xFF727169, 0xFFE82424, 0xFF98BB6C, 0xFFE6C384, 0xFF7FB4CA, 0xFF938AA9,
        0xFF7AA89F, 0xFFDCD7BA}},
      {"Kanagawa Dragon",
       0xFF181616,
       0xFFC5C9C5,
       nullptr,
       {0xFF0D0C0C, 0xFFC4746E, 0xFF8A9A7B, 0xFFC4B28A, 0xFF8BA4B0, 0xFFA292A3, 0xFF8EA4A2,
        0xFFC8C093, 0xFFA6A69C, 0xFFE46876, 0xFF87A987, 0xFFE6C384, 0xFF7FB4CA, 0xFF938AA9,
        0xFF7AA89F, 0xFFC5C9C5}},
      {"Kanagawa Lotus",
       0xFFF2ECBC,
       0xFF545464,
       nullptr,
       {0xFF1F1F28, 0xFFC84053, 0xFF6F894E, 0xFF77713F, 0xFF4D699B, 0xFFB35B79, 0xFF597B75,
        0xFF545464, 0xFF8A8980, 0xFFD7474B, 0xFF688A5A, 0xFF836F4A, 0xFF5C84AC, 0xFF624C83,
        0xFF5E857A, 0xFF43436C}},
      {"Everforest Dark",
       0xFF2D353B,
       0xFFD3C6AA,
       "Everforest 深色",
       {0xFF343F44, 0xFFE67E80, 0xFFA7C080, 0xFFDBBC7F, 0xFF7FBBB3, 0xFFD699B6, 0xFF83C092,
        0xFFD3C6AA, 0xFF859289, 0xFFE67E80, 0xFFA7C080, 0xFFDBBC7F, 0xFF7FBBB3, 0xFFD699B6,
        0xFF83C092, 0xFFD3C6AA}},
      {"Everforest Light",
       0xFFFDF6E3,
       0xFF5C6A72,
       "Everforest 浅色",
       {0xFF5C6A72, 0xFFF85552, 0xFF7F9101, 0xFFB28000, 0xFF3A94C5, 0xFFD464B1, 0xFF329F76,
        0xFFA6B0A0, 0xFF829181, 0xFFF85552, 0xFF7F9101, 0xFFB28000, 0xFF3A94C5, 0xFFD464B1,
        0xFF329F76, 0xFF939F91}},
      {"Night Owl",
       0xFF011627,
       0xFFD6DEEB,
       nullptr,
       {0xFF011627, 0xFFEF5350, 0xFF22DA6E, 0xFFADDB67, 0xFF82AAFF, 0xFFC792EA, 0xFF21C7A8,
        0xFFFFFFFF, 0xFF575656, 0xFFEF5350, 0xFF22DA6E, 0xFFFFEB95, 0xFF82AAFF, 0xFFC792EA,
        0xFF7FDBCA, 0xFFFFFFFF}},
      {"Light Owl",
       0xFFFBFBFB,
       0xFF403F53,
       nullptr,
       {0xFF403F53, 0xFFDE3D3B, 0xFF08916A, 0xFFB38C02, 0xFF288ED7, 0xFFD6438A, 0xFF2AA298,
        0xFF989FB1, 0xFF7A8181, 0xFFDE3D3B, 0xFF08916A, 0xFFAE8801, 0xFF288ED7, 0xFFD6438A,
        0xFF2AA298, 0xFFBDBDBD}},
      {"Aura",
       0xFF15141B,
       0xFFEDECEE,
       nullptr,
       {0xFF110F18, 0xFFFF6767, 0xFF61FFCA, 0xFFFFCA85, 0xFFA277FF, 0xFFF694FF, 0xFF82E2FF,
        0xFFEDECEE, 0xFF4D4D4D, 0xFFFF6767, 0xFF61FFCA, 0xFFFFCA85, 0xFFA277FF, 0xFFF694FF,
        0xFF82E2FF, 0xFFEDECEE}},
      {"Rosé Pine",
       0xFF191724,
       0xFFE0DEF4,
       nullptr,
       {0xFF26233A, 0xFFEB6F92, 0xFF31748F, 0xFFF6C177, 0xFF9CCFD8, 0xFFC4A7E7, 0xFFEBBCBA,
        0xFFE0DEF4, 0xFF6E6A86, 0xFFEB6F92, 0xFF31748F, 0xFFF6C177, 0xFF9CCFD8, 0xFFC4A7E7,
        0xFFEBBCBA, 0xFFE0DEF4}},
      {"Rosé Pine Moon",
       0xFF232136,
       0xFFE0DEF4,
       nullptr,
       {0xFF393552, 0xFFEB6F92, 0xFF3E8FB0, 0xFFF6C177, 0xFF9CCFD8, 0xFFC4A7E7, 0xFFEA9A97,
        0xFFE0DEF4, 0xFF6E6A86, 0xFFEB6F92, 0xFF3E8FB0, 0xFFF6C177, 0xFF9CCFD8, 0xFFC4A7E7,
        0xFFEA9A97, 0xFFE0DEF4}},
      {"Rosé Pine Dawn",
       0xFFFAF4ED,
       0xFF575279,
       nullptr,
       {0xFF575279, 0xFFB4637A, 0xFF286983, 0xFFBB7E2A, 0xFF56949F, 0xFF907AA9, 0xFFC27571,
        0xFF9893A5, 0xFF797593, 0xFFB4637A, 0xFF286983, 0xFFBB7E2A, 0xFF56949F, 0xFF907AA9,
        0xFFC27571, 0xFFCECACD}},
      {"Cobalt2",
       0xFF193549,
       0xFFFFFFFF,
       nullptr,
       {0xFF000000, 0xFFFF0000, 0xFF38DE21, 0xFFFFE50A, 0xFF4380DB, 0xFFFF005D, 0xFF00BBBB,
        0xFFBBBBBB, 0xFF555555, 0xFFF51A23, 0xFF3BD01D, 0xFFEDC809, 0xFF6E6EFF, 0xFFFF55FF,
        0xFF6AE3FA, 0xFFFFFFFF}},
      {"GitHub Dark",
       0xFF24292E,
       0xFFE1E4E8,
       "GitHub 深色",
       {0xFF586069, 0xFFEA4A5A, 0xFF34D058, 0xFFFFEA7F, 0xFF2188FF, 0xFFB392F0, 0xFF39C5CF,
        0xFFD1D5DA, 0xFF959DA5, 0xFFF97583, 0xFF85E89D, 0xFFFFEA7F, 0xFF79B8FF, 0xFFB392F0,
        0xFF56D4DD, 0xFFFAFBFC}},
      {"GitHub Light",
       0xFFFFFFFF,
       0xFF24292E,
       "GitHub 浅色",
       {0xFF24292E, 0xFFD73A49, 0xFF28A745, 0xFFAF8907, 0xFF0366D6, 0xFF5A32A3, 0xFF1B7C83,
        0xFF6A737D, 0xFF959DA5, 0xFFCB2431, 0xFF22863A, 0xFFB08800, 0xFF005CC5, 0xFF5A32A3,
        0xFF3192AA, 0xFFD1D5DA}},
      {"Ayu Dark",
       0xFF0A0E14,
       0xFFB3B1AD,
       "Ayu 深色",
       {0xFF01060E, 0xFFEA6C73, 0xFF91B362, 0xFFF9AF4F, 0xFF53BDFA, 0xFFFAE994, 0xFF90E1C6,
        0xFFC7C7C7, 0xFF686868, 0xFFF07178, 0xFFC2D94C, 0xFFFFB454, 0xFF59C2FF, 0xFFFFEE99,
        0xFF95E6CB, 0xFFFFFFFF}},
      {"Ayu Mirage",
       0xFF1F2430,
       0xFFCBCCC6,
       nullptr,
       {0xFF191E2A, 0xFFED8274, 0xFFA6CC70, 0xFFFAD07B, 0xFF6DCBFA, 0xFFCFBAFA, 0xFF90E1C6,
        0xFFC7C7C7, 0xFF686868, 0xFFF28779, 0xFFBAE67E, 0xFFFFD580, 0xFF73D0FF, 0xFFD4BFFF,
        0xFF95E6CB, 0xFFFFFFFF}},
      {"Ayu Light",
       0xFFFAFAFA,
       0xFF5C6166,
       "Ayu 浅色",
       {0xFF000000, 0xFFDE6768, 0xFF5CA239, 0xFFBD8736, 0xFF2F91D6, 0xFF9E75C7, 0xFF3C9E7E,
        0xFFBABABA, 0xFF323232, 0xFFE46B6B, 0xFF729800, 0xFFB68237, 0xFF3696DA, 0xFFA37ACC,
        0xFF3D997A, 0xFFD1D1D1}},
      {"Catppuccin Mocha",
       0xFF1E1E2E,
       0xFFCDD6F4,
       nullptr,
       {0xFF45475A, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF89B4FA, 0xFFF5C2E7, 0xFF94E2D5,
        0xFFBAC2DE, 0xFF585B70, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF89B4FA, 0xFFF5C2E7,
        0xFF94E2D5, 0xFFA6ADC8}},
      {"Catppuccin Latte",
       0xFFEFF1F5,
       0xFF4C4F69,
       nullptr,
       {0xFF5C5F77, 0xFFD20F39, 0xFF3D9829, 0xFFBE7919, 0xFF1E66F5, 0xFFC764AD, 0xFF179299,
        0xFFACB0BE, 0xFF6C6F85, 0xFFD20F39, 0xFF3D9829, 0xFFBE7919, 0xFF1E66F5, 0xFFC764AD,
        0xFF179299, 0xFFBCC0CC}},
      {"Atom One Dark",
       0xFF282C34,
       0xFFABB2BF,
       "Atom One 深色",
       {0xFF282C34, 0xFFE06C75, 0xFF98C379, 0xFFE5C07B, 0xFF61AFEF, 0xFFC678DD, 0xFF56B6C2,
        0xFFABB2BF, 0xFF5C6370, 0xFFE06C75, 0xFF98C379, 0xFFE5C07B, 0xFF61AFEF, 0xFFC678DD,
        0xFF56B6C2, 0xFFFFFFFF}},
      {"Atom One Light",
       0xFFFAFAFA,
       0xFF383A42,
       "Atom One 浅色",
       {0xFF383A42, 0xFFE45649, 0xFF50A14F, 0xFFC18401, 0xFF4078F2, 0xFFA626A4, 0xFF0184BC,
        0xFFA0A1A7, 0xFF696C77, 0xFFCA1243, 0xFF50A14F, 0xFF986801, 0xFF4078F2, 0xFFA626A4,
        0xFF0184BC, 0xFFC8C9CC}},
      {"Gruvbox Light",
       0xFFFBF1C7,
       0xFF3C3836,
       "Gruvbox 浅色",
       {0xFF3C3836, 0xFFCC241D, 0xFF908F19, 0xFFAC7A1A, 0xFF458588, 0xFFB16286, 0xFF639565,
        0xFF7C6F64, 0xFF928374, 0xFF9D0006, 0xFF79740E, 0xFFB57614, 0xFF076678, 0xFF8F3F71,
        0xFF427B58, 0xFF3C3836}},
      {"Material Dark",
       0xFF263238,
       0xFFEEFFFF,
       "Material 深色",
       {0xFF37474F, 0xFFFF5370, 0xFFC3E88D, 0xFFFFCB6B, 0xFF82AAFF, 0xFFC792EA, 0xFF89DDFF,
        0xFFEEFFFF, 0xFF546E7A, 0xFFFF5370, 0xFFC3E88D, 0xFFFFCB6B, 0xFF82AAFF, 0xFFC792EA,
        0xFF89DDFF, 0xFFFFFFFF}},
      {"Material Light",
       0xFFFAFAFA,
       0xFF212121,
       "Material 浅色",
       {0xFF212121, 0xFFE53935, 0xFF7B9C4C, 0xFFC5832A, 0xFF6182B8, 0xFF7C4DFF, 0xFF339CA3,
        0xFF90A4AE, 0xFF546E7A, 0xFFE53935, 0xFF7B9C4C, 0xFFC5832A, 0xFF6182B8, 0xFF7C4DFF,
        0xFF339CA3, 0xFFB0BEC5}},
      {"Cyberpunk",
       0xFF160F1E,
       0xFF00F0FF,
       nullptr,
       {0xFF2A1F3D, 0xFFFF2E88, 0xFF00FF9C, 0xFFFCEE0A, 0xFF00A2FF, 0xFFD65CFF, 0xFF00F0FF,
        0xFFE6E6F0, 0xFF4E3B6B, 0xFFFF5CA8, 0xFF5CFFC0, 0xFFFFF45C, 0xFF5CC3FF, 0xFFE38CFF,
        0xFF7AF7FF, 0xFFFFFFFF}},
      {"Cyberpunk Scarlet",
       0xFF101116,
       0xFFFF2E5B,
       nullptr,
       {0xFF1F2029, 0xFFFF2E5B, 0xFF00E28C, 0xFFFFB300, 0xFF4D9DFF, 0xFFFF4FD8, 0xFF00D2E6,
        0xFFD8D8E0, 0xFF4A4C5A, 0xFFFF6384, 0xFF5CFFAE, 0xFFFFCB47, 0xFF7FB8FF, 0xFFFF85E4,
        0xFF5CE7F5, 0xFFFFFFFF}},
      {"Homebrew",
       0xFF000000,
       0xFF28FE14,
       nullptr,
       {0xFF000000, 0xFFCC2222, 0xFF00C200, 0xFFC7C400, 0xFF3B6EFF, 0xFFC930C7, 0xFF00C5C7,
        0xFFC7C7C7, 0xFF686868, 0xFFFF5555, 0xFF5FFA68, 0xFFFFFC67, 0xFF6B95FF, 0xFFFF77FF,
        0xFF60FDFF, 0xFFFFFFFF}},
      {"Man Page",
       0xFFFEF49C,
       0xFF000000,
       nullptr,
       {0xFF000000, 0xFFCC0000, 0xFF009E00, 0xFF7A6A00, 0xFF0000B2, 0xFFB200B2, 0xFF0095A0,
        0xFF6E6E6E, 0xFF666666, 0xFFE50000, 0xFF009800, 0xFF8C7A00, 0xFF0000FF, 0xFFE500E5,
        0xFF008C99, 0xFF4A4A4A}},
      {"Novel",
       0xFFDFDBC3,
       0xFF3B2322,
       nullptr,
       {0xFF000000, 0xFFCC0000, 0xFF008E00, 0xFFBB6000, 0xFF0000CC, 0xFFCC00CC, 0xFF0080C2,
        0xFF8C8773, 0xFF808080, 0xFFCC0000, 0xFF008E00, 0xFFBB6000, 0xFF0000CC, 0xFFCC00CC,
        0xFF0080C2, 0xFF5E5A48}},
      {"Ocean",
       0xFF224FBC,
       0xFFFFFFFF,
       nullptr,
       {0xFF1A2B5C, 0xFFFF8A80, 0xFF7CFC9A, 0xFFFFE66D, 0xFF9EC5FF, 0xFFFF9CF2, 0xFF7FF5FF,
        0xFFE6ECF7, 0xFF5A77C8, 0xFFFFB0A8, 0xFFA8FFB9, 0xFFFFF199, 0xFFC7DCFF, 0xFFFFC4F7,
        0xFFB0FAFF, 0xFFFFFFFF}},
      {"Winter Night",
       0xFF0E141B,
       0xFFB4C4D4,
       nullptr,
       {0xFF1C2530, 0xFFE27A7A, 0xFF8FC79A, 0xFFE4C987, 0xFF7AA7D8, 0xFFB79BD8, 0xFF79C3C9,
        0xFFB4C4D4, 0xFF3D4B5C, 0xFFF09A9A, 0xFFA9D9B2, 0xFFF0D9A3, 0xFF9CC1EA, 0xFFCDB6EA,
        0xFF9AD6DA, 0xFFE6EEF6}},
  };
}

}  // namespace

// The local static is built at the first call and lives until the program ends, so references to
// the table and its rows stay valid between calls.
const std::vector<TerminalTheme>& terminal_themes() {
  static const std::vector<TerminalTheme> table = build_table();
  return table;
}

// The conditional takes in the whole test before it: the Chinese name needs both the Chinese
// language and a non-null entry. Nord has none and shows its plain name in either case.
const char* TerminalTheme::display_name() const {
  return core::get_ui_language() == core::UiLanguageChinese && chinese_name ? chinese_name : name;
}

// Weighs the channel values as stored, without the linearising step of relative_luminance, and
// compares with the middle of the range. A background of 0xFF224FBC gives about 0.028 + 0.222 +
// 0.053 = 0.30 and counts as dark. The result also decides how strong a tint highlight_color tries
// first.
bool TerminalTheme::is_light() const {
  const float l = 0.2126f * channel(background, 16) + 0.7152f * channel(background, 8) +
                  0.0722f * channel(background, 0);
  return l > 0.5f;
}

// Blends from a at t = 0 to b at t = 1, channel by channel on the stored values. The alpha of both
// inputs is dropped and the result is opaque.
std::uint32_t mix_rgb(std::uint32_t a, std::uint32_t b, float t) {
  std::uint32_t out = 0xFF000000u;
  for (int shift : {16, 8, 0}) {
    const float ca = static_cast<float>((a >> shift) & 0xFF),
                cb = static_cast<float>((b >> shift) & 0xFF);
    // Adding 0.5 before the cut to int rounds to the nearest step: from 11 to 108 at t = 0.40
    // gives 49.8 + 0.5, which becomes 50. The clamp below keeps a t outside 0..1 from spilling
    // into the neighbouring channel.
    const int v = static_cast<int>(ca + (cb - ca) * t + 0.5f);
    out |= static_cast<std::uint32_t>(std::clamp(v, 0, 255)) << shift;
  }
  return out;
}

// Undoes the sRGB curve on each channel before weighting, so the result is proportional to light,
// from 0 for black to 1 for white. The contrast ratio in highlight_color needs this linear value;
// the plain weighting in is_light would give other ratios.
float relative_luminance(std::uint32_t color) {
  auto lin = [](float c) {
    return c <= 0.03928f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  };
  return 0.2126f * lin(channel(color, 16)) + 0.7152f * lin(channel(color, 8)) +
         0.0722f * lin(channel(color, 0));
}

// Tints the background with the theme's blue, strongest blend first, and returns the first one on
// which the foreground keeps a contrast of at least 4.5. For Quillmere Dark the first try, t =
// 0.40, gives 0xFF325479 with a luminance of about 0.08 against 0.64 for the text; the ratio is
// near 5.2, so that colour is returned at once.
std::uint32_t TerminalTheme::highlight_color() const {
  const float l_fg = relative_luminance(foreground);
  const std::uint32_t blue = ansi[4];
  // Counted in whole steps so that float drift cannot add or drop a step.
  const int first = is_light() ? 6 : 10;  // t = 0.24 or 0.40, in steps of 0.04
  for (int k = first; k >= 4; --k) {  // down to t = 0.16, the last step above 0.14
    const std::uint32_t c = mix_rgb(background, blue, static_cast<float>(k) * 0.04f);
    const float l_c = relative_luminance(c);
    // Taking the larger luminance on top makes the ratio 1 or more whichever colour is lighter,
    // and the 0.05 keeps the divisor above zero for black.
    if ((std::max(l_fg, l_c) + 0.05f) / (std::min(l_fg, l_c) + 0.05f) >= 4.5f) return c;
  }
  // Reached when no step had enough contrast. This faintest tint is returned without a test, so
  // callers cannot count on a ratio of 4.5 for each theme.
  return mix_rgb(background, blue, 0.14f);
}

// Swaps four fixed accent colours for the theme's own green, blue, red and yellow. The match is on
// the full 32 bits, so the same colour with another alpha byte passes through unchanged, as does
// any colour not listed.
std::uint32_t TerminalTheme::map_accent_color(std::uint32_t color) const {
  switch (color) {
    case 0xFF3DD68Cu: return ansi[2];
    case 0xFF52A9FFu: return ansi[4];
    case 0xFFE5484Du: return ansi[1];
    case 0xFFF5A623u: return ansi[3];
    default: return color;
  }
}

// The indices come out in ascending table order. Each theme is either light or not, so the lists
// for true and false together cover the table with no index in both.
std::vector<int> theme_indices_by_lightness(bool light) {
  std::vector<int> out;
  const auto& table = terminal_themes();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].is_light() == light) out.push_back(static_cast<int>(i));
  return out;
}

// Here y is the vertical centre of the row, not its top: each dot is 8 high and starts at y - 4. A
// radius of 4 on an 8 by 8 square makes it a circle, and the faint border in the text colour keeps
// a dot visible when its colour is close to what lies behind it.
void draw_theme_swatches(std::vector<PanelInstance>& panels, float x, float y,
                         const TerminalTheme& theme, std::uint32_t text_primary) {
  // Runs over the six ANSI hues and leaves out black at index 0 and white at 7. Dots are 12 apart
  // and 8 wide, so gaps are 4 and the row ends at x + 60 + 8 = x + 68.
  for (int k = 1; k <= 6; ++k)
    panels.push_back(panel(x + 12.0f * static_cast<float>(k - 1), y - 4, 8, 8, 4, theme.ansi[k], 1,
                           1, text_primary, 0.1f));
}

// Panels are appended from back to front: the selection ring if wanted, then the card in the
// theme's background, then the bars. The ring reaches 3 pixels beyond the given rectangle on each
// side, so the caller's layout has to leave that room.
void draw_theme_preview(std::vector<PanelInstance>& panels, float x, float y, float w, float h,
                        const TerminalTheme& theme, bool selected, std::uint32_t text_primary,
                        std::uint32_t accent) {
  // The corner radius follows the height up to a cap: h = 24 gives 5.28, while h = 40 would give
  // 8.8 and is held at 7.
  const float r = std::min(h * 0.22f, 7.0f);
  // The fill has alpha 0, so the border is all that shows. It is 2 wide and lies inside an edge 3
  // pixels out, which leaves a gap of 1 pixel around the card; adding 3 to the radius keeps both
  // corners concentric.
  if (selected) panels.push_back(panel(x - 3, y - 3, w + 6, h + 6, r + 3, 0, 0, 2, accent, 1));
  panels.push_back(panel(x, y, w, h, r, theme.background, 1, 1, text_primary, 0.14f));

  // Three lines of bars suggesting coloured terminal text: (colour, width factor, alpha).
  struct Bar {
    // Widths are fractions of the card's width, so the pattern scales with the card.
    std::uint32_t color;
    float width;
    float alpha;
  };
  // With the left margin of 0.13 and gaps of 0.045, the lines end at 0.74, 0.75 and 0.615 of the
  // card's width. A wider or an added bar must keep that sum below 1, as nothing here clips to the
  // card.
  const std::vector<Bar> lines[3] = {
      {{theme.ansi[2], 0.20f, 1}, {theme.ansi[4], 0.24f, 1}, {theme.foreground, 0.08f, 0.55f}},
      {{theme.foreground, 0.62f, 0.85f}},
      {{theme.ansi[1], 0.16f, 1}, {theme.ansi[3], 0.28f, 1}},
  };
  // Bar thickness is 8.5 percent of the height but at least 2 pixels: h = 40 gives 3.4, and h = 20
  // would give 1.7 and is raised to 2.
  const float d = std::max(h * 0.085f, 2.0f);
  for (int i = 0; i < 3; ++i) {
    // Subtracting d / 2 puts the centre of each line, not its top, at 0.25, 0.495 and 0.74 of the
    // height. For h = 40 the first centre is 10 below y, and its bar starts at 8.3.
    const float top = y + h * 0.25f - d / 2 + static_cast<float>(i) * h * 0.245f;
    float bx = x + w * 0.13f;
    for (const Bar& b : lines[i]) {
      // A radius of half the thickness rounds the ends fully. The border width is 0, so the border
      // colour and alpha passed after it have no effect.
      panels.push_back(panel(bx, top, w * b.width, d, d / 2, b.color, b.alpha, 0, 0, 0));
      // On a card 100 wide, the first line's bars start at 13, 37.5 and 66, and the last one ends
      // at 74.
      bx += w * b.width + w * 0.045f;
    }
  }
}

}  // namespace korvel::render
