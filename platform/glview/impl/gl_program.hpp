#pragma once
// The GL objects that draw one I420 picture: a program whose single triangle covers the viewport,
// three R8 plane textures and an empty vertex array (a core profile needs one bound to draw).
// Main thread, with the GtkGLArea's context current.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <cairo.h>
#include <epoxy/gl.h>

namespace molvex_platform::glview {

struct PlaneUpload {
  const std::uint8_t* data = nullptr;
  int stride = 0;
};

class GlProgram {
 public:
  // The compiler's or linker's log on failure.
  static std::variant<GlProgram*, std::string> create();
  ~GlProgram();
  GlProgram(const GlProgram&) = delete;
  GlProgram& operator=(const GlProgram&) = delete;

  // Uploads the planes, or only the given parts of them (picture pixels, starting on even pixels)
  // when the textures hold the picture before; the textures are remade when the picture size changes.
  void upload(int width, int height, const PlaneUpload& y, const PlaneUpload& u, const PlaneUpload& v,
              const std::optional<std::vector<cairo_rectangle_int_t>>& parts = std::nullopt);
  // Draws the uploaded picture into the current viewport.
  void draw(const std::array<float, 4>& tex_rect, const std::array<float, 16>& matrix, bool nearest);
  bool has_picture() const { return width_ > 0; }

 private:
  GlProgram() = default;
  GLuint program_ = 0, vao_ = 0;
  std::array<GLuint, 3> textures_{};
  GLint u_rect_ = -1, u_matrix_ = -1;
  int width_ = 0, height_ = 0;
};

}  // namespace molvex_platform::glview
