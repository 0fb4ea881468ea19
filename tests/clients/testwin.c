/* testwin: one X window of known pixels, for the tests.
 *
 *   build/tests/testwin [OPTIONS]
 *
 *   --geometry WxH+X+Y    size and position (default 200x150+100+100); under a window
 *                         manager the position is asked for with USPosition
 *   --color RRGGBB        main colour (default ff0000)
 *   --pattern solid|checker|stripes
 *                         solid (default); checker: 16-pixel squares of --color and
 *                         --color2; stripes: 8-pixel vertical stripes of both
 *   --color2 RRGGBB       second colour of the patterns (default 0000ff)
 *   --pid N|none          _NET_WM_PID to set (default: this process); none leaves it out
 *   --pid-after MS        set _NET_WM_PID only this long after the window was shown
 *   --layer normal|above|dock|notification|desktop|dialog
 *                         _NET_WM_STATE_ABOVE or the window type (default normal)
 *   --opacity F           _NET_WM_WINDOW_OPACITY = F x 0xFFFFFFFF (0..1)
 *   --override-redirect   an unmanaged window (like menus and tooltips)
 *   --unmapped            create the window but never map it
 *   --no-background       background None: only the client's own painting after each
 *                         Expose fills it (as most toolkits do); default is a
 *                         background pixel of --color, so the server paints it too
 *   --paint-delay MS      wait this long before repainting after an Expose
 *   --never-paint         never paint (with --no-background: contents never valid)
 *   --exclude-property    set _CLIPVANE_CAPTURE_EXCLUDE on the window
 *   --image FILE.png      paint this picture (from the top-left corner) instead of the colour
 *   --title TEXT          WM_NAME and _NET_WM_NAME (default "testwin")
 *   --class NAME          WM_CLASS instance and class (default "testwin")
 *
 * Prints "ready 0xID" (the X window id, then a newline) once the window is mapped and
 * painted (or created, with --unmapped), then runs until killed or until its standard
 * input ends (so a test that dies takes its windows along).
 */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <cairo-xcb.h>
#include <cairo.h>
#include <xcb/xcb.h>

static xcb_connection_t *c;

static xcb_atom_t atom(const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

static void set32(xcb_window_t w, const char *prop, xcb_atom_t type, const uint32_t *v, uint32_t n) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(prop), type, 32, n, v);
}

static uint32_t parseColour(const char *s) { return (uint32_t)strtoul(s, NULL, 16) & 0xffffff; }

static void usage(void) {
  fprintf(stderr, "usage: testwin [--geometry WxH+X+Y] [--color RRGGBB] [--pattern solid|checker|stripes] "
                  "[--color2 RRGGBB] [--pid N|none] [--pid-after MS] [--layer normal|above|dock|notification|desktop|dialog] "
                  "[--opacity F] [--override-redirect] [--unmapped] [--no-background] [--paint-delay MS] "
                  "[--never-paint] [--exclude-property] [--title TEXT] [--class NAME]\n");
  exit(2);
}

