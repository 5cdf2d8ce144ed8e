// VideoPipeline: OpenGL context and shaders, decoding into textures, letterboxed
// drawing with the overlay, presentation gated by a latency fence, device-loss
// recovery and the statistics window.
#include "media/video/pipeline.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>
#include <QWindow>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "media/overlay/video_overlay.h"
#include "media/video/colour.h"
#include "media/video/decoder.h"
#include "media/video/ffmpeg_log.h"
#include "media/video/frame_upload.h"
#include "media/video/gl_program.h"
#include "system/log/client_log.h"

#ifndef GL_R16
// These values are used when the GL headers lack the enums. The 16-bit formats serve P010
// pictures, and the reset code stands for losses found without a driver status.
#define GL_R16 0x822A
#endif
#ifndef GL_RG16
#define GL_RG16 0x822C
#endif
#ifndef GL_UNKNOWN_CONTEXT_RESET
#define GL_UNKNOWN_CONTEXT_RESET 0x8255
#endif

namespace {

// recover returns false without trying when the previous attempt began less than this long ago.
constexpr uint64_t kRecreateIntervalUs = 500000;    // at most one recreation attempt per this
constexpr uint64_t kDeferLimitUs = 100000;          // a present waits this long for the fence
// 200 ms, given in nanoseconds because glClientWaitSync takes its timeout in nanoseconds.
constexpr uint64_t kGpuWaitLimitNs = 200000000;     // GPU completion wait
constexpr uint64_t kStatsWindowUs = 1000000;        // statistics window
// stats() reports a completed window only while it is at most this old. After that the values stay
// at their defaults.
constexpr uint64_t kStatsFreshUs = 1999999;         // a completed window counts this long
constexpr int kUboBinding = 0;

// This block is prepended to both stages, so the vertex shader's uv_scale and the fragment
// shader's matrix come from one uniform buffer. Its layout matches CscBlock.
const char kCscBlock[] = R"(
layout(std140) uniform Csc {
  vec4 rowR;
  vec4 rowG;
  vec4 rowB;
  vec4 offset;
  vec4 uvScale;
};
#define uv_scale uvScale.xy
)";

// The shader takes luma from texY.r and chroma from texUV.rg, and subtracts the offset row. Each
// output channel is then the dot product of one row with (Y, Cb, Cr). The fourth components are
// unused, and the result is clamped to 0..1.
const char kPictureFs[] = R"(
in vec2 v_tex;
out vec4 frag;
uniform sampler2D texY;
uniform sampler2D texUV;
void main() {
  vec3 yuv = vec3(texture(texY, v_tex).r, texture(texUV, v_tex).rg) - offset.xyz;
  vec3 rgb = vec3(dot(rowR.xyz, yuv), dot(rowG.xyz, yuv), dot(rowB.xyz, yuv));
  frag = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// The window (through prepare_window) and the context both use this format, so they match. It asks
// for GLES 3.0 or desktop 3.3 core, depending on the GL module Qt loaded. Swap interval 0 asks
// swapBuffers not to wait for vertical sync. ResetNotification requests a context that can report
// resets through reset_status.
QSurfaceFormat pipeline_format() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  if (QOpenGLContext::openGLModuleType() == QOpenGLContext::LibGLES) {
    f.setRenderableType(QSurfaceFormat::OpenGLES);
    f.setVersion(3, 0);
  } else {
    f.setRenderableType(QSurfaceFormat::OpenGL);
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
  }
  f.setSwapInterval(0);
  f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(0);
  f.setOption(QSurfaceFormat::ResetNotification);
  return f;
}

// Returns milliseconds from a to b, or 0 when b is not later, so readings taken out of order
// cannot wrap the unsigned difference.
double ms_between(uint64_t a, uint64_t b) { return b > a ? (b - a) / 1000.0 : 0.0; }

}  // namespace

// Fields without M are used without the lock, by the calls that drive the GL context: init,
// submit_frame, present_picture, redraw and present_deferred. The public setters touch only M
// fields and the atomics.
struct VideoPipeline::Impl {
  QWindow *window = nullptr;
  int codec = 1;

  mutable std::mutex mutex;  // guards the fields marked M
  int client_w = 0, client_h = 0;            // M
  bool push_minimised = false;               // M
  bool push_exposed = true;                  // M
  float dpi_scale = 1.0f;                    // M
  std::u16string overlay_text;               // M
  // These flags tell render_and_present to pass the new text or button to the overlay, which it
  // does under the same lock.
  bool text_changed = false;                 // M
  OverlayButton button;                      // M
  bool button_changed = false;               // M
  // The stat_* fields hold the last completed statistics window, and the window_* fields hold the
  // one being filled; add_sample moves one into the other.
  double stat_decode_ms = 0, stat_render_ms = 0;  // M
  int stat_fps = 0;                          // M
  uint64_t stat_time = 0;                    // M
  uint64_t window_start = 0;                 // M
  double window_decode = 0, window_render = 0;  // M
  int window_count = 0;                      // M

