#include "render/framebuffer_renderer.h"

#include "render/gl_program.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel::render {

namespace {

const char* const kVertexSource = R"(#version 330 core
uniform vec2 screen;
uniform vec4 dest;

out vec2 v_uv;

const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 corner = corners[gl_VertexID % 6];
    vec2 p = dest.xy + corner * dest.zw;
    gl_Position = vec4(p.x / screen.x * 2.0 - 1.0, 1.0 - p.y / screen.y * 2.0, 0.0, 1.0);
    // The texture's first row is the frame's top row: the corner is the coordinate.
    v_uv = corner;
}
)";

// The texture's alpha is opaque already (the upload sets it): a plain read
// is what llvmpipe's fast path recognises as a copy. Its form for a read with
// the alpha replaced here swapped red and blue in a window.
const char* const kFragmentSource = R"(#version 330 core
uniform sampler2D frame;

in vec2 v_uv;
out vec4 o_color;

void main() {
    o_color = texture(frame, v_uv);
}
)";

// R G B A bytes into opaque B G R A words (0xAARRGGBB), four pixels a step:
// a picture's upload passes every changed pixel through here, and byte by
// byte this took most of the upload of a whole desktop.
void rgba_to_opaque_bgra(const std::uint8_t* in, std::uint32_t* out, std::size_t pixels) {
  // Four bytes of a pixel read as one word hold R in the low byte.
  static_assert(std::endian::native == std::endian::little);
  using Words = std::uint32_t __attribute__((vector_size(16)));
  std::size_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    Words p;
    std::memcpy(&p, in + x * 4, sizeof p);
    const Words q = 0xFF000000u | (p & 0xFFu) << 16 | (p & 0xFF00u) | (p >> 16 & 0xFFu);
    std::memcpy(out + x, &q, sizeof q);
  }
  for (; x < pixels; ++x) {
    const std::uint8_t* p = in + x * 4;
    out[x] = 0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
}

}  // namespace

const char* FramebufferRenderer::vertex_source() { return kVertexSource; }
const char* FramebufferRenderer::fragment_source() { return kFragmentSource; }

bool FramebufferRenderer::create(std::unique_ptr<FramebufferRenderer>& out, const GpuDevice& device,
                                 std::string& error) {
  if (!make_gpu_current(device)) {
    error = "FramebufferRenderer: null OpenGL device/context";
    return false;
  }
  std::unique_ptr<FramebufferRenderer> r(new FramebufferRenderer());
  r->device_ = device;
  r->program_ = build_gl_program("korvel-framebuffer", kVertexSource, kFragmentSource, error);
  if (!r->program_) return false;
  r->screen_loc_ = glGetUniformLocation(r->program_, "screen");
  r->dest_loc_ = glGetUniformLocation(r->program_, "dest");
  r->frame_loc_ = glGetUniformLocation(r->program_, "frame");
  glGenVertexArrays(1, &r->vertex_array_);
  r->sampler_ = make_linear_clamp_sampler();
  if (!r->sampler_) {
    error = "framebuffer CreateSamplerState failed";
    return false;
  }
  out = std::move(r);
  return true;
}

bool FramebufferRenderer::bind_texture(int width, int height) {
  glActiveTexture(GL_TEXTURE0);
  if (texture_ && width == frame_width_ && height == frame_height_) {
    glBindTexture(GL_TEXTURE_2D, texture_);
    return true;
  }
  if (texture_) glDeleteTextures(1, &texture_);
  texture_ = 0;
  frame_width_ = frame_height_ = 0;
  uploaded_ = false;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  while (glGetError() != GL_NO_ERROR) {}
  // Unsized, with the pixels' order given as B G R A: the driver then keeps
  // the texture in the window's own byte order, and llvmpipe draws the picture
  // through its fast copy-and-scale path instead of its general shader, for
  // about half the frame's time on a large picture.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
               nullptr);
  if (glGetError() != GL_NO_ERROR) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &tex);
    return false;
  }
  texture_ = tex;
  frame_width_ = width;
  frame_height_ = height;
  return true;
}

void FramebufferRenderer::upload_frame(const std::unique_ptr<FramebufferRenderer>& renderer,
                                       const std::uint8_t* rgba, int width, int height,
                                       std::uint64_t identity) {
  upload_changes(renderer, rgba, width, height, {{0, 0, width, height}}, identity);
}

