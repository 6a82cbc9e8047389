#pragma once
// The process's one OpenGL 3.3 core context, made through SDL2 on a hidden 1x1
// anchor window so that it outlives (and is shared by) every visible window.
// A window is drawn by making the context current on it; anything else (creating
// and deleting GL objects) runs with the context current on the anchor.
//
// Threads: UI thread only, like every SDL video call. SDL's video subsystem must
// be initialised before `create_gl_context`.
// Ownership: `GlContext` owns the anchor window and the context; destroy every GL
// object first, then the context (`destroy_gl_context`), then the visible windows.

#include <SDL2/SDL.h>

#include <string>

// Core entry points are declared by the system headers and resolved by libOpenGL.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

namespace korvel::platform {

struct GlContext {
  SDL_Window* anchor = nullptr;  // hidden 1x1 window the context was made on
  SDL_GLContext context = nullptr;
  bool robust = false;  // made with reset notification: losses are reported
  bool software = false;  // made by the software retry (LIBGL_ALWAYS_SOFTWARE)
};

// Sets SDL's GL attributes for our windows: 3.3 core, RGBA8 with no alpha, no
// depth or stencil, double-buffered. Call it before creating any window with
// SDL_WINDOW_OPENGL, so that its visual matches the shared context.
void set_gl_window_attributes();

// Makes the context: 3.3 core, RGBA8, no depth, no alpha in the default
// framebuffer, double-buffered, robust access with reset notification. When
// that fails, retries without robustness, then in software (Mesa's llvmpipe,
// through LIBGL_ALWAYS_SOFTWARE=1). On failure `out` stays empty and `error`
// reads "OpenGL 3.3 core context creation failed (hardware and software): "
// followed by SDL's last error.
bool create_gl_context(GlContext& out, std::string& error);

// Deletes the context, then the anchor window; both fields become null.
// Safe on an empty `GlContext`.
void destroy_gl_context(GlContext& ctx);

// Makes the context current on `window`, or on the anchor when `window` is null.
// False (SDL's error is left in SDL_GetError) when there is no context or SDL refuses.
bool make_gl_current(const GlContext& ctx, SDL_Window* window);

// The context's reset status (GL_GUILTY/INNOCENT/UNKNOWN_CONTEXT_RESET), or 0
// while it is healthy, for a context made without robustness, or with no context.
unsigned gl_reset_status(const GlContext& ctx);

}  // namespace korvel::platform
