/*
 * Mirrors a font atlas from memory into a one-channel GL texture. A refresh compares generations
 * and uploads only when the texture is missing or out of date; the upload reuses the texture while
 * the size matches and replaces it otherwise. The sampling pair adds and removes a sampler
 * alongside it. GL calls here need a current context.
 */
#include "render/atlas_texture.h"

#include "render/gl_program.h"

namespace korvel::render {

bool upload_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas) {
    if (!atlas.pixels() || atlas.width() <= 0 || atlas.height() <= 0) return false;
    glActiveTexture(GL_TEXTURE0);
    if (!tex.texture || tex.width != atlas.width() || tex.height != atlas.height()) {
        // The handle is zero from here until the new texture is complete, so a failure below makes
        // the next call start afresh.
        release_atlas_texture(tex);
        GLuint t = 0;
        glGenTextures(1, &t);
        if (!t) return false;
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // Drains older errors so that the check below reports only the allocation.
        while (glGetError() != GL_NO_ERROR) {
        }
        // The null pointer reserves storage only; the upload shared by both branches fills it.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas.width(), atlas.height(), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        if (glGetError() != GL_NO_ERROR) {
            glBindTexture(GL_TEXTURE_2D, 0);
            glDeleteTextures(1, &t);
            return false;
        }
        tex.texture = t;
        tex.width = atlas.width();
        tex.height = atlas.height();
    } else {
        glBindTexture(GL_TEXTURE_2D, tex.texture);
    }
    // One coverage byte per pixel, rows exactly the atlas width apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A row length of 1024 left set elsewhere would make a 512-wide upload skip 512 bytes after
    // each row.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, atlas.width(), atlas.height(), GL_RED, GL_UNSIGNED_BYTE, atlas.pixels());
    glBindTexture(GL_TEXTURE_2D, 0);
    ++tex.uploads;
    return true;
}

bool refresh_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas) {
    if (tex.texture && tex.generation == atlas.generation()) return true;
    if (!upload_atlas_texture(tex, atlas)) return false;
    // Recorded only after a successful upload, so a failed one is tried again on the next call.
    tex.generation = atlas.generation();
    return true;
}

void release_atlas_texture(AtlasTexture& tex) {
    if (tex.texture) glDeleteTextures(1, &tex.texture);
    tex.texture = 0;
}

bool make_atlas_sampling(GLuint& sampler, AtlasTexture& tex, const FontAtlas& atlas, const char* prefix,
                         std::string& error) {
    sampler = make_linear_clamp_sampler();
    if (!sampler) {
        error = std::string(prefix) + " CreateSamplerState failed";
        return false;
    }
    // If this fails the sampler stays in `sampler`, for release_atlas_sampling to delete.
    if (!refresh_atlas_texture(tex, atlas)) {
        error = std::string(prefix) + " atlas texture creation failed";
        return false;
    }
    return true;
}

void release_atlas_sampling(GLuint& sampler, AtlasTexture& tex) {
    release_atlas_texture(tex);
    if (sampler) glDeleteSamplers(1, &sampler);
    sampler = 0;
}

}  // namespace korvel::render