void FramebufferRenderer::upload_changes(const std::unique_ptr<FramebufferRenderer>& renderer,
                                         const std::uint8_t* rgba, int width, int height,
                                         const std::vector<remote_desktop::FrameRect>& changed,
                                         std::uint64_t identity) {
  FramebufferRenderer* r = renderer.get();
  if (!r || !rgba || width <= 0 || height <= 0) return;
  if (!r->bind_texture(width, height)) return;
  if (!r->uploaded_ || identity != r->identity_) {
    if (!r->uploaded_) {
      r->copy_rect(rgba, width, {0, 0, width, height});
    } else {
      for (const remote_desktop::FrameRect& c : changed) {
        if (c.x < 0 || c.y < 0 || c.w <= 0 || c.h <= 0 || c.x + c.w > width || c.y + c.h > height)
          continue;
        r->copy_rect(rgba, width, c);
      }
    }
    r->identity_ = identity;
    r->uploaded_ = true;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void FramebufferRenderer::copy_rect(const std::uint8_t* rgba, int width,
                                    const remote_desktop::FrameRect& rect) {
  // Some rows at a time through a small buffer that stays in the cache, with
  // red and blue swapped and the alpha made opaque on the way.
  const std::size_t row_pixels = static_cast<std::size_t>(rect.w);
  const int rows_per_chunk =
      static_cast<int>(std::max<std::size_t>(1, kStagingPixels / row_pixels));
  staging_.resize(row_pixels * static_cast<std::size_t>(std::min(rows_per_chunk, rect.h)));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  for (int top = 0; top < rect.h; top += rows_per_chunk) {
    const int rows = std::min(rows_per_chunk, rect.h - top);
    std::uint32_t* out = staging_.data();
    for (int y = 0; y < rows; ++y, out += row_pixels) {
      const std::uint8_t* in =
          rgba + (static_cast<std::size_t>(rect.y + top + y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(rect.x)) *
                     4;
      rgba_to_opaque_bgra(in, out, row_pixels);
    }
    glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x, rect.y + top, rect.w, rows, GL_BGRA,
                    GL_UNSIGNED_INT_8_8_8_8_REV, staging_.data());
  }
}

bool FramebufferRenderer::has_frame(const std::unique_ptr<FramebufferRenderer>& renderer) {
  return renderer && renderer->texture_ && renderer->uploaded_;
}

void FramebufferRenderer::forget_frame(const std::unique_ptr<FramebufferRenderer>& renderer) {
  if (renderer) renderer->uploaded_ = false;
}

void FramebufferRenderer::draw(const std::unique_ptr<FramebufferRenderer>& renderer,
                               const GpuTarget* target, int width, int height, float x, float y,
                               float w, float h, bool keep_contents, int target_w, int target_h) {
  FramebufferRenderer* r = renderer.get();
  if (!r || !r->program_ || !has_frame(renderer) || !target) return;

  bind_gpu_target(*target, width, height);
  if (!keep_contents) clear_gpu_target(0.0f, 0.0f, 0.0f, 1.0f);
  // The picture is rasterised on its own, apart from what is drawn before
  // and after it: llvmpipe copies the tiles that hold nothing else through
  // its fast path, whose rounding of filtered pixels differs from its general
  // one by a step. A frame that redraws only the picture's changed part would
  // otherwise show other pixels there than a full frame of the same state.
  glFlush();
  const ScissorRect clip = scissor_in_pixels(width, height, x, y, w, h, target_w, target_h);
  apply_scissor(clip, target_h > 0 ? target_h : height);
  glDisable(GL_BLEND);  // the frame is drawn opaque

  glUseProgram(r->program_);
  glUniform2f(r->screen_loc_, static_cast<float>(width), static_cast<float>(height));
  glUniform4f(r->dest_loc_, x, y, w, h);
  glUniform1i(r->frame_loc_, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r->texture_);
  glBindSampler(0, r->sampler_);
  glBindVertexArray(r->vertex_array_);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindVertexArray(0);
  glBindSampler(0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  restore_frame_scissor();
  glFlush();
}

void FramebufferRenderer::destroy(std::unique_ptr<FramebufferRenderer>& renderer) {
  renderer.reset();
}

FramebufferRenderer::~FramebufferRenderer() {
  if (!make_gpu_current(device_)) return;
  if (texture_) glDeleteTextures(1, &texture_);
  if (sampler_) glDeleteSamplers(1, &sampler_);
  if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
  if (program_) glDeleteProgram(program_);
}

}  // namespace korvel::render
