/*
 * Turns a list of panel records into one blended instanced draw, with rectangles sized in the
 * vertex stage and shapes worked out per pixel. `create` builds the program and the instance
 * arrays. `render` then filters the list during a partial frame, uploads what is left, binds the
 * target, clears it if asked and draws. The culling test repeats the vertex stage's geometry on
 * the CPU, so the two have to change together. The destructor needs the stored device to free the
 * GL objects.
 */
#include "render/ui_renderer.h"

#include "render/gl_program.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace korvel::render {

namespace {

// Seven groups of four floats make 112 bytes, so a field added to the record needs a matching
// group here and an attribute in the shader.
constexpr GLsizei kRecordBytes = sizeof(PanelInstance);
constexpr int kRecordGroups = 7;  // vec4 attributes 0..6, one per group of the record

// No corner buffer exists: `gl_VertexID` picks one of six corners and the attributes advance per
// instance. The margin `m` widens the rectangle so nothing is cut off: blur 8, shadow offset (0,
// 4) and border 1 give 8 + 0 + 4 + 1 + 2 = 15, so a 100 x 40 panel covers 130 x 70. Logical y
// grows downwards, hence the flip in `gl_Position`.
const char* const kVertexSource = R"(#version 330 core
layout(location = 0) in vec4 i_rect;
layout(location = 1) in vec4 i_params;
layout(location = 2) in vec4 i_extra;
layout(location = 3) in vec4 i_fill0;
layout(location = 4) in vec4 i_fill1;
layout(location = 5) in vec4 i_border;
layout(location = 6) in vec4 i_shadow;

uniform vec2 screen;

out vec2 v_pos;
flat out vec4 v_rect;
flat out vec4 v_params;
flat out vec4 v_extra;
flat out vec4 v_fill0;
flat out vec4 v_fill1;
flat out vec4 v_border;
flat out vec4 v_shadow;

const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 corner = corners[gl_VertexID % 6];
    // Room for the antialiased edge, the border and the shadow with its offset.
    float m = max(i_params.z, 0.0) + abs(i_params.w) + abs(i_extra.x) + max(i_params.y, 0.0) + 2.0;
    vec2 origin;
    vec2 size;
    if (i_extra.y != 0.0) {
        // A square around the centre holds the shape at any angle.
        vec2 c = i_rect.xy + i_rect.zw * 0.5;
        float hs = length(i_rect.zw) * 0.5 + m;
        origin = c - vec2(hs);
        size = vec2(2.0 * hs);
    } else {
        origin = i_rect.xy - vec2(m);
        size = i_rect.zw + vec2(2.0 * m);
    }
    vec2 p = origin + corner * size;
    gl_Position = vec4(p.x / screen.x * 2.0 - 1.0, 1.0 - p.y / screen.y * 2.0, 0.0, 1.0);
    v_pos = p;
    v_rect = i_rect;
    v_params = i_params;
    v_extra = i_extra;
    v_fill0 = i_fill0;
    v_fill1 = i_fill1;
    v_border = i_border;
    v_shadow = i_shadow;
}
)";

// Rotation turns the pixel back by the angle instead of turning the shape, so the shadow offset
// turns with the panel while the gradient still follows screen height. The radius is capped at
// half the shorter side: 30 on a 100 x 40 panel becomes 20. Edges fade over distances -1 to 1,
// with half coverage at 0. The border is the outer coverage minus the same edge moved inwards by
// its width. The lower bound on `blur` keeps the two smoothstep edges apart, and the one on
// `col.a` avoids dividing by zero.
const char* const kFragmentSource = R"(#version 330 core
in vec2 v_pos;
flat in vec4 v_rect;
flat in vec4 v_params;
flat in vec4 v_extra;
flat in vec4 v_fill0;
flat in vec4 v_fill1;
flat in vec4 v_border;
flat in vec4 v_shadow;

out vec4 o_color;

