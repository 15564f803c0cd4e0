// Screenshots for the desktop tests: saves the whole X screen as a PNG and prints
// the colour of each pixel asked for, one "x,y #rrggbb" line each.
//   x_screenshot out.png [x,y ...]
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: x_screenshot out.png [x,y ...] (needs a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) return 1;
  GError* err = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "%s\n", err ? err->message : "save failed");
    return 1;
  }
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  for (int i = 2; i < argc; ++i) {
    int x = 0, y = 0;
    if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2 || x < 0 || y < 0 || x >= w || y >= h) continue;
    const guchar* p = px + y * stride + x * n;
    std::printf("%d,%d #%02x%02x%02x\n", x, y, p[0], p[1], p[2]);
  }
  g_object_unref(shot);
  return 0;
}