  // content_rect and stream_width/height read these without the mutex.
  std::atomic<int> stream_w{0}, stream_h{0};
  std::atomic<int> errors{0};
  // Every setter raises this flag. apply_size uses it only to decide whether a scale change alone
  // re-attaches the overlay.
  std::atomic<bool> resize_flag{false};

  QOpenGLContext *ctx = nullptr;
  QOpenGLExtraFunctions *gl = nullptr;
  bool gles = false;
  std::string renderer;
  int max_texture = 0;
  using ResetStatusFn = GLenum (*)();
  // This holds the driver's reset query when the context has reset notification, and null
  // otherwise; check_lost calls it.
  ResetStatusFn reset_status = nullptr;

  // This is the size and scale that drawing uses, copied from the client fields by
  // create_swapchain and apply_size.
  int swap_w = 0, swap_h = 0;
  float swap_scale = 1.0f;
  bool occluded = false;
  bool minimised = false;
  // present_pending means an uploaded picture waits to be presented. pending_submit is its submit
  // time, and deferral_start is when the wait began.
  bool present_pending = false;
  uint64_t pending_submit = 0;
  uint64_t deferral_start = 0;
  VideoTiming timing;

  GLuint program = 0, ubo = 0, vao = 0;
  GLint loc_y = -1, loc_uv = -1;
  // latency_fence is set after each swap, and the next present polls it. upload_fence is set after
  // each upload and waited on before the swap to time the decode's GPU work.
  GLsync latency_fence = nullptr;
  GLsync upload_fence = nullptr;

  GLuint tex_y = 0, tex_uv = 0;
  int tex_w = 0, tex_h = 0;
  bool tex_16 = false;
  int pic_w = 0, pic_h = 0;
  bool have_picture = false;
  // These are the last values written to the uniform buffer. -1 and 0 never match real values, so
  // the next update_csc writes the buffer.
  int cache_space = -1, cache_full = -1;
  float cache_uv_x = 0, cache_uv_y = 0;
  std::vector<uint8_t> uv_scratch;

  VideoDecoder decoder;
  // This remembers the last unsupported format that was logged, so a run of frames in one format
  // logs it once.
  int last_unsupported = -1;

  VideoOverlay overlay;
  bool overlay_enabled = false;
  bool device_lost = false;
  bool had_recreation = false;
  uint64_t last_recreation = 0;

  TestSeams seams;

  // ---- set-up and teardown ----
  bool create_device();
  bool create_shaders();
  bool create_swapchain();
  bool open_decoders();
  void destroy_all();
  bool make_current();
  // ---- per frame ----
  void apply_size();
  bool check_lost(const char *step);
  void lose(const char *step, unsigned code);
  bool recover();
  bool upload(AVFrame *frame);
  bool upload_planes(const FramePlanes &p);
  void update_csc(int range, int space);
  void render_and_present(uint64_t submit_time);
  void hold_present(uint64_t submit_time);
  void add_sample(uint64_t submit_time, uint64_t completion, uint64_t end);
  void draw_picture();
};

// ---------------------------------------------------------------- set-up

bool VideoPipeline::Impl::make_current() {
  // Skips makeCurrent when this context is already current on the thread.
  if (!ctx) return false;
  if (QOpenGLContext::currentContext() == ctx) return true;
  return ctx->makeCurrent(window);
}

// Every failure returns false and may leave ctx allocated. init and recover then call destroy_all,
// which deletes it.
bool VideoPipeline::Impl::create_device() {
  ctx = new QOpenGLContext();
  ctx->setFormat(pipeline_format());
  if (!ctx->create()) {
    vlog("OpenGL context creation failed");
    return false;
  }
  if (!ctx->makeCurrent(window)) {
    vlog("OpenGL makeCurrent failed");
    return false;
  }
  gl = ctx->extraFunctions();
  gles = ctx->isOpenGLES();
  const QSurfaceFormat got = ctx->format();
  // GLES is accepted at whatever version Qt returns. Desktop GL must reach 3.3; for example, 3.2
  // gives 32 < 33 and fails.
  if (!gles && got.majorVersion() * 10 + got.minorVersion() < 33) {
    vlog("OpenGL %d.%d is below 3.3", got.majorVersion(), got.minorVersion());
    return false;
  }
  const char *rend = reinterpret_cast<const char *>(gl->glGetString(GL_RENDERER));
  const char *ver = reinterpret_cast<const char *>(gl->glGetString(GL_VERSION));
  renderer = rend ? rend : "unknown renderer";
  gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  reset_status = nullptr;
  // The core name is tried first, then the extension suffixes, and the first entry point found is
  // kept.
  if (got.testOption(QSurfaceFormat::ResetNotification)) {
    for (const char *name : {"glGetGraphicsResetStatus", "glGetGraphicsResetStatusARB", "glGetGraphicsResetStatusKHR",
                             "glGetGraphicsResetStatusEXT"}) {
      reset_status = reinterpret_cast<ResetStatusFn>(ctx->getProcAddress(name));
      if (reset_status) break;
    }
  }
  vlog("OpenGL device on %s, %s, %s, max texture %d, reset notification %d", renderer.c_str(), ver ? ver : "?",
       gles ? "ES" : "desktop", max_texture, reset_status ? 1 : 0);
  // Only reports whether the context kept swap interval 0.
  vlog("swap interval %d requested, %s", 0, got.swapInterval() == 0 ? "accepted" : "not accepted");
  return true;
}

