/* wl_virtual_pointer: a pointer device for a wlroots compositor that has none (headless
 * sway), through zwlr_virtual_pointer_v1. Reads commands from standard input, one a line:
 *
 *   move X Y        the pointer to (X, Y) in layout coordinates (absolute motion)
 *   press / release the left button
 *
 *   build/tests/wl_virtual_pointer WIDTH HEIGHT   (the layout's size: absolute motion is
 *                                                  mapped onto the whole layout)
 *
 * Prints "ready" once the compositor has the device, and "ok" after each command once the
 * compositor has handled it (a round trip). Exits 1 when the compositor lacks the protocol,
 * 2 on bad use, 0 at the end of its input.
 */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

static struct zwlr_virtual_pointer_manager_v1 *manager;
static struct wl_seat *seat;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                   uint32_t version) {
  (void)data;
  if (!strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name)) {
    manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (!strcmp(interface, wl_seat_interface.name) && !seat) {
    seat = wl_registry_bind(registry, name, &wl_seat_interface, version < 2 ? version : 2);
  }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const long width = atol(argv[1]), height = atol(argv[2]);
  if (width <= 0 || height <= 0) return 2;
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!manager) {
    fprintf(stderr, "the compositor offers no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1 *pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  if (wl_display_roundtrip(display) < 0) return 1;
  printf("ready\n");
  fflush(stdout);

  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    long x, y;
    if (sscanf(line, "move %ld %ld", &x, &y) == 2) {
      if (x < 0) x = 0;
      if (y < 0) y = 0;
      // The compositor places the pointer at x / extent of the layout's width: with the
      // layout's size as the extent, that is the pixel asked for.
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)(x < width ? x : width - 1),
                                              (uint32_t)(y < height ? y : height - 1), (uint32_t)width,
                                              (uint32_t)height);
    } else if (!strncmp(line, "press", 5) || !strncmp(line, "release", 7)) {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT,
                                     line[0] == 'p' ? WL_POINTER_BUTTON_STATE_PRESSED
                                                    : WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      fprintf(stderr, "unknown command: %s", line);
      continue;
    }
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0) {
      fprintf(stderr, "the compositor went away\n");
      return 1;
    }
    printf("ok\n");
    fflush(stdout);
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwlr_virtual_pointer_manager_v1_destroy(manager);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
