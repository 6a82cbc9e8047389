#pragma once
// Building the renderers' GLSL programs at start-up.
//
// Threads: UI thread, with the device's context current.
// Error texts (into `error`, the program is then 0):
//   "GLSL compile failed (" + entry + "): " + the compiler's log, or "no diagnostics"
//   "GLSL link failed (" + source name + "): " + the linker's log, or "no diagnostics"
//   "CreateVertex/PixelShader failed" (the driver gave no shader or program object)
// `entry` names the stage: "vs_main" for the vertex stage, "fs_main" for the fragment stage.

#include "platform/gl/gl_context.h"

#include <cstdint>
#include <string>

namespace korvel::render {

// Compiles one stage; returns the shader object, or 0 with `error` set.
GLuint compile_gl_stage(GLenum stage, const char* source, const char* entry, std::string& error);

// Compiles both stages and links them; the shader objects are deleted either way.
// Returns the program, or 0 with `error` set. With a program folder set (below)
// the program is first sought there and, when built from source, kept there.
GLuint build_gl_program(const char* source_name, const char* vertex_source,
                        const char* fragment_source, std::string& error);

// The folder in which linked programs are kept between runs, one file per
// program name; "" (the default) keeps none. A kept program is loaded without
// the GLSL compiler, whose first use in a process costs tens of milliseconds
// even when the driver has the shaders in its own cache. A file is used only
// when it holds the very same sources for the same driver, renderer and
// version, and only when the driver accepts it; anything else builds from
// source and replaces it. Keeping is best effort: a folder or file that cannot
// be written changes nothing.
// Call it before the first build, on the UI thread.
void set_program_binary_dir(std::string dir);

// Instanced records: one GL_ARRAY_BUFFER per renderer whose records are read as
// `groups` vec4 attributes (locations 0..groups-1) advancing once per instance.
// Makes the vertex array and the buffer and maps the attributes; both names are
// returned (0 when GL gave none).
void make_instance_arrays(GLuint& vertex_array, GLuint& buffer, int groups, GLsizei stride);

// With the renderer's vertex array and buffer bound: grows the buffer to hold `n`
// records of `stride` bytes, starting from `initial` records (or the current
// capacity) and doubling; it never shrinks. False when the storage cannot be had
// (the capacity is then 0, and the next call tries again).
bool reserve_instances(std::uint64_t& capacity, std::uint64_t n, std::uint64_t initial,
                       GLsizeiptr stride);

// With the buffer bound: writes `bytes` from `data` at its start, letting the
// driver drop the old contents (a failed map skips the copy).
void write_instances(const void* data, GLsizeiptr bytes);

// A sampler with linear filtering and clamped addressing, or 0.
GLuint make_linear_clamp_sampler();

}  // namespace korvel::render