// The Csc block is bound to kUboBinding once, and texY/texUV to texture units 0 and 1;
// draw_picture binds the buffer and textures to those slots each frame. The buffer starts as
// full-range BT.709 with a uv scale of 1. The cache_* fields record this, so update_csc skips an
// identical write.
bool VideoPipeline::Impl::create_shaders() {
  const std::string vs = std::string(kCscBlock) + gl_fullscreen_vs_body();
  const std::string fs = std::string(kCscBlock) + kPictureFs;
  program = gl_build_program(gl, gles, vs.c_str(), fs.c_str(), "yuv");
  if (!program) return false;
  const GLuint block = gl->glGetUniformBlockIndex(program, "Csc");
  if (block == GL_INVALID_INDEX) {
    vlog("shader creation failed: no Csc block");
    return false;
  }
  gl->glUniformBlockBinding(program, block, kUboBinding);
  loc_y = gl->glGetUniformLocation(program, "texY");
  loc_uv = gl->glGetUniformLocation(program, "texUV");
  gl->glUseProgram(program);
  gl->glUniform1i(loc_y, 0);
  gl->glUniform1i(loc_uv, 1);
  gl->glGenBuffers(1, &ubo);
  gl->glGenVertexArrays(1, &vao);
  if (!ubo || !vao) {
    vlog("shader creation failed 0x%04x", gl->glGetError());
    return false;
  }
  const CscBlock block709 = csc_block(AVCOL_SPC_BT709, true, 1.0f, 1.0f);
  gl->glBindBuffer(GL_UNIFORM_BUFFER, ubo);
  gl->glBufferData(GL_UNIFORM_BUFFER, sizeof block709, &block709, GL_DYNAMIC_DRAW);
  gl->glBindBuffer(GL_UNIFORM_BUFFER, 0);
  cache_space = AVCOL_SPC_BT709;
  cache_full = 1;
  cache_uv_x = cache_uv_y = 1.0f;
  const GLenum err = gl->glGetError();
  if (err != GL_NO_ERROR) {
    vlog("shader creation failed 0x%04x", err);
    return false;
  }
  return true;
}

// There is no separate swapchain object here. This records the client size (at least 1x1) and the
// scale for drawing, and hands them to the overlay.
bool VideoPipeline::Impl::create_swapchain() {
  int w, h;
  float scale;
  {
    std::lock_guard<std::mutex> lock(mutex);
    w = client_w;
    h = client_h;
    scale = dpi_scale;
  }
  swap_w = std::max(1, w);
  swap_h = std::max(1, h);
  swap_scale = scale;
  vlog("swapchain %dx%d, swap interval 0, fence=1", swap_w, swap_h);
  if (overlay_enabled) overlay.attach_target(swap_w, swap_h, swap_scale);
  return true;
}

// decoder.open already falls back to software when the VAAPI device cannot be created. The second,
// software-only open covers avcodec_open2 failing on the hardware path.
bool VideoPipeline::Impl::open_decoders() {
  if (decoder.open(codec, true, renderer)) return true;
  return decoder.open(codec, false, renderer);
}

// Undoes everything that init or recover built, so init can run again. The mutex-guarded fields,
// the statistics and the timing counters are kept.
void VideoPipeline::Impl::destroy_all() {
  decoder.close();
  have_picture = false;
  overlay.shutdown();
  overlay_enabled = false;
  present_pending = false;
  pending_submit = 0;
  if (ctx) {
    // GL objects die with the context; delete the syncs first (they are not
    // objects of the share group on every driver).
    if (make_current()) {
      if (latency_fence) gl->glDeleteSync(latency_fence);
      if (upload_fence) gl->glDeleteSync(upload_fence);
      gl->glFlush();
      ctx->doneCurrent();
    }
    delete ctx;
  }
  ctx = nullptr;
  gl = nullptr;
  latency_fence = nullptr;
  upload_fence = nullptr;
  reset_status = nullptr;
  program = ubo = vao = 0;
  tex_y = tex_uv = 0;
  tex_w = tex_h = 0;
  tex_16 = false;
  cache_space = cache_full = -1;
  cache_uv_x = cache_uv_y = 0;
}

