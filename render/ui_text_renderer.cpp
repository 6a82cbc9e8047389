/*
 * Draws glyph rectangles by sampling a coverage texture and blending one colour per glyph over the
 * target. The GL objects live in a `GlyphPipeline`, which `create` fills and `render` uses to
 * upload, bind and unbind. Each draw refreshes the atlas texture first, then filters the quads
 * during a partial frame, and touches the target only once the records are uploaded.
 */
#include "render/ui_text_renderer.h"

#include "render/glyph_pipeline.h"

namespace korvel::render {

namespace {

constexpr GLsizei kRecordBytes = sizeof(GlyphQuad);
constexpr int kRecordGroups = 3;

// `i_dest` is a position and a size, while `i_uv` holds two opposite corners: a dest of (10, 20,
// 8, 12) spans x 10 to 18 and y 20 to 32, as the uv runs from `xy` to `zw`.
const char* const kVertexSource = R"(#version 330 core
layout(location = 0) in vec4 i_dest;
layout(location = 1) in vec4 i_uv;
layout(location = 2) in vec4 i_color;

uniform vec2 screen;
uniform float atlas_v_scale;

out vec2 v_uv;
flat out vec4 v_color;

const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 corner = corners[gl_VertexID % 6];
    vec2 p = i_dest.xy + corner * i_dest.zw;
    gl_Position = vec4(p.x / screen.x * 2.0 - 1.0, 1.0 - p.y / screen.y * 2.0, 0.0, 1.0);
    v_uv = i_uv.xy + corner * (i_uv.zw - i_uv.xy);
    v_uv.y *= atlas_v_scale;
    v_color = i_color;
}
)";

// The red channel scales only the alpha, leaving the colour straight for the blend: alpha 0.8 at
// coverage 0.5 gives 0.4.
const char* const kFragmentSource = R"(#version 330 core
uniform sampler2D atlas;

in vec2 v_uv;
flat in vec4 v_color;
out vec4 o_color;

void main() {
    float coverage = texture(atlas, v_uv).r;
    o_color = vec4(v_color.rgb, v_color.a * coverage);
}
)";

}  // namespace

const char* UiTextRenderer::vertex_source() { return kVertexSource; }
const char* UiTextRenderer::fragment_source() { return kFragmentSource; }

bool UiTextRenderer::create(std::unique_ptr<UiTextRenderer>& out, const GpuDevice& device,
                            const FontAtlas& atlas, std::string& error) {
  std::unique_ptr<UiTextRenderer> r(new UiTextRenderer());
  if (!r->gl_.create(device, atlas, "UiTextRenderer", "ui text", "korvel-ui-text", kVertexSource,
                     kFragmentSource, kRecordGroups, kRecordBytes, error))
    return false;
  out = std::move(r);
  return true;
}

// Copies without comparing generations, unlike the refresh in `render`; false also when there is
// no renderer or no atlas.
bool UiTextRenderer::upload_atlas(const std::unique_ptr<UiTextRenderer>& renderer) {
  return renderer && renderer->gl_.atlas &&
         upload_atlas_texture(renderer->gl_.atlas_tex, *renderer->gl_.atlas);
}

void UiTextRenderer::render(const std::unique_ptr<UiTextRenderer>& renderer,
                            const GpuTarget* target, int width, int height,
                            const std::vector<GlyphQuad>& quads) {
  UiTextRenderer* r = renderer.get();
  if (!r || !r->gl_.program || quads.empty() || !target) return;
  GlyphPipeline& gl = r->gl_;
  // Runs before the filter, so the texture keeps up even when every glyph turns out to lie outside
  // the frame's rectangle.
  if (gl.atlas && !refresh_atlas_texture(gl.atlas_tex, *gl.atlas)) return;
  // Within a partial frame the glyphs wholly outside its rectangle stay out,
  // as the panels do.
  const std::vector<GlyphQuad>* list = &quads;
  if (frame_clip()) {
    r->kept_.clear();
    for (const GlyphQuad& q : quads) {
      if (!outside_frame_clip(*target, width, height, q.dest[0], q.dest[1],
                              static_cast<double>(q.dest[0]) + q.dest[2],
                              static_cast<double>(q.dest[1]) + q.dest[3]))
        r->kept_.push_back(q);
    }
    // Nothing has to be cleared here, so an empty selection can leave before the target is bound.
    if (r->kept_.empty()) return;
    list = &r->kept_;
  }
  if (!gl.upload(list->data(), list->size(), 256, kRecordBytes)) return;

  bind_gpu_target(*target, width, height);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Same factors as for the panels: colour is weighted by alpha once, and the target's own alpha
  // builds up instead of dropping under text.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl.bind(width, height);
  glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(list->size()));
  gl.unbind();
}

void UiTextRenderer::destroy(std::unique_ptr<UiTextRenderer>& renderer) { renderer.reset(); }

}  // namespace korvel::render
