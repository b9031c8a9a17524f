/* The media framework for Linux: the library Perl loads from MediaRemoteAdapter.framework. It
 * exports corvalin_get_clients, an XSUB that writes the now-playing clients as a JSON array to
 * standard output. The clients come from the simulated Mac's state folder, named by
 * CORVALIN_SIM_NOW_PLAYING_DIR:
 *   clients.json  printed as it is (absent: an empty array)
 *   clients.fail  when present, the call dies with its text as the reason
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

/* The whole file, NUL-terminated, in a buffer the caller frees; NULL when it cannot be read. */
static char* read_whole_file(const char* folder, const char* name, size_t* length) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path) return NULL;
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t capacity = 4096;
  size_t used = 0;
  char* text = malloc(capacity);
  while (text != NULL) {
    used += fread(text + used, 1, capacity - used - 1, file);
    if (used + 1 < capacity) break;
    capacity *= 2;
    char* grown = realloc(text, capacity);
    if (grown == NULL) free(text);
    text = grown;
  }
  int failed = ferror(file);
  fclose(file);
  if (text == NULL || failed) {
    free(text);
    return NULL;
  }
  text[used] = '\0';
  *length = used;
  return text;
}

XS_EXTERNAL(corvalin_get_clients) {
  dXSARGS;
  PERL_UNUSED_VAR(items);

  const char* folder = getenv("CORVALIN_SIM_NOW_PLAYING_DIR");
  if (folder == NULL || folder[0] == '\0') croak("no now-playing state: CORVALIN_SIM_NOW_PLAYING_DIR is not set\n");

  size_t length = 0;
  char* reason = read_whole_file(folder, "clients.fail", &length);
  if (reason != NULL) {
    /* croak copies the message; the buffer is freed first through a mortal copy. */
    SV* message = sv_2mortal(newSVpvn(reason, length));
    free(reason);
    croak_sv(message);
  }

  char* clients = read_whole_file(folder, "clients.json", &length);
  PerlIO* out = PerlIO_stdout();
  if (clients == NULL) {
    if (errno != ENOENT) croak("cannot read the now-playing clients: %s\n", strerror(errno));
    PerlIO_write(out, "[]\n", 3);
  } else {
    PerlIO_write(out, clients, length);
    free(clients);
  }
  PerlIO_flush(out);
  XSRETURN_EMPTY;
}
