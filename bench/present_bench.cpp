// Presentation of decoded 1080p pictures (upload, draw, swap) through the
// pipeline, beside a minimal OpenGL loop doing the same on the same window,
// interleaved run by run; prints the ratio of the medians. Needs an X display:
// tests/support/display/with_display.sh -- build/bench/present_bench
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "media/playback/playback_plan.h"
#include "media/video/decoder.h"
#include "media/video/gl_program.h"
#include "media/video/pipeline.h"

namespace {

constexpr int kW = 1920, kH = 1080;
// There are 30 distinct pictures, and each run of 90 frames cycles through them three times.
constexpr int kPictures = 30;  // distinct pictures cycled through
constexpr int kFramesPerRun = 90;
// An odd count, so median picks the single middle run.
constexpr int kRuns = 7;

const char kFs[] = R"(
in vec2 v_tex;
out vec4 frag;
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
void main() {
  vec3 yuv = vec3(texture(ty, v_tex).r, texture(tu, v_tex).r, texture(tv, v_tex).r) - vec3(0.0627, 0.502, 0.502);
  frag = vec4(clamp(mat3(1.164, 1.164, 1.164, 0.0, -0.213, 2.112, 1.793, -0.533, 0.0) * yuv, 0.0, 1.0), 1.0);
}
)";

// Takes a copy so that sorting leaves the caller's samples alone; with 7 values it returns the
// element at index 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference: three single-channel planes uploaded as they come, one
// triangle, one swap.
struct MinimalGl {
  QOpenGLContext ctx;
  QOpenGLExtraFunctions *gl = nullptr;
  GLuint prog = 0, vao = 0, tex[3] = {0, 0, 0};

  bool init(QWindow *w) {
    ctx.setFormat(w->format());
    if (!ctx.create() || !ctx.makeCurrent(w)) return false;
    gl = ctx.extraFunctions();
    // The shared vertex shader body is prefixed with a uv_scale of 1.0 in both axes.
    const std::string vs = std::string("const vec2 uv_scale = vec2(1.0, 1.0);\n") + gl_fullscreen_vs_body();
    prog = gl_build_program(gl, ctx.isOpenGLES(), vs.c_str(), kFs, "bench");
    if (!prog) return false;
    gl->glGenVertexArrays(1, &vao);
    gl->glGenTextures(3, tex);
    for (int i = 0; i < 3; ++i) {
      gl->glBindTexture(GL_TEXTURE_2D, tex[i]);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      // Plane 0 is full size, and planes 1 and 2 are half width and half height, matching the
      // yuv420p pictures. Storage is allocated once with no data, so each frame only does a
      // sub-image upload.
      gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, i ? kW / 2 : kW, i ? kH / 2 : kH, 0, GL_RED, GL_UNSIGNED_BYTE,
                       nullptr);
    }
    // The program stays bound, and the three samplers are tied to texture units 0, 1 and 2 once
    // here; frame relies on both.
    gl->glUseProgram(prog);
    gl->glUniform1i(gl->glGetUniformLocation(prog, "ty"), 0);
    gl->glUniform1i(gl->glGetUniformLocation(prog, "tu"), 1);
    gl->glUniform1i(gl->glGetUniformLocation(prog, "tv"), 2);
    return true;
  }
  void frame(QWindow *w, const AVFrame *f) {
    // Alignment 1 and a row length of linesize let each plane be read straight from the decoder's
    // padded rows. For one-byte GL_R8 texels, a row length in pixels equals the stride in bytes.
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      gl->glActiveTexture(GL_TEXTURE0 + i);
      gl->glBindTexture(GL_TEXTURE_2D, tex[i]);
      gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[i]);
      gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, i ? kW / 2 : kW, i ? kH / 2 : kH, GL_RED, GL_UNSIGNED_BYTE,
                          f->data[i]);
    }
    gl->glViewport(0, 0, kW, kH);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    gl->glBindVertexArray(vao);
    // Three vertices are drawn with an empty vertex array, so the positions come from the vertex
    // shader.
    gl->glDrawArrays(GL_TRIANGLES, 0, 3);
    ctx.swapBuffers(w);
  }
};

}  // namespace

int main(int argc, char **argv) {
  // Scaling is turned off before the application starts, so a 1920x1080 window is that many device
  // pixels.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QGuiApplication app(argc, argv);
  char templ[] = "/tmp/zz-present-bench-XXXXXX";
  const std::string dir = mkdtemp(templ);
  const std::string path = dir + "/p.h264";
  // -bf 0 means no B-frames, so decode order equals display order.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                          std::to_string(kPictures) + " -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p " + path;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    return 1;
  }
  PlaybackPlan plan;
  std::string error;
  if (!plan_file_playback(path, 60, &plan, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<AVFrame *> pictures;
  {
    // The decoder lives in its own scope, so it is destroyed before the windows and GL contexts
    // are made.
    VideoDecoder dec;
    dec.open(plan.codec, false, "bench");
    for (const AccessUnit &u : plan.units)
      dec.decode(plan.bytes.data() + u.offset, u.size, u.key,
                 [&](AVFrame *f) {
                   // The decoder's frame is cloned so the picture outlives the callback; the
                   // clones are freed at the end of main.
                   pictures.push_back(av_frame_clone(f));
                   return true;
                 },
                 nullptr);
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
  if (pictures.empty()) return 1;

  QWindow ours, minimal;
  for (QWindow *w : {&ours, &minimal}) {
    VideoPipeline::prepare_window(w);
    w->resize(kW, kH);
    w->show();
  }
  while (!ours.isExposed() || !minimal.isExposed()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  VideoPipeline pipe;
  pipe.on_resize(kW, kH);
  pipe.on_window_state(false, true);
  if (!pipe.init(&ours, 2)) return 1;
  MinimalGl ref;
  if (!ref.init(&minimal)) return 1;

  using clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = clock::now();
    for (int i = 0; i < kFramesPerRun; ++i) {
      pipe.present_picture(pictures[i % pictures.size()]);
      // Any present the pipeline deferred is carried out at once, so every frame is drawn inside
      // the timed span.
      if (pipe.present_pending()) pipe.present_deferred();
    }
    auto t1 = clock::now();
    // Made current again on each run, so the reference draws in its own context whatever the
    // pipeline made current.
    ref.ctx.makeCurrent(&minimal);
    for (int i = 0; i < kFramesPerRun; ++i) ref.frame(&minimal, pictures[i % pictures.size()]);
    // glFinish makes the reference time include the GPU work it queued.
    ref.gl->glFinish();
    auto t2 = clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / kFramesPerRun);
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / kFramesPerRun);
    // Lets both windows handle pending events between runs, outside the timed spans.
    QCoreApplication::processEvents();
  }
  const VideoTiming t = pipe.take_timing();
  std::printf("present 1080p: pipeline %.2f ms/frame, minimal gl %.2f ms/frame (medians of %d runs of %d), "
              "%u deferred\n",
              median(a), median(b), kRuns, kFramesPerRun, t.deferred);
  // A value above 1 means the pipeline takes longer per frame than the minimal loop.
  std::printf("present vs minimal gl: %.2f\n", median(a) / median(b));
  pipe.shutdown();
  for (AVFrame *f : pictures) av_frame_free(&f);
  return 0;
}
