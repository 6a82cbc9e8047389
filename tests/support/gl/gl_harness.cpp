#include "tests/support/gl/gl_harness.h"

#include "tests/support/fixture_util.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Allocations that Mesa, LLVM and Xlib keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libLLVM\nleak:libgallium\nleak:swrast_dri\nleak:libGLX_mesa\nleak:libX11\n"
           "leak:libxcb\nleak:libdbus\nleak:libSDL2\nleak:libglapi\nleak:libGLdispatch\n";
}

namespace qmtest {

namespace {

void stop_display() {
    XvfbDisplay& d = XvfbDisplay::shared();
    // SDL_Quit is left out on purpose: it would unload the GL driver, and the
    // driver's process-lifetime allocations could then not be told apart by name
    // in the leak check.
    stop_process(d.pid);
    d.pid = -1;
}

// Starts Xvfb on a free display: it writes the number it took to `-displayfd`.
bool start_xvfb(XvfbDisplay& d) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        d.error = "pipe failed";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        d.error = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], 3);  // clears close-on-exec on the copy
        if (fds[1] != 3) ::close(fds[1]);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    d.pid = pid;
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        d.error = "Xvfb did not start (is the xvfb package installed?)";
        stop_process(pid);
        d.pid = -1;
        return false;
    }
    d.display = ":" + number;
    return true;
}

}  // namespace

XvfbDisplay& XvfbDisplay::shared() {
    static XvfbDisplay* d = [] {
        auto* x = new XvfbDisplay();
        if (!start_xvfb(*x)) return x;
        ::setenv("DISPLAY", x->display.c_str(), 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        std::atexit(stop_display);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            x->error = std::string("SDL_Init: ") + SDL_GetError();
            return x;
        }
        korvel::platform::set_gl_window_attributes();
        x->ok = true;
        return x;
    }();
    return *d;
}

TestGpu::TestGpu() {
    XvfbDisplay& d = XvfbDisplay::shared();
    if (!d.ok) {
        error = d.error;
        return;
    }
    ok = korvel::render::create_gpu_device(device, error) && korvel::render::make_gpu_current(device);
}

TestGpu::~TestGpu() {
    korvel::render::release_gpu_device(device);
}

OffscreenTarget::OffscreenTarget(int width, int height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glDeleteFramebuffers(1, &framebuffer_);
        framebuffer_ = 0;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    target_ = korvel::render::GpuTarget{framebuffer_, width, height};
}

OffscreenTarget::~OffscreenTarget() {
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (texture_) glDeleteTextures(1, &texture_);
}

void OffscreenTarget::clear(float r, float g, float b, float a) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> OffscreenTarget::read_rgba() const {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    return read_rgba_top_down(target_.width, target_.height);
}

std::vector<std::uint8_t> read_rgba_top_down(int width, int height) {
    std::vector<std::uint8_t> bottom_up(static_cast<size_t>(width) * height * 4);
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    std::vector<std::uint8_t> out(bottom_up.size());
    const size_t row = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(out.data() + y * row, bottom_up.data() + (height - 1 - y) * row, row);
    return out;
}

Rgba pixel_at(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return Rgba{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int width, int height,
               std::string& error) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&img, path.c_str(), 0, rgba.data(), 0, nullptr)) {
        error = std::string("cannot write ") + path + ": " + img.message;
        return false;
    }
    return true;
}

bool read_png(const std::string& path, std::vector<std::uint8_t>& rgba, int& width, int& height,
              std::string& error) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        error = std::string("cannot read ") + path + ": " + img.message;
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
        error = std::string("cannot decode ") + path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    width = static_cast<int>(img.width);
    height = static_cast<int>(img.height);
    return true;
}

::testing::AssertionResult matches_golden(const std::string& dir, const std::string& name,
                                          const std::vector<std::uint8_t>& rgba, int width, int height,
                                          int tolerance) {
    const std::string path = dir + "/" + name + ".png";
    std::string error;
    const char* update = std::getenv("QM_UPDATE_GOLDENS");
    if (update && std::strcmp(update, "1") == 0) {
        if (!write_png(path, rgba, width, height, error)) return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess() << "golden written: " << path;
    }
    std::vector<std::uint8_t> golden;
    int gw = 0, gh = 0;
    if (!read_png(path, golden, gw, gh, error))
        return ::testing::AssertionFailure() << error << " (QM_UPDATE_GOLDENS=1 writes it)";
    const char* build = std::getenv("QM_BUILD_DIR");
    const std::string actual = std::string(build && *build ? build : "/tmp") + "/" + name + ".actual.png";
    if (gw != width || gh != height) {
        write_png(actual, rgba, width, height, error);
        return ::testing::AssertionFailure() << name << ": golden is " << gw << "x" << gh << ", drawn "
                                             << width << "x" << height << " (saved as " << actual << ")";
    }
    int bad = 0, first_x = -1, first_y = -1, worst = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = (static_cast<size_t>(y) * width + x) * 4;
            int d = 0;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(rgba[i + c]) - int(golden[i + c])));
            if (d > tolerance) {
                if (bad++ == 0) {
                    first_x = x;
                    first_y = y;
                }
                worst = std::max(worst, d);
            }
        }
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    write_png(actual, rgba, width, height, error);
    return ::testing::AssertionFailure() << name << ": " << bad << " pixel(s) differ by more than " << tolerance
                                         << " (worst " << worst << ", first at " << first_x << "," << first_y
                                         << "); drawn picture saved as " << actual;
}

}  // namespace qmtest
