/* The probe's cycle as plain C would do it, with its real sleeps: greet the
 * group and write the sent line, sleep 100 ms, drain (the pending-bytes
 * query, then a receive and one written line per datagram), then three
 * times sleep one second and ask the terminal whether a key waits. The
 * reference for the probe's idle cost, run beside it on a host of its own.
 *
 *     bench_bare_cycle ADDRESS
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void Wait(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

static void Say(int tty, const char* text, size_t length)
{
    if (write(tty, text, length) < 0) {
        /* A terminal gone is not the reference's to report. */
    }
}

static void Drain(int s, int tty)
{
    int printed = 0;
    for (;;) {
        int waiting = 0;
        if (ioctl(s, FIONREAD, &waiting) != 0 || waiting == 0)
            break;
        char data[100];
        struct sockaddr_in from;
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(s, data, 99, 0, (struct sockaddr*)&from, &size);
        if (n < 0)
            break;
        data[n] = 0;
        char line[160];
        int length = snprintf(line, sizeof line, "Received packet from %s: \"%s\"\r\n",
                              inet_ntoa(from.sin_addr), data);
        Say(tty, line, (size_t)length);
        printed = 1;
    }
    if (!printed)
        Say(tty, "No packets received\r\n", 21);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_bare_cycle ADDRESS\n");
        return 2;
    }
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(15);
    if (tty < 0 || s < 0 || bind(s, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("bench_bare_cycle");
        return 1;
    }
    struct ip_mreq mreq;
    mreq.imr_multiaddr.s_addr = inet_addr("234.5.6.7");
    mreq.imr_interface.s_addr = inet_addr(argv[1]);
    unsigned char ttl = 7;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1);
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof mreq.imr_interface);

    struct sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(15);
    group.sin_addr.s_addr = mreq.imr_multiaddr.s_addr;
    for (;;) {
        if (sendto(s, "Hello World!", 12, 0, (struct sockaddr*)&group, sizeof group) == 12)
            Say(tty, "Multicast sent to group 234.5.6.7\r\n", 35);
        Wait(100);
        Drain(s, tty);
        for (int i = 0; i < 3; ++i) {
            Wait(1000);
            int waiting = 0;
            if (ioctl(tty, FIONREAD, &waiting) == 0 && waiting > 0)
                return 0;
        }
    }
}
