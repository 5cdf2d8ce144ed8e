// Shader compilation: version line per context kind, compiler text into the log.
#include "media/video/gl_program.h"

#include <QOpenGLExtraFunctions>
#include <string>

#include "system/log/client_log.h"

namespace {

constexpr int kInfoLogBytes = 1024;

// Returns the shader name, or 0 after deleting a failed shader. The log buffer starts empty, so a
// driver that writes no text still leaves a terminated string to log.
unsigned compile(QOpenGLExtraFunctions *gl, GLenum type, const std::string &src, const char *what,
                 const char *name) {
  GLuint sh = gl->glCreateShader(type);
  if (!sh) {
    vlog("%s compile failed (%s): no shader object", what, name);
    return 0;
  }
  const char *p = src.c_str();
  gl->glShaderSource(sh, 1, &p, nullptr);
  gl->glCompileShader(sh);
  GLint ok = 0;
  gl->glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char info[kInfoLogBytes] = "";
    gl->glGetShaderInfoLog(sh, sizeof info, nullptr, info);
    vlog("%s compile failed (%s): %s", what, name, info);
    gl->glDeleteShader(sh);
    return 0;
  }
  return sh;
}

}  // namespace

// The vertex ID bits give t = (0,0), (2,0) and (0,2) for vertices 0, 1 and 2. These map to clip
// positions (-1,1), (3,1) and (-1,-3), one triangle that contains the whole viewport. Y is flipped
// so that texture row 0 is the top of the picture.
const char *gl_fullscreen_vs_body() {
  return R"(
out vec2 v_tex;
void main() {
  vec2 t = vec2(float((gl_VertexID * 2) & 2), float(gl_VertexID & 2));
  v_tex = t * uv_scale;
  gl_Position = vec4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
}
)";
}

unsigned gl_build_program(QOpenGLExtraFunctions *gl, bool gles, const char *vs_body, const char *fs_body,
                          const char *name) {
  // GLES needs an explicit default float precision in fragment shaders, so highp float and int are
  // set for both stages.
  const std::string head = gles ? "#version 300 es\nprecision highp float;\nprecision highp int;\n"
                                : "#version 330 core\n";
  GLuint vs = compile(gl, GL_VERTEX_SHADER, head + vs_body, "VS", name);
  if (!vs) return 0;
  GLuint fs = compile(gl, GL_FRAGMENT_SHADER, head + fs_body, "PS", name);
  if (!fs) {
    gl->glDeleteShader(vs);
    return 0;
  }
  GLuint prog = gl->glCreateProgram();
  gl->glAttachShader(prog, vs);
  gl->glAttachShader(prog, fs);
  gl->glLinkProgram(prog);
  // After linking, deleting a shader only flags it, and it is freed together with the program,
  // including on the link-failure path below.
  gl->glDeleteShader(vs);
  gl->glDeleteShader(fs);
  GLint ok = 0;
  gl->glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char info[kInfoLogBytes] = "";
    gl->glGetProgramInfoLog(prog, sizeof info, nullptr, info);
    vlog("program link failed (%s): %s", name, info);
    gl->glDeleteProgram(prog);
    return 0;
  }
  return prog;
}