// ---------------------------------------------------------------- losses

void VideoPipeline::Impl::lose(const char *step, unsigned code) {
  vlog("device lost in %s: 0x%08x (reason 0x%08x)", step, code, code);
  device_lost = true;
}

// Checks run in this order: an earlier loss, the test seam, the driver's reset status, then Qt's
// validity check. device_lost stays set until recover succeeds.
bool VideoPipeline::Impl::check_lost(const char *step) {
  if (device_lost) return true;
  if (seams.lose_device.exchange(false)) {
    lose(step, GL_UNKNOWN_CONTEXT_RESET);
    return true;
  }
  if (reset_status) {
    const GLenum status = reset_status();
    if (status != GL_NO_ERROR) {
      lose(step, status);
      return true;
    }
  }
  if (ctx && !ctx->isValid()) {
    lose(step, GL_UNKNOWN_CONTEXT_RESET);
    return true;
  }
  return false;
}

// The attempt time is recorded before trying, so a failed attempt also blocks retries. For
// example, a failure at t = 0 makes calls at t = 0.3 s return false at once, and the next try
// happens at 0.5 s or later. Rebuilding follows init's order.
bool VideoPipeline::Impl::recover() {
  const uint64_t now = vclock_us();
  if (had_recreation && now - last_recreation < kRecreateIntervalUs) return false;
  had_recreation = true;
  last_recreation = now;
  seams.recreations.fetch_add(1);
  vlog("recreating OpenGL context and decoder after device loss");
  destroy_all();
  bool ok = create_device() && create_shaders();
  if (ok) {
    overlay_enabled = overlay.init(gl, gles);
    if (!overlay_enabled) vlog("overlay disabled");
    ok = create_swapchain() && open_decoders();
  }
  // Test seam: each unit makes one otherwise successful recreation fail.
  if (ok && seams.fail_recreations.load() > 0) {
    seams.fail_recreations.fetch_sub(1);
    ok = false;
  }
  if (!ok) {
    vlog("device recreation failed; will retry");
    destroy_all();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    text_changed = true;
    button_changed = true;
  }
  device_lost = false;
  return true;
}

// ---------------------------------------------------------------- size

void VideoPipeline::Impl::apply_size() {
  // The flag is cleared before the sizes are read. A change pushed after the read raises the flag
  // again, so the next call picks it up.
  const bool flag = resize_flag.exchange(false);
  int w, h;
  bool mini, exposed;
  float scale;
  {
    std::lock_guard<std::mutex> lock(mutex);
    w = client_w;
    h = client_h;
    mini = push_minimised;
    exposed = push_exposed;
    scale = dpi_scale;
  }
  // A zero size or a minimised window stops drawing. Occlusion follows the exposed flag and is
  // logged only when it changes.
  if (w < 1 || h < 1 || mini) {
    minimised = true;
    return;
  }
  minimised = false;
  if (!exposed && !occluded) {
    vlog("swapchain occluded");
    occluded = true;
  } else if (exposed && occluded) {
    vlog("swapchain visible again");
    occluded = false;
  }
  if (!ctx) return;
  // When the size is unchanged, the overlay is re-attached only if a pushed change altered the
  // scale.
  if (w == swap_w && h == swap_h) {
    if (flag && overlay_enabled && scale != swap_scale) {
      swap_scale = scale;
      overlay.attach_target(swap_w, swap_h, swap_scale);
    }
    return;
  }
  swap_w = w;
  swap_h = h;
  swap_scale = scale;
  if (overlay_enabled) overlay.attach_target(swap_w, swap_h, swap_scale);
}

// ---------------------------------------------------------------- upload

void VideoPipeline::Impl::update_csc(int range, int space) {
  // The uv scale is recomputed from the current picture and texture sizes. The buffer is written
  // only when the range, matrix or scale changed, and the log line appears only for range or
  // matrix changes.
  const bool full = csc_full_range(range);
  const float ux = csc_uv_scale(pic_w, tex_w), uy = csc_uv_scale(pic_h, tex_h);
  if (space == cache_space && (full ? 1 : 0) == cache_full && ux == cache_uv_x && uy == cache_uv_y) return;
  const CscBlock b = csc_block(space, full, ux, uy);
  gl->glBindBuffer(GL_UNIFORM_BUFFER, ubo);
  gl->glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof b, &b);
  gl->glBindBuffer(GL_UNIFORM_BUFFER, 0);
  if (space != cache_space || (full ? 1 : 0) != cache_full) {
    const char *name = av_color_space_name(static_cast<AVColorSpace>(space));
    vlog("color: %s range, matrix %s", full ? "full" : "limited", name ? name : "unknown");
  }
  cache_space = space;
  cache_full = full ? 1 : 0;
  cache_uv_x = ux;
  cache_uv_y = uy;
}