// Signed distance to a box of half size h with corner radius r: negative inside.
float rounded_box(vec2 s, vec2 h, float r) {
    vec2 k = abs(s) - h + vec2(r);
    return min(max(k.x, k.y), 0.0) + length(max(k, vec2(0.0))) - r;
}

void main() {
    vec2 c = v_rect.xy + v_rect.zw * 0.5;
    vec2 hsize = v_rect.zw * 0.5;
    float r = clamp(v_params.x, 0.0, min(hsize.x, hsize.y));
    float b = v_params.y;
    float blur = max(v_params.z, 0.0001);
    vec2 o = vec2(v_params.w, v_extra.x);

    vec2 q = v_pos - c;
    float theta = v_extra.y;
    if (theta != 0.0) {
        float cs = cos(-theta);
        float sn = sin(-theta);
        q = vec2(q.x * cs - q.y * sn, q.x * sn + q.y * cs);
    }
    float d = rounded_box(q, hsize, r);

    float ds = rounded_box(q - o, hsize, r);
    float shadow_cov = v_shadow.a * (1.0 - smoothstep(0.0, blur, max(ds, 0.0)));

    float t = clamp((v_pos.y - v_rect.y) / max(v_rect.w, 1.0), 0.0, 1.0);
    vec4 fill = v_fill0 + (v_fill1 - v_fill0) * t;

    float inside = 1.0 - smoothstep(-1.0, 1.0, d);
    float border_cov = 0.0;
    if (b > 0.0) {
        float outer = 1.0 - smoothstep(-1.0, 1.0, d);
        float inner = 1.0 - smoothstep(-b - 1.0, -b + 1.0, d);
        border_cov = clamp(outer - inner, 0.0, 1.0);
    }

    // Premultiplied, bottom to top: shadow (outside the shape only), fill, border.
    float sa = shadow_cov * (1.0 - inside);
    vec4 col = vec4(v_shadow.rgb * sa, sa);
    float fa = inside * fill.a;
    col.rgb = fill.rgb * fa + col.rgb * (1.0 - fa);
    col.a = fa + col.a * (1.0 - fa);
    float ba = border_cov * v_border.a;
    col.rgb = v_border.rgb * ba + col.rgb * (1.0 - ba);
    col.a = ba + col.a * (1.0 - ba);

    // Straight alpha: the blend applies the opacity once.
    o_color = vec4(col.rgb / max(col.a, 0.00001), col.a);
}
)";

}  // namespace

const char* UiRenderer::vertex_source() { return kVertexSource; }
const char* UiRenderer::fragment_source() { return kFragmentSource; }

bool UiRenderer::create(std::unique_ptr<UiRenderer>& out, const GpuDevice& device,
                        std::string& error) {
  // Comes first because building the program and the arrays are GL work that needs a current
  // context.
  if (!make_gpu_current(device)) {
    error = "UiRenderer: null OpenGL device/context";
    return false;
  }
  std::unique_ptr<UiRenderer> r(new UiRenderer());
  // Stored before the first step that can fail: if the program does not build, `r` is destroyed on
  // return and its destructor reads this device.
  r->device_ = device;
  r->program_ = build_gl_program("korvel-ui-panel", kVertexSource, kFragmentSource, error);
  if (!r->program_) return false;
  r->screen_loc_ = glGetUniformLocation(r->program_, "screen");

  make_instance_arrays(r->vertex_array_, r->instances_, kRecordGroups, kRecordBytes);
  // A renderer already held by `out` is destroyed here, once its replacement is complete.
  out = std::move(r);
  return true;
}

