/* A console session for the destager's program tests: preloaded in place of logind's look-ups,
 * it answers that QUARN_TEST_SEAT_UID holds seat0 in an ordinary user session. */

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

int sd_seat_get_active(const char* seat, char** session, uid_t* uid) {
    const char* text = getenv("QUARN_TEST_SEAT_UID");
    if (seat == NULL || strcmp(seat, "seat0") != 0 || text == NULL) return -2;
    if (session != NULL) *session = strdup("c1");
    if (uid != NULL) *uid = (uid_t)strtoul(text, NULL, 10);
    return 0;
}

int sd_session_get_class(const char* session, char** kind) {
    (void)session;
    if (kind != NULL) *kind = strdup("user");
    return 0;
}