bool VideoPipeline::Impl::upload(AVFrame *frame) {
  // Frames that cannot be shown, or that exceed GL_MAX_TEXTURE_SIZE, are refused. decode counts
  // such a frame as not uploaded and the call as not clean.
  if (!frame_format_shown(frame->format)) {
    if (frame->format != last_unsupported) {
      const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
      vlog("unsupported software pixel format %s", name ? name : "?");
      last_unsupported = frame->format;
    }
    return false;
  }
  if (frame->width > max_texture || frame->height > max_texture) {
    vlog("picture %dx%d is larger than the texture limit %d", frame->width, frame->height, max_texture);
    return false;
  }
  FramePlanes p;
  if (!frame_planes(frame, uv_scratch, &p)) return false;
  return upload_planes(p);
}

bool VideoPipeline::Impl::upload_planes(const FramePlanes &p) {
  const PlaneLayout &l = p.layout;
  const int bytes = p.sixteen_bit ? 2 : 1;
  const GLenum type = p.sixteen_bit ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  // Textures are recreated when missing, when the even-rounded size changes, or when switching
  // between 8 and 16 bits. The earlier glGetError clears stale errors, so the check after creation
  // reflects only these calls. Chroma is half the luma texture in each direction.
  if (!tex_y || l.tex_w != tex_w || l.tex_h != tex_h || p.sixteen_bit != tex_16) {
    if (tex_y) gl->glDeleteTextures(1, &tex_y);
    if (tex_uv) gl->glDeleteTextures(1, &tex_uv);
    tex_y = tex_uv = 0;
    gl->glGetError();
    GLuint t[2] = {0, 0};
    gl->glGenTextures(2, t);
    const GLint fmt_y = p.sixteen_bit ? GL_R16 : GL_R8, fmt_uv = p.sixteen_bit ? GL_RG16 : GL_RG8;
    for (int i = 0; i < 2; ++i) {
      gl->glBindTexture(GL_TEXTURE_2D, t[i]);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      const bool y = i == 0;
      gl->glTexImage2D(GL_TEXTURE_2D, 0, y ? fmt_y : fmt_uv, y ? l.tex_w : l.tex_w / 2, y ? l.tex_h : l.tex_h / 2, 0,
                       y ? GL_RED : GL_RG, type, nullptr);
    }
    const GLenum err = gl->glGetError();
    // On failure tex_y and tex_uv stay 0, so the next picture retries creation and nothing is
    // drawn meanwhile. check_lost then looks for a device loss behind the error.
    if (err != GL_NO_ERROR || !t[0] || !t[1]) {
      vlog("software upload texture creation failed 0x%04x", err);
      gl->glDeleteTextures(2, t);
      check_lost("CreateTexture2D");
      return false;
    }
    tex_y = t[0];
    tex_uv = t[1];
    tex_w = l.tex_w;
    tex_h = l.tex_h;
    tex_16 = p.sixteen_bit;
    vlog("video texture %dx%d format %s", tex_w, tex_h, p.sixteen_bit ? "R16/RG16" : "R8/RG8");
  }
  if (p.width != pic_w || p.height != pic_h) vlog("stream size %dx%d", p.width, p.height);
  pic_w = p.width;
  pic_h = p.height;
  stream_w.store(p.width);
  stream_h.store(p.height);
  // Row lengths are given in pixels: the Y stride is divided by the sample size, and the UV stride
  // by two samples per pixel. For example, NV12 with a 1344-byte stride gives 1344 for Y and 672
  // for UV. Only the picture area is written.
  gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl->glBindTexture(GL_TEXTURE_2D, tex_y);
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, p.y_stride / bytes);
  gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, p.width, p.height, GL_RED, type, p.y);
  gl->glBindTexture(GL_TEXTURE_2D, tex_uv);
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, p.uv_stride / (2 * bytes));
  gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, l.chroma_w, l.chroma_h, GL_RG, type, p.uv);
  // Restores the default row length so later uploads on this context read tightly packed rows.
  gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  update_csc(p.colour_range, p.colour_space);
  have_picture = true;
  return true;
}

// ---------------------------------------------------------------- drawing