namespace {

// Whether every pixel the vertex stage gives the panel (its rectangle with
// room for the edge, border and shadow, or the square holding it at any
// angle) lies outside the partial frame's rectangle.
bool panel_outside_frame_clip(const PanelInstance& p, const GpuTarget& target, int width,
                              int height) {
  // The same sum as `m` in the vertex shader. If it were smaller, a panel whose shadow alone
  // reaches into the frame's rectangle would be dropped.
  const double m = std::max(p.params[2], 0.0f) + std::fabs(p.params[3]) + std::fabs(p.extra[0]) +
                   std::max(p.params[1], 0.0f) + 2.0;
  double x0 = p.rect[0] - m, y0 = p.rect[1] - m;
  double x1 = static_cast<double>(p.rect[0]) + p.rect[2] + m;
  double y1 = static_cast<double>(p.rect[1]) + p.rect[3] + m;
  if (p.extra[1] != 0.0f) {
    const double cx = p.rect[0] + p.rect[2] * 0.5, cy = p.rect[1] + p.rect[3] * 0.5;
    // Half the diagonal reaches the corners at any angle: a 30 x 40 panel gives 25, plus the
    // margin.
    const double hs = std::hypot(static_cast<double>(p.rect[2]), p.rect[3]) * 0.5 + m;
    x0 = cx - hs;
    y0 = cy - hs;
    x1 = cx + hs;
    y1 = cy + hs;
  }
  return outside_frame_clip(target, width, height, x0, y0, x1, y1);
}

}  // namespace

void UiRenderer::render(const std::unique_ptr<UiRenderer>& renderer, const GpuTarget* target,
                        int width, int height, const std::vector<PanelInstance>& panels,
                        const std::optional<ClearColor>& clear) {
  UiRenderer* r = renderer.get();
  // An empty list returns before the clear, unlike a list emptied by the filter below, which still
  // clears.
  if (!r || !r->program_ || panels.empty() || !target) return;
  // Within a partial frame the panels that cannot reach its rectangle stay
  // out: a software rasteriser would run each through the vertex stage only
  // for the scissor to drop it.
  const std::vector<PanelInstance>* list = &panels;
  if (frame_clip()) {
    // Clearing keeps the vector's storage, so later partial frames can refill it without
    // allocating again.
    r->kept_.clear();
    for (const PanelInstance& p : panels) {
      if (!panel_outside_frame_clip(p, *target, width, height)) r->kept_.push_back(p);
    }
    list = &r->kept_;
  }
  const std::uint64_t n = list->size();

  glBindVertexArray(r->vertex_array_);
  // The two helpers below are given no buffer name, so the instance buffer has to be bound before
  // they run.
  glBindBuffer(GL_ARRAY_BUFFER, r->instances_);
  if (n > 0) {
    // When room cannot be made, the call ends before the target is bound or cleared.
    if (!reserve_instances(r->capacity_, n, 64, kRecordBytes)) {
      glBindVertexArray(0);
      return;
    }
    write_instances(list->data(), static_cast<GLsizeiptr>(n * kRecordBytes));
  }

  bind_gpu_target(*target, width, height);
  // Done even when the filter kept no panel, since the frame's rectangle still has to lose its old
  // contents.
  if (clear) {
    clear_gpu_target(static_cast<float>((*clear)[0]), static_cast<float>((*clear)[1]),
                     static_cast<float>((*clear)[2]), static_cast<float>((*clear)[3]));
  }
  if (n == 0) {
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return;
  }
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha uses GL_ONE for the source so that coverage accumulates: 0.5 over an opaque 1.0 gives
  // 0.5 + 1.0 * 0.5 = 1.0, where GL_SRC_ALPHA would give 0.75 and leave the target partly
  // transparent.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(r->program_);
  glUniform2f(r->screen_loc_, static_cast<float>(width), static_cast<float>(height));
  // Instances blend in list order, so a later panel covers an earlier one.
  glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(n));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void UiRenderer::destroy(std::unique_ptr<UiRenderer>& renderer) { renderer.reset(); }

UiRenderer::~UiRenderer() {
  // GL names can be deleted only with their context current, so nothing is deleted when that
  // fails. The zero checks cover a `create` that stopped partway.
  if (!make_gpu_current(device_)) return;
  if (instances_) glDeleteBuffers(1, &instances_);
  if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
  if (program_) glDeleteProgram(program_);
}

}  // namespace korvel::render