int main(int argc, char **argv) {
  int width = 200, height = 150, x = 100, y = 100;
  uint32_t colour = 0xff0000, colour2 = 0x0000ff;
  const char *pattern = "solid", *layer = "normal", *title = "testwin", *klass = "testwin", *imagePath = NULL;
  long pid = (long)getpid();
  int setPid = 1, overrideRedirect = 0, unmapped = 0, noBackground = 0, neverPaint = 0, excludeProp = 0;
  int paintDelay = 0, pidAfter = 0;
  double opacity = -1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
#define VALUE() (v ? (++i, v) : (usage(), ""))
    if (!strcmp(a, "--geometry")) {
      if (sscanf(VALUE(), "%dx%d%d%d", &width, &height, &x, &y) < 2) usage();
    } else if (!strcmp(a, "--color")) colour = parseColour(VALUE());
    else if (!strcmp(a, "--color2")) colour2 = parseColour(VALUE());
    else if (!strcmp(a, "--pattern")) pattern = VALUE();
    else if (!strcmp(a, "--pid")) {
      const char *p = VALUE();
      if (!strcmp(p, "none")) setPid = 0;
      else pid = strtol(p, NULL, 10);
    } else if (!strcmp(a, "--pid-after")) pidAfter = atoi(VALUE());
    else if (!strcmp(a, "--layer")) layer = VALUE();
    else if (!strcmp(a, "--opacity")) opacity = atof(VALUE());
    else if (!strcmp(a, "--override-redirect")) overrideRedirect = 1;
    else if (!strcmp(a, "--unmapped")) unmapped = 1;
    else if (!strcmp(a, "--no-background")) noBackground = 1;
    else if (!strcmp(a, "--paint-delay")) paintDelay = atoi(VALUE());
    else if (!strcmp(a, "--never-paint")) neverPaint = 1;
    else if (!strcmp(a, "--exclude-property")) excludeProp = 1;
    else if (!strcmp(a, "--title")) title = VALUE();
    else if (!strcmp(a, "--image")) imagePath = VALUE();
    else if (!strcmp(a, "--class")) klass = VALUE();
    else usage();
#undef VALUE
  }

  c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "testwin: cannot open the display\n");
    return 1;
  }
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t mask = XCB_CW_EVENT_MASK | XCB_CW_OVERRIDE_REDIRECT;
  uint32_t values[3];
  int n = 0;
  if (!noBackground) {
    mask |= XCB_CW_BACK_PIXEL;
    values[n++] = colour;
  } else {
    mask |= XCB_CW_BACK_PIXMAP;
    values[n++] = XCB_BACK_PIXMAP_NONE;
  }
  values[n++] = overrideRedirect ? 1 : 0;
  values[n++] = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  /* Value order follows the mask bits: back pixmap/pixel, override redirect, event mask. */
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, (int16_t)x, (int16_t)y, (uint16_t)width,
                    (uint16_t)height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);

  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title), title);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      (uint32_t)strlen(title), title);
  char cls[256];
  int cl = snprintf(cls, sizeof cls, "%s%c%s", klass, 0, klass);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, (uint32_t)cl + 1, cls);
  if (setPid && pidAfter <= 0) {
    uint32_t p = (uint32_t)pid;
    set32(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, &p, 1);
  }
  /* WM_NORMAL_HINTS: user-specified position and size. */
  uint32_t hints[18] = {0};
  hints[0] = 1 | 2;
  hints[1] = (uint32_t)x;
  hints[2] = (uint32_t)y;
  hints[3] = (uint32_t)width;
  hints[4] = (uint32_t)height;
  set32(w, "WM_NORMAL_HINTS", atom("WM_SIZE_HINTS"), hints, 18);
  if (!strcmp(layer, "above")) {
    uint32_t s = atom("_NET_WM_STATE_ABOVE");
    set32(w, "_NET_WM_STATE", XCB_ATOM_ATOM, &s, 1);
  } else if (strcmp(layer, "normal")) {
    char name[64];
    snprintf(name, sizeof name, "_NET_WM_WINDOW_TYPE_%s",
             !strcmp(layer, "dock") ? "DOCK" : !strcmp(layer, "notification") ? "NOTIFICATION"
                                                : !strcmp(layer, "desktop") ? "DESKTOP"
                                                : !strcmp(layer, "dialog") ? "DIALOG" : "NORMAL");
    uint32_t t = atom(name);
    set32(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, &t, 1);
  }
  if (opacity >= 0) {
    double o = opacity > 1 ? 1 : opacity;
    uint32_t v = (uint32_t)(o * 4294967295.0);
    set32(w, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL, &v, 1);
  }
  if (excludeProp) {
    uint32_t one = 1;
    set32(w, "_CLIPVANE_CAPTURE_EXCLUDE", XCB_ATOM_CARDINAL, &one, 1);
  }

  xcb_gcontext_t gc1 = xcb_generate_id(c), gc2 = xcb_generate_id(c);
  xcb_create_gc(c, gc1, w, XCB_GC_FOREGROUND, &colour);
  xcb_create_gc(c, gc2, w, XCB_GC_FOREGROUND, &colour2);

  cairo_surface_t *image = NULL, *target = NULL;
  if (imagePath) {
    image = cairo_image_surface_create_from_png(imagePath);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      fprintf(stderr, "testwin: cannot read %s\n", imagePath);
      return 1;
    }
    xcb_visualtype_t *visual = NULL;
    for (xcb_depth_iterator_t di = xcb_screen_allowed_depths_iterator(screen); di.rem && !visual; xcb_depth_next(&di))
      for (xcb_visualtype_iterator_t vi = xcb_depth_visuals_iterator(di.data); vi.rem; xcb_visualtype_next(&vi))
        if (vi.data->visual_id == screen->root_visual) {
          visual = vi.data;
          break;
        }
    target = cairo_xcb_surface_create(c, w, visual, width, height);
  }

  if (!unmapped) xcb_map_window(c, w);
  xcb_flush(c);
  if (unmapped) {
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
    printf("ready 0x%x\n", w);
    fflush(stdout);
  }

  int announced = unmapped;
  int fd = xcb_get_file_descriptor(c);
  for (;;) {
    xcb_generic_event_t *e;
    while ((e = xcb_poll_for_event(c))) {
      uint8_t type = e->response_type & 0x7f;
      if (type == XCB_EXPOSE) {
        xcb_expose_event_t *ex = (xcb_expose_event_t *)e;
        if (!neverPaint) {
          if (paintDelay > 0) {
            struct timespec ts = {paintDelay / 1000, (paintDelay % 1000) * 1000000L};
            nanosleep(&ts, NULL);
          }
          /* Repaint the whole window: simple and idempotent. */
          xcb_rectangle_t all = {0, 0, (uint16_t)width, (uint16_t)height};
          if (!image) xcb_poly_fill_rectangle(c, w, gc1, 1, &all);
          if (!strcmp(pattern, "checker")) {
            for (int yy = 0; yy < height; yy += 16)
              for (int xx = ((yy / 16) % 2) * 16; xx < width; xx += 32) {
                xcb_rectangle_t r = {(int16_t)xx, (int16_t)yy, 16, 16};
                xcb_poly_fill_rectangle(c, w, gc2, 1, &r);
              }
          } else if (!strcmp(pattern, "stripes")) {
            for (int xx = 8; xx < width; xx += 16) {
              xcb_rectangle_t r = {(int16_t)xx, 0, 8, (uint16_t)height};
              xcb_poly_fill_rectangle(c, w, gc2, 1, &r);
            }
          }
        }
        if (image && !neverPaint) {
          cairo_t *cr = cairo_create(target);
          cairo_set_source_surface(cr, image, 0, 0);
          cairo_paint(cr);
          cairo_destroy(cr);
          cairo_surface_flush(target);
        }
        if (ex->count == 0 && !announced) {
          free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
          printf("ready 0x%x\n", w);
          fflush(stdout);
          announced = 1;
          if (setPid && pidAfter > 0) {
            struct timespec ts = {pidAfter / 1000, (pidAfter % 1000) * 1000000L};
            nanosleep(&ts, NULL);
            uint32_t p = (uint32_t)pid;
            set32(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, &p, 1);
          }
        }
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        xcb_configure_notify_event_t *ce = (xcb_configure_notify_event_t *)e;
        if (ce->window == w) {
          width = ce->width;
          height = ce->height;
        }
      }
      free(e);
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}
