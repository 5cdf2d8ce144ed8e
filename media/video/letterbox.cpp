// Letterbox geometry: the picture's aspect kept inside the client or back buffer.
#include "media/video/video_types.h"

// Example: a 1920x1200 client with a 1920x1080 picture gives a = 2304000 and b = 2073600. Since b
// < a, the height is 1080 and top is 60, leaving bars above and below. Equal ratios keep the whole
// client rectangle.
VideoRect letterbox(int client_w, int client_h, int picture_w, int picture_h) {
  VideoRect r{0, 0, client_w, client_h};
  if (client_w <= 0 || client_h <= 0 || picture_w <= 0 || picture_h <= 0) return r;
  const int64_t a = int64_t{picture_w} * client_h;
  const int64_t b = int64_t{picture_h} * client_w;
  if (a < b) {
    const int32_t width = static_cast<int32_t>(a / picture_h);
    r.left = (client_w - width) / 2;
    r.right = r.left + width;
  } else if (b < a) {
    const int32_t height = static_cast<int32_t>(b / picture_w);
    r.top = (client_h - height) / 2;
    r.bottom = r.top + height;
  }
  return r;
}
