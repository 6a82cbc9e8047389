#include "platform/gl/gl_context.h"

#include <cstdlib>

namespace korvel::platform {

namespace {

using ResetStatusFn = GLenum (*)();

// The reset query is GL 4.5 / ARB_robustness, so it is looked up at run time.
ResetStatusFn reset_status_fn() {
  static ResetStatusFn fn = [] {
    auto f = reinterpret_cast<ResetStatusFn>(SDL_GL_GetProcAddress("glGetGraphicsResetStatusARB"));
    if (!f) f = reinterpret_cast<ResetStatusFn>(SDL_GL_GetProcAddress("glGetGraphicsResetStatus"));
    return f;
  }();
  return fn;
}

bool try_create(GlContext& out, bool robust) {
  set_gl_window_attributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, robust ? SDL_GL_CONTEXT_ROBUST_ACCESS_FLAG : 0);
  SDL_GL_SetAttribute(
      SDL_GL_CONTEXT_RESET_NOTIFICATION,
      robust ? SDL_GL_CONTEXT_RESET_LOSE_CONTEXT : SDL_GL_CONTEXT_RESET_NO_NOTIFICATION);
  SDL_Window* anchor = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!anchor) return false;
  SDL_GLContext ctx = SDL_GL_CreateContext(anchor);
  if (!ctx) {
    SDL_DestroyWindow(anchor);
    return false;
  }
  out.anchor = anchor;
  out.context = ctx;
  out.robust = robust;
  return true;
}

}  // namespace

void set_gl_window_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  // No alpha: a window must not show what is behind it where a frame leaves alpha below 1.
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
}

bool create_gl_context(GlContext& out, std::string& error) {
  out = GlContext{};
  if (try_create(out, true) || try_create(out, false)) return true;
  // Mesa reads the variable when it sets up GL on a display, so this retry
  // helps where no context was made on the display before.
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (try_create(out, false)) {
    out.software = true;
    return true;
  }
  error = std::string("OpenGL 3.3 core context creation failed (hardware and software): ") +
          SDL_GetError();
  return false;
}

void destroy_gl_context(GlContext& ctx) {
  if (ctx.context) {
    SDL_GL_MakeCurrent(nullptr, nullptr);
    SDL_GL_DeleteContext(ctx.context);
  }
  if (ctx.anchor) SDL_DestroyWindow(ctx.anchor);
  ctx = GlContext{};
}

bool make_gl_current(const GlContext& ctx, SDL_Window* window) {
  if (!ctx.context) return false;
  SDL_Window* target = window ? window : ctx.anchor;
  if (SDL_GL_GetCurrentContext() == ctx.context && SDL_GL_GetCurrentWindow() == target) return true;
  return SDL_GL_MakeCurrent(target, ctx.context) == 0;
}

unsigned gl_reset_status(const GlContext& ctx) {
  if (!ctx.context || !ctx.robust) return 0;
  ResetStatusFn fn = reset_status_fn();
  return fn ? fn() : 0;
}

}  // namespace korvel::platform
