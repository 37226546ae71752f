/*
 * Builds and drives the GL objects that turn an I420 picture into RGB pixels. create compiles both
 * shaders, links them, ties the samplers t_y, t_u and t_v to texture units 0-2, and makes the
 * three plane textures and the vertex array. upload fills the R8 textures, whole on a size change
 * and otherwise only the given parts. draw sets the crop, the colour matrix and the filter, then
 * draws one triangle. Every call needs the GtkGLArea's context current.
 */
#include "gl_program.hpp"

#include <algorithm>

#include <memory>

namespace molvex_platform::glview {
namespace {

// One triangle from (-1,-1) to (3,-1) and (-1,3) covers the viewport; the texture coordinate is
// interpolated so the viewport's left, right, top and bottom edges sample u0, u1, v0 and v1.
// Texture rows are uploaded top row first, so v grows downwards like the page's y.
constexpr const char* kVertex = R"(#version 150
uniform vec4 u_rect;
out vec2 v_tex;
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  float s = (p.x + 1.0) * 0.5;
  float t = (1.0 - p.y) * 0.5;
  v_tex = vec2(u_rect.x + s * (u_rect.z - u_rect.x), u_rect.y + t * (u_rect.w - u_rect.y));
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// All three planes are sampled at the same normalized coordinate; the chroma textures are half
// size, so that coordinate lands on the matching chroma pixel. The matrix maps (Y, U, V, 1) to
// RGB, and the result is clamped to 0-1.
constexpr const char* kFragment = R"(#version 150
in vec2 v_tex;
out vec4 o_color;
uniform sampler2D t_y;
uniform sampler2D t_u;
uniform sampler2D t_v;
uniform mat4 u_matrix;
void main() {
  vec4 c = u_matrix * vec4(texture(t_y, v_tex).r, texture(t_u, v_tex).r, texture(t_v, v_tex).r, 1.0);
  o_color = vec4(clamp(c.rgb, 0.0, 1.0), 1.0);
}
)";

// The reported length counts the terminating NUL, so trailing NULs and newlines are trimmed. An
// empty log still yields a message.
std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, text.data());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text.empty() ? "shader compile failed" : text;
}

// On failure the shader is deleted and only its log comes back; on success the caller owns the
// shader.
std::variant<GLuint, std::string> compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    std::string text = shader_log(shader);
    glDeleteShader(shader);
    return text;
  }
  return shader;
}

}  // namespace

// If the fragment shader fails, the vertex shader is deleted too. If linking fails, the unique_ptr
// destroys the half-made GlProgram.
std::variant<GlProgram*, std::string> GlProgram::create() {
  auto vs = compile(GL_VERTEX_SHADER, kVertex);
  if (auto* e = std::get_if<std::string>(&vs)) return *e;
  auto fs = compile(GL_FRAGMENT_SHADER, kFragment);
  if (auto* e = std::get_if<std::string>(&fs)) {
    glDeleteShader(std::get<GLuint>(vs));
    return *e;
  }
  std::unique_ptr<GlProgram> p(new GlProgram());
  p->program_ = glCreateProgram();
  glAttachShader(p->program_, std::get<GLuint>(vs));
  glAttachShader(p->program_, std::get<GLuint>(fs));
  // A frag-data binding only takes effect at link time, so it must come before glLinkProgram.
  glBindFragDataLocation(p->program_, 0, "o_color");
  glLinkProgram(p->program_);
  // Attached shaders live on with the program, so they can be flagged for deletion now.
  glDeleteShader(std::get<GLuint>(vs));
  glDeleteShader(std::get<GLuint>(fs));
  GLint ok = 0;
  glGetProgramiv(p->program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetProgramiv(p->program_, GL_INFO_LOG_LENGTH, &length);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) glGetProgramInfoLog(p->program_, length, nullptr, text.data());
    return text.empty() ? std::string("program link failed") : text;
  }
  p->u_rect_ = glGetUniformLocation(p->program_, "u_rect");
  p->u_matrix_ = glGetUniformLocation(p->program_, "u_matrix");
  // The samplers are fixed here once; draw binds the Y, U and V textures to units 0, 1 and 2 in
  // that order.
  glUseProgram(p->program_);
  glUniform1i(glGetUniformLocation(p->program_, "t_y"), 0);
  glUniform1i(glGetUniformLocation(p->program_, "t_u"), 1);
  glUniform1i(glGetUniformLocation(p->program_, "t_v"), 2);
  glUseProgram(0);
  glGenVertexArrays(1, &p->vao_);
  glGenTextures(3, p->textures_.data());
  for (GLuint t : p->textures_) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // These are starting values; draw sets the filter again on each call.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return p.release();
}

GlProgram::~GlProgram() {
  glDeleteTextures(3, textures_.data());
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (program_) glDeleteProgram(program_);
}

void GlProgram::upload(int width, int height, const PlaneUpload& y, const PlaneUpload& u, const PlaneUpload& v,
                       const std::optional<std::vector<cairo_rectangle_int_t>>& parts) {
  // Chroma planes are half size rounded up: for example, 1921x1081 gives 961x541.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  // width_ starts at 0, so the first upload always allocates with glTexImage2D.
  const bool resize = width != width_ || height != height_;
  const PlaneUpload* planes[3] = {&y, &u, &v};
  // An alignment of 1 and a row length equal to the stride let rows with padding, and
  // sub-rectangles offset into the plane, be read directly.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int i = 0; i < 3; ++i) {
    const int w = i == 0 ? width : cw, h = i == 0 ? height : ch;
    glBindTexture(GL_TEXTURE_2D, textures_[static_cast<std::size_t>(i)]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, planes[i]->stride);
    if (resize) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, planes[i]->data);
    } else if (parts) {
      // Parts are in luma pixels and halved for chroma with the end rounded up. For example, x=16
      // and width=15 give chroma 8 to (31+1)>>1=16, then clipped to the plane.
      const int shift = i == 0 ? 0 : 1;
      for (const cairo_rectangle_int_t& r : *parts) {
        const int x0 = r.x >> shift, y0 = r.y >> shift;
        const int x1 = std::min(w, (r.x + r.width + shift) >> shift), y1 = std::min(h, (r.y + r.height + shift) >> shift);
        // A part left empty after clipping is skipped.
        if (x1 <= x0 || y1 <= y0) continue;
        glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, x1 - x0, y1 - y0, GL_RED, GL_UNSIGNED_BYTE,
                        planes[i]->data + static_cast<std::ptrdiff_t>(y0) * planes[i]->stride + x0);
      }
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, planes[i]->data);
    }
  }
  // The row length is set back to its default so later uploads in this context are unaffected.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Recorded so the next upload can tell a size change, and so has_picture turns true.
  width_ = width;
  height_ = height;
}

// The vertex array is empty, but one must be bound; the vertex shader makes the three corners from
// gl_VertexID. The filter is set on all three textures, so `nearest` applies to every plane.
void GlProgram::draw(const std::array<float, 4>& tex_rect, const std::array<float, 16>& matrix, bool nearest) {
  glUseProgram(program_);
  glUniform4f(u_rect_, tex_rect[0], tex_rect[1], tex_rect[2], tex_rect[3]);
  glUniformMatrix4fv(u_matrix_, 1, GL_FALSE, matrix.data());
  const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
    glBindTexture(GL_TEXTURE_2D, textures_[static_cast<std::size_t>(i)]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
  glBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  // Leaves unit 0 active and no program bound.
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
}

}  // namespace molvex_platform::glview
