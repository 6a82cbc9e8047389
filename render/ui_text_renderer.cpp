#include "render/ui_text_renderer.h"

#include "render/gl_program.h"

namespace korvel::render {

namespace {

constexpr GLsizei kRecordBytes = sizeof(GlyphQuad);
constexpr int kRecordGroups = 3;

const char* const kVertexSource = R"(#version 330 core
layout(location = 0) in vec4 i_dest;
layout(location = 1) in vec4 i_uv;
layout(location = 2) in vec4 i_color;

uniform vec2 screen;

out vec2 v_uv;
flat out vec4 v_color;

const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 corner = corners[gl_VertexID % 6];
    vec2 p = i_dest.xy + corner * i_dest.zw;
    gl_Position = vec4(p.x / screen.x * 2.0 - 1.0, 1.0 - p.y / screen.y * 2.0, 0.0, 1.0);
    v_uv = i_uv.xy + corner * (i_uv.zw - i_uv.xy);
    v_color = i_color;
}
)";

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

bool UiTextRenderer::create(std::unique_ptr<UiTextRenderer>& out, const GpuDevice& device, const FontAtlas& atlas,
                            std::string& error) {
    if (!make_gpu_current(device)) {
        error = "UiTextRenderer: null OpenGL device/context";
        return false;
    }
    std::unique_ptr<UiTextRenderer> r(new UiTextRenderer());
    r->device_ = device;
    r->atlas_ = &atlas;
    r->program_ = build_gl_program("korvel-ui-text", kVertexSource, kFragmentSource, error);
    if (!r->program_) return false;
    r->screen_loc_ = glGetUniformLocation(r->program_, "screen");
    r->atlas_loc_ = glGetUniformLocation(r->program_, "atlas");
    make_instance_arrays(r->vertex_array_, r->instances_, kRecordGroups, kRecordBytes);
    if (!make_atlas_sampling(r->sampler_, r->atlas_tex_, atlas, "ui text", error)) return false;
    out = std::move(r);
    return true;
}

bool UiTextRenderer::upload_atlas(const std::unique_ptr<UiTextRenderer>& renderer) {
    return renderer && renderer->atlas_ && upload_atlas_texture(renderer->atlas_tex_, *renderer->atlas_);
}

void UiTextRenderer::render(const std::unique_ptr<UiTextRenderer>& renderer, const GpuTarget* target, int width,
                            int height, const std::vector<GlyphQuad>& quads) {
    UiTextRenderer* r = renderer.get();
    if (!r || !r->program_ || quads.empty() || !target) return;
    if (r->atlas_ && !refresh_atlas_texture(r->atlas_tex_, *r->atlas_)) return;
    const std::uint64_t n = quads.size();

    glBindVertexArray(r->vertex_array_);
    glBindBuffer(GL_ARRAY_BUFFER, r->instances_);
    if (!reserve_instances(r->capacity_, n, 256, kRecordBytes)) {
        glBindVertexArray(0);
        return;
    }
    write_instances(quads.data(), static_cast<GLsizeiptr>(n * kRecordBytes));

    bind_gpu_target(*target, width, height);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(r->program_);
    glUniform2f(r->screen_loc_, static_cast<float>(width), static_cast<float>(height));
    glUniform1i(r->atlas_loc_, 1);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, r->atlas_tex_.texture);
    glBindSampler(1, r->sampler_);
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(n));
    glBindSampler(1, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void UiTextRenderer::destroy(std::unique_ptr<UiTextRenderer>& renderer) {
    renderer.reset();
}

UiTextRenderer::~UiTextRenderer() {
    if (!make_gpu_current(device_)) return;
    release_atlas_sampling(sampler_, atlas_tex_);
    if (instances_) glDeleteBuffers(1, &instances_);
    if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
    if (program_) glDeleteProgram(program_);
}

}  // namespace korvel::render
