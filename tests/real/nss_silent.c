/* A name service module for the tests: a host directory (NIS, LDAP) that
 * never answers. Each call waits as a lookup does on a server that is not
 * there, then gives up. Loaded by the C library through nsswitch.conf as
 * "silent", found through LD_LIBRARY_PATH. */
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <stddef.h>
#include <unistd.h>

enum { WAIT_SECONDS = 30 };

static enum nss_status no_answer(int *errnop, int *h_errnop)
{
    sleep(WAIT_SECONDS);
    *errnop = EAGAIN;
    *h_errnop = TRY_AGAIN;
    return NSS_STATUS_UNAVAIL;
}

enum nss_status _nss_silent_sethostent(int stayopen);
enum nss_status _nss_silent_endhostent(void);
enum nss_status _nss_silent_gethostent_r(struct hostent *host, char *buffer, size_t length,
                                         int *errnop, int *h_errnop);
enum nss_status _nss_silent_gethostbyname2_r(const char *name, int family, struct hostent *host,
                                             char *buffer, size_t length, int *errnop, int *h_errnop);
enum nss_status _nss_silent_gethostbyaddr_r(const void *address, socklen_t size, int family,
                                            struct hostent *host, char *buffer, size_t length, int *errnop,
                                            int *h_errnop);

enum nss_status _nss_silent_sethostent(int stayopen)
{
    (void)stayopen;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_silent_endhostent(void)
{
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_silent_gethostent_r(struct hostent *host, char *buffer, size_t length,
                                         int *errnop, int *h_errnop)
{
    (void)host;
    (void)buffer;
    (void)length;
    return no_answer(errnop, h_errnop);
}

enum nss_status _nss_silent_gethostbyname2_r(const char *name, int family, struct hostent *host,
                                             char *buffer, size_t length, int *errnop, int *h_errnop)
{
    (void)name;
    (void)family;
    (void)host;
    (void)buffer;
    (void)length;
    return no_answer(errnop, h_errnop);
}

enum nss_status _nss_silent_gethostbyaddr_r(const void *address, socklen_t size, int family,
                                            struct hostent *host, char *buffer, size_t length, int *errnop,
                                            int *h_errnop)
{
    (void)address;
    (void)size;
    (void)family;
    (void)host;
    (void)buffer;
    (void)length;
    return no_answer(errnop, h_errnop);
}
