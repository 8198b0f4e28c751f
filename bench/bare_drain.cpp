// The bare loop a drain is measured against: receive a datagram, write one
// line for it to the terminal, again and again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Binds UDP port 15, joins the multicast group and then blocks in the receive, with no
// pending-bytes query, so each datagram costs one receive, one format and one write. The loop ends
// only when a terminal write fails.
int main()
{
    int tty = open("/dev/tty", O_WRONLY);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(15);
    // A failed socket call needs no test of its own: bind refuses descriptor -1.
    if (tty < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return 1;
    ip_mreq membership;
    membership.imr_multiaddr.s_addr = inet_addr("234.5.6.7");
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);

    char data[100];
    char line[200];
    for (;;) {
        sockaddr_in from;
        // Set anew each pass, since recvfrom overwrites it with the sender address's length.
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(fd, data, 99, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0)
            continue;
        // At most 99 bytes were received, so the terminator lands at data[99] at the latest.
        data[n] = 0;
        // The longest line is 21 + 15 + 3 + 99 + 3 = 141 characters, so it fits in 200 and length
        // is what line really holds.
        int length = snprintf(line, sizeof line, "Received packet from %s: \"%s\"\r\n",
                              inet_ntoa(from.sin_addr), data);
        if (write(tty, line, static_cast<size_t>(length)) < 0)
            return 1;
    }
}
