/*
 * Runs a minimal server of the framing: start_echo_server binds a loopback port and forks a
 * listener, which forks one process per connection. Each of those runs serve, which reads every
 * request whole and writes the same no-op reply until the peer closes or sends a bad length.
 */
#include "echo_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool read_exact(int fd, unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

[[noreturn]] void serve(int fd)
{
    static const unsigned char reply[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    unsigned char buf[1030];
    for (;;) {
        if (!read_exact(fd, buf, 5))
            _exit(0);
        uint32_t len = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3];
        // len counts the command byte already read plus the payload, so len - 1 bytes remain; the
        // 1025 cap keeps them inside buf (5 + 1024 = 1029 of 1030).
        if (len < 1 || len > 1025 || !read_exact(fd, buf + 5, len - 1))
            _exit(0);
        if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
            _exit(0);
    }
}

}  // namespace

pid_t start_echo_server(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
    a.sin_port = 0;
    socklen_t alen = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        perror("echo server");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid != 0) {
        close(fd);
        return pid;
    }
    // Ignoring SIGCHLD lets the kernel reap ended connection processes, so none linger as zombies.
    signal(SIGCHLD, SIG_IGN);  // connection processes are not waited for
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        if (fork() == 0) {
            close(fd);
            serve(c);
        }
        close(c);
    }
}