void VideoPipeline::Impl::draw_picture() {
  // The viewport is the letterbox rectangle. GL counts from the bottom-left, so the rectangle's
  // bottom edge becomes swap_h - bottom. Afterwards unit 1 and then unit 0 are unbound, which
  // leaves unit 0 active.
  const VideoRect r = letterbox(swap_w, swap_h, pic_w, pic_h);
  gl->glViewport(r.left, swap_h - r.bottom, r.width(), r.height());
  gl->glUseProgram(program);
  gl->glBindBufferBase(GL_UNIFORM_BUFFER, kUboBinding, ubo);
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, tex_y);
  gl->glActiveTexture(GL_TEXTURE1);
  gl->glBindTexture(GL_TEXTURE_2D, tex_uv);
  gl->glBindVertexArray(vao);
  gl->glDrawArrays(GL_TRIANGLES, 0, 3);
  gl->glActiveTexture(GL_TEXTURE1);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
  gl->glActiveTexture(GL_TEXTURE0);
  gl->glBindTexture(GL_TEXTURE_2D, 0);
}

// Adds one frame's decode time (submit to GPU completion) and render time (completion to the end
// of the swap). Once the window spans kStatsWindowUs, its averages are published and it restarts.
// For example, 59 samples over 1.0167 s give fps = lround(59 × 1e6 / 1016700) = 58.
void VideoPipeline::Impl::add_sample(uint64_t submit_time, uint64_t completion, uint64_t end) {
  const uint64_t now = vclock_us();
  std::lock_guard<std::mutex> lock(mutex);
  // window_start 0 with no samples marks a window that was never opened.
  if (window_count == 0 && window_start == 0) window_start = now;
  window_decode += ms_between(submit_time, completion);
  window_render += ms_between(completion, end);
  ++window_count;
  const uint64_t length = now - window_start;
  if (length >= kStatsWindowUs) {
    stat_decode_ms = window_decode / window_count;
    stat_render_ms = window_render / window_count;
    stat_fps = static_cast<int>(std::lround(window_count * 1000000.0 / static_cast<double>(length)));
    stat_time = now;
    window_start = now;
    window_decode = window_render = 0;
    window_count = 0;
  }
}

// submit_time 0 marks a present without a new decoded picture, as from init or redraw, and it is
// not timed. While the device is lost, minimised or occluded, nothing is drawn and a pending
// present is cancelled.
void VideoPipeline::Impl::render_and_present(uint64_t submit_time) {
  if (!ctx || device_lost || minimised || occluded) {
    present_pending = false;
    return;
  }
  if (!make_current()) {
    vlog("OpenGL makeCurrent failed");
    lose("makeCurrent", GL_UNKNOWN_CONTEXT_RESET);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (text_changed) overlay.set_text(overlay_text);
    if (button_changed) overlay.set_button(button);
    text_changed = false;
    button_changed = false;
  }
  // Latency gate: the fence set after the previous swap tells whether the GPU
  // has caught up; a present waits for it at most kDeferLimitUs.
  if (latency_fence) {
    bool signalled;
    if (seams.hold_fence.load()) {
      signalled = false;
    } else {
      // A zero timeout only polls. Any result other than a timeout, including a failed wait, lets
      // the present go on.
      const GLenum s = gl->glClientWaitSync(latency_fence, 0, 0);
      signalled = s != GL_TIMEOUT_EXPIRED;
    }
    const uint64_t now = vclock_us();
    // On the first miss the picture is held and the call returns. Later calls present it once the
    // fence signals or the hold is kDeferLimitUs old. A newer submit during the hold replaces the
    // submit time. For example, held at 0 ms and still busy at 60 ms it is deferred again; at 100
    // ms it is presented anyway.
    if (!signalled && !present_pending) {
      present_pending = true;
      deferral_start = now;
      if (submit_time != 0) pending_submit = submit_time;
      ++timing.deferred;
      return;
    }
    if (present_pending) {
      if (submit_time != 0) pending_submit = submit_time;
      if (!signalled && now - deferral_start < kDeferLimitUs) {
        ++timing.deferred;
        return;
      }
      submit_time = pending_submit;
    }
    present_pending = false;
    pending_submit = 0;
  } else if (present_pending) {
    // A held picture with no fence to wait for yet (the first ones).
    if (submit_time == 0) submit_time = pending_submit;
    present_pending = false;
    pending_submit = 0;
  }
  // Drawing goes into the window's framebuffer, cleared to black, which makes the letterbox bars
  // black.
  gl->glBindFramebuffer(GL_FRAMEBUFFER, ctx->defaultFramebufferObject());
  gl->glViewport(0, 0, swap_w, swap_h);
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (have_picture && tex_y && tex_uv) draw_picture();
  if (overlay_enabled && (!overlay.text().empty() || overlay.button().visible) && overlay.attached()) {
    // If the overlay fails to draw, it is re-attached at the current size for the next frame.
    if (!overlay.draw()) overlay.attach_target(swap_w, swap_h, swap_scale);
  }
  uint64_t completion = vclock_us();
  // This flushes and waits for the upload's GPU work, so completion covers the upload. A timeout
  // is only logged. A failed wait ends the present only when check_lost finds a loss.
  if (submit_time != 0 && upload_fence) {
    const uint64_t t = vclock_us();
    const GLenum s = gl->glClientWaitSync(upload_fence, GL_SYNC_FLUSH_COMMANDS_BIT, kGpuWaitLimitNs);
    if (s == GL_TIMEOUT_EXPIRED) vlog("GPU completion wait timed out");
    if (s == GL_WAIT_FAILED && check_lost("GetData")) return;
    completion = vclock_us();
    timing.gpu_wait_ms += ms_between(t, completion);
  }
  // Each upload fence is used once; a present without timing deletes it too.
  if (upload_fence) {
    gl->glDeleteSync(upload_fence);
    upload_fence = nullptr;
  }
  const uint64_t t_swap = vclock_us();
  ctx->swapBuffers(window);
  const uint64_t t_end = vclock_us();
  seams.presents.fetch_add(1);
  const double present = ms_between(t_swap, t_end);
  timing.present_ms += present;
  if (present > timing.present_max_ms) timing.present_max_ms = present;
  // The next present's gate polls this new fence. The flush sends the fence to the GPU so that it
  // can signal.
  if (check_lost("Present")) return;
  if (latency_fence) gl->glDeleteSync(latency_fence);
  latency_fence = gl->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  gl->glFlush();
  if (submit_time != 0) add_sample(submit_time, completion, t_end);
}

