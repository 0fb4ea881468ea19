/* scrollwin: a window whose content scrolls on request, for the scroll-capture tests
 * and the demo.
 *
 *   build/tests/scrollwin [--geometry WxH+X+Y] [--band N]
 *
 * The content is a tall strip of horizontal bands, N pixels high (default 20), band k
 * in the colour of scrollwinColour(k) below: red = 53k, green = 97k + 40, blue = 151k + 80
 * (all mod 256). Row y of the window shows band (y + offset) / N. Prints "ready 0xID"
 * once mapped and painted; then each line "scroll D" on standard input moves the
 * content up by D pixels, repaints, waits until the X server has done it and prints
 * "ok". Repaints after every Expose. Ends with its standard input.
 */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_connection_t *c;
static xcb_window_t win;
static xcb_gcontext_t gc;
static int width = 300, height = 400, band = 20;
static long offset = 0;

static uint32_t colour(long k) {
  uint32_t r = (uint32_t)((53 * k) & 0xff), g = (uint32_t)((97 * k + 40) & 0xff), b = (uint32_t)((151 * k + 80) & 0xff);
  return (r << 16) | (g << 8) | b;
}

static void paint(void) {
  for (int y = 0; y < height;) {
    long k = (y + offset) / band;
    int end = (int)((k + 1) * band - offset);
    if (end > height) end = height;
    uint32_t fg = colour(k);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t r = {0, (int16_t)y, (uint16_t)width, (uint16_t)(end - y)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    y = end;
  }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
}

int main(int argc, char **argv) {
  int x = 100, y = 100;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--geometry") && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d+%d+%d", &width, &height, &x, &y) != 4) return 2;
    } else if (!strcmp(argv[i], "--band") && i + 1 < argc) {
      band = atoi(argv[++i]);
      if (band < 1) return 2;
    } else {
      fprintf(stderr, "usage: scrollwin [--geometry WxH+X+Y] [--band N]\n");
      return 2;
    }
  }
  c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  win = xcb_generate_id(c);
  uint32_t values[] = {colour(0), XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, (int16_t)x, (int16_t)y, (uint16_t)width,
                    (uint16_t)height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  uint32_t pid = (uint32_t)getpid();
  const char *name = "_NET_WM_PID";
  xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  if (a) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    free(a);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 9, "scrollwin");
  gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, NULL);
  xcb_map_window(c, win);
  xcb_flush(c);
  /* Painted once it is shown. */
  for (;;) {
    xcb_generic_event_t *e = xcb_wait_for_event(c);
    if (!e) return 1;
    int expose = (e->response_type & 0x7f) == XCB_EXPOSE;
    free(e);
    if (expose) break;
  }
  paint();
  printf("ready 0x%x\n", win);
  fflush(stdout);
  /* Standard input and the X connection at once: an Expose is answered with a repaint
   * (as real programs do), a line with a scroll. */
  char line[128];
  size_t used = 0;
  for (;;) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    xcb_generic_event_t *e;
    int exposed = 0;
    while ((e = xcb_poll_for_event(c)) != NULL) {
      exposed |= (e->response_type & 0x7f) == XCB_EXPOSE;
      free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (exposed) paint();
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(0, line + used, sizeof line - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
    line[used] = 0;
    char *nl;
    while ((nl = strchr(line, '\n')) != NULL) {
      *nl = 0;
      long d;
      if (sscanf(line, "scroll %ld", &d) == 1) {
        offset += d;
        paint();
      }
      printf("ok\n");
      fflush(stdout);
      used -= (size_t)(nl + 1 - line);
      memmove(line, nl + 1, used + 1);
    }
    if (used >= sizeof line - 1) used = 0; /* an overlong line is dropped */
  }
  xcb_disconnect(c);
  return 0;
}
