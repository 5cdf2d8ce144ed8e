// GLSL programs compiled at run time for desktop GL 3.3 core or GLES 3.0.
#pragma once

class QOpenGLExtraFunctions;

// Compiles and links a vertex and a fragment shader (bodies without the
// #version line, which is chosen for the context). 0 on failure, logged with
// the compiler's text under `name`.
unsigned gl_build_program(QOpenGLExtraFunctions *gl, bool gles, const char *vs_body, const char *fs_body,
                          const char *name);

// The vertex shader body every pass uses: one triangle covering the viewport,
// texture coordinates from 0 at the top-left, scaled by `uv_scale` (a vec2
// expression the body can see).
const char *gl_fullscreen_vs_body();