// A decoded picture whose present waits as a deferred one does: a newer
// picture replaces it, present_deferred shows it when none came.
void VideoPipeline::Impl::hold_present(uint64_t submit_time) {
  // When a hold is already running, deferral_start is kept, so the kDeferLimitUs budget counts
  // from the first held picture.
  if (!ctx || device_lost || minimised || occluded) {
    present_pending = false;
    return;
  }
  if (!present_pending) {
    present_pending = true;
    deferral_start = vclock_us();
  }
  pending_submit = submit_time;
}

// ---------------------------------------------------------------- public

VideoPipeline::VideoPipeline() : impl_(std::make_unique<Impl>()) {}

// Closes the decoder and overlay and deletes the context.
VideoPipeline::~VideoPipeline() { impl_->destroy_all(); }

void VideoPipeline::prepare_window(QWindow *window) {
  window->setSurfaceType(QSurface::OpenGLSurface);
  window->setFormat(pipeline_format());
}

// init starts from a clean state even when it is called again, and builds in the same order as
// recover but without the throttle. It ends by applying the size and presenting once, so the
// window shows black (or the overlay) before any picture arrives.
bool VideoPipeline::init(QWindow *window, int codec) {
  Impl &d = *impl_;
  install_ffmpeg_log();
  d.destroy_all();
  d.window = window;
  d.device_lost = false;
  d.codec = codec == 2 ? 2 : 1;
  int w, h;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    w = d.client_w;
    h = d.client_h;
  }
  vlog("init: %s, window %dx%d", video_codec_name(d.codec), w, h);
  bool ok = window && d.create_device() && d.create_shaders();
  if (ok) {
    d.overlay_enabled = d.overlay.init(d.gl, d.gles);
    if (!d.overlay_enabled) vlog("overlay disabled");
    ok = d.create_swapchain() && d.open_decoders();
  }
  if (!ok) {
    vlog("video pipeline init FAILED");
    d.destroy_all();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.text_changed = true;
    d.button_changed = true;
  }
  d.apply_size();
  d.render_and_present(0);
  return true;
}

void VideoPipeline::shutdown() { impl_->destroy_all(); }

// The setters only store values under the lock and raise resize_flag. The drawing calls apply them
// through apply_size.
void VideoPipeline::on_resize(int width, int height) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->client_w = width;
    impl_->client_h = height;
  }
  impl_->resize_flag.store(true);
}

void VideoPipeline::on_window_state(bool minimised, bool exposed) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->push_minimised = minimised;
    impl_->push_exposed = exposed;
  }
  impl_->resize_flag.store(true);
}

void VideoPipeline::on_dpi_scale(float scale) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A scale of zero or below becomes 1.
    impl_->dpi_scale = scale > 0 ? scale : 1.0f;
  }
  impl_->resize_flag.store(true);
}

// Uses the client size and the atomic stream size, not the swap_* fields. For example, a 1280x1024
// window with a 1920x1080 stream gives a 1280x720 rectangle with top 152.
VideoRect VideoPipeline::content_rect() const {
  int w, h;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    w = impl_->client_w;
    h = impl_->client_h;
  }
  return letterbox(w, h, impl_->stream_w.load(), impl_->stream_h.load());
}

void VideoPipeline::set_button(const OverlayButton &button) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->button = button;
  impl_->button_changed = true;
}

