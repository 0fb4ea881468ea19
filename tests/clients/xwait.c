/* xwait: waits until the X server shows that a desktop service runs.
 *
 *   build/tests/xwait --selection NAME [--timeout SECONDS]   a selection has an owner
 *   build/tests/xwait --property NAME [--timeout SECONDS]    the root window has a property
 *
 * Exit status 0 once it holds, 1 after the time-out (default 20 s), 2 on bad use.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

int main(int argc, char **argv) {
  const char *selection = NULL, *property = NULL;
  double timeout = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--selection")) selection = argv[i + 1];
    else if (!strcmp(argv[i], "--property")) property = argv[i + 1];
    else if (!strcmp(argv[i], "--timeout")) timeout = atof(argv[i + 1]);
    else return 2;
  }
  const char *name = selection ? selection : property;
  if (!name) return 2;
  xcb_connection_t *c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  if (!a) return 1;
  struct timespec start, now, pause = {0, 50 * 1000000L};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int ok = 0;
    if (selection) {
      xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a->atom), NULL);
      ok = r && r->owner != XCB_WINDOW_NONE;
      free(r);
    } else {
      xcb_get_property_reply_t *r =
          xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), NULL);
      ok = r && r->type != XCB_ATOM_NONE;
      free(r);
    }
    if (ok) return 0;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) * 1e-9 > timeout) return 1;
    nanosleep(&pause, NULL);
  }
}