// Identical text changes nothing, so repeated calls do not resend it to the overlay.
void VideoPipeline::set_overlay_text(const std::u16string &text) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (text == impl_->overlay_text) return;
  impl_->overlay_text = text;
  impl_->text_changed = true;
}

int VideoPipeline::stream_width() const { return impl_->stream_w.load(); }
int VideoPipeline::stream_height() const { return impl_->stream_h.load(); }

// Returns true only when the access unit gave a clean uploaded picture and no loss followed. The
// steps run in order: the size guard, recovery (throttled) when lost, a check for decoder and
// context, pending size changes, then the current context. A loss found during decode returns
// before any fence is set.
bool VideoPipeline::submit_frame(const uint8_t *data, size_t size, bool key, bool present) {
  Impl &d = *impl_;
  const uint64_t t0 = vclock_us();
  if (!data || size == 0) return false;
  if (size > static_cast<size_t>(INT_MAX)) {
    vlog("access unit of %zu bytes refused (larger than the decoder takes)", size);
    d.errors.fetch_add(1);
    return false;
  }
  if (d.device_lost && !d.recover()) return false;
  if (!d.decoder.is_open() || !d.ctx) return false;
  d.apply_size();
  if (d.device_lost) return false;
  if (!d.make_current()) {
    d.lose("makeCurrent", GL_UNKNOWN_CONTEXT_RESET);
    return false;
  }
  const VideoDecoder::Result r = d.decoder.decode(
      data, size, key, [&d](AVFrame *f) { return d.upload(f); }, [&d] { return d.check_lost("decode"); });
  if (r.device_lost) return false;
  // Sets a fence after the uploads, which render_and_present waits on to time the GPU side of the
  // decode.
  auto finish_upload = [&d] {
    if (d.device_lost) return;
    if (d.upload_fence) d.gl->glDeleteSync(d.upload_fence);
    d.upload_fence = d.gl->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    d.gl->glFlush();
  };
  // With present false, the picture is held for present_deferred or replaced by a newer submit
  // instead of being drawn now.
  if (r.uploaded && r.clean) {
    d.timing.decode_ms += ms_between(t0, vclock_us());
    if (d.device_lost) return false;
    finish_upload();
    if (present) d.render_and_present(t0);
    else d.hold_present(t0);
    return !d.device_lost;
  }
  // A clean call that produced no picture is logged, and like every unclean call it counts as an
  // error.
  if (!r.uploaded && r.clean) vlog("decoder produced no picture for a %zu-byte packet (key=%d)", size, key ? 1 : 0);
  d.errors.fetch_add(1);
  d.timing.decode_ms += ms_between(t0, vclock_us());
  // A picture that uploaded but was not clean is presented at once, regardless of present, yet the
  // call still returns false.
  if (r.uploaded && !d.device_lost) {
    finish_upload();
    d.render_and_present(t0);
  }
  return false;
}

// Uploads a frame decoded elsewhere and presents it at once. Unlike submit_frame, it neither uses
// the decoder nor attempts recovery.
bool VideoPipeline::present_picture(const AVFrame *frame) {
  Impl &d = *impl_;
  const uint64_t t0 = vclock_us();
  if (d.device_lost || !d.ctx) return false;
  d.apply_size();
  if (!d.make_current() || !d.upload(const_cast<AVFrame *>(frame))) return false;
  if (d.upload_fence) d.gl->glDeleteSync(d.upload_fence);
  d.upload_fence = d.gl->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  d.gl->glFlush();
  d.render_and_present(t0);
  return !d.device_lost;
}

// Presents the current textures, or black, again without a timing sample, recovering first if the
// device was lost.
void VideoPipeline::redraw() {
  Impl &d = *impl_;
  if (d.device_lost && !d.recover()) return;
  if (!d.ctx) return;
  d.apply_size();
  d.render_and_present(0);
}

bool VideoPipeline::present_pending() const { return impl_->present_pending; }

// Retries a held present. render_and_present either shows the held picture or defers it again.
void VideoPipeline::present_deferred() {
  if (impl_->present_pending) impl_->render_and_present(0);
}

// Returns the accumulated counters and starts them again from zero.
VideoTiming VideoPipeline::take_timing() {
  VideoTiming t = impl_->timing;
  impl_->timing = VideoTiming{};
  return t;
}

// Values from a completed window older than kStatsFreshUs stay at their defaults. errors is the
// running total either way.
VideoStats VideoPipeline::stats() const {
  VideoStats s;
  const uint64_t now = vclock_us();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stat_time != 0 && now - impl_->stat_time <= kStatsFreshUs) {
      s.decode_ms = impl_->stat_decode_ms;
      s.render_ms = impl_->stat_render_ms;
      s.fps = impl_->stat_fps;
    }
  }
  s.errors = impl_->errors.load();
  return s;
}

VideoPipeline::TestSeams &VideoPipeline::test_seams() { return impl_->seams; }
