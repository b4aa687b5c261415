/*
 * Runs the server daemon: parses options, optionally forks into the background, starts logging,
 * configuration and the dispatcher, then serves from one dispatch loop. The listening socket's
 * callback accepts and forks; the child leaves the listener, registers the client descriptor with
 * the dispatcher it inherited and returns into that loop, while the parent closes its copy and
 * keeps accepting. SIGCHLD reaping keeps finished clients from remaining as zombies.
 */
#include "main.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"
#include "zqproto.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 128;
char *_program = nullptr;  // heap copy of argv[0] for the usage line

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

void version(void)
{
    printf("zqlibd v%s compiled %s @ %s\n", ZQ_VERSION, __DATE__, __TIME__);
}

void usage(const char *program)
{
    printf("usage: %s [-c conffile] [-d] [-v] [-h]\n", program);
}

// Reaps every finished child without blocking; one signal may stand for several exits, hence the
// loop. errno is restored so the interrupted code still sees its own value.
void sig_chld(int)
{
    int saved = errno;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    errno = saved;
}

void sig_fatal(int signo)
{
    log_d("exiting on signal (%d)\n", signo);
    exit(1);
}

// These three signals must not end the process; an interrupted select is
// simply resumed by the dispatcher.
void sig_hup(int) {}
void sig_usr1(int) {}
void sig_usr2(int) {}

// SO_REUSEADDR lets a restarted listener bind the port while old connections linger; non-blocking
// means an accept on a connection already gone fails at once instead of stalling the dispatcher.
int open_socket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        log_syserr();
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    set_nonblocking(fd);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        log_syserr();
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        log_syserr();
        return -1;
    }
    return fd;
}

void accept_cb(int listen_fd, dispatch *d, void *)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int fd = accept(listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    if (fd < 0) {
        log_w("client closed before we could accept\n");
        return;
    }
    char peer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, peer, sizeof peer);
    log_d("connection from: %s\n", peer);

    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        log_set_prefix(peer);
        len = sizeof addr;
        // getsockname gives the local address this connection reached; it becomes this child's
        // server name.
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
            log_syserr();
            exit(-1);
        }
        char local[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr.sin_addr, local, sizeof local);
        config_set_server_name(local);
        // Only the listener accepts: the child drops the inherited listening descriptor from the
        // dispatcher before closing it.
        if (dispatch_deregister_descriptor(d, listen_fd) != 0)
            exit(-1);
        close(listen_fd);
        // Linux does not carry O_NONBLOCK over from the listening socket.
        set_nonblocking(fd);
        if (zqproto_start(fd, d) != 0)
            exit(-1);
        // Returning hands control back to the dispatch loop the child inherited, which now serves
        // the client.
        return;
    }
    if (pid > 0)
        log_d("zqlibd forked with pid: %d\n", static_cast<int>(pid));
    else
        log_syserr();
    // The parent never serves the connection, and after a failed fork nobody does, so its
    // descriptor is closed either way.
    close(fd);
}

int main_init(dispatch *d)
{
    ZQ_ASSERT(_config);
    mysignal(SIGCHLD, sig_chld);
    mysignal(SIGABRT, sig_fatal);
    mysignal(SIGFPE, sig_fatal);
    mysignal(SIGHUP, sig_hup);
    mysignal(SIGILL, sig_fatal);
    mysignal(SIGINT, sig_fatal);
    mysignal(SIGQUIT, sig_fatal);
    mysignal(SIGTERM, sig_fatal);
    mysignal(SIGUSR1, sig_usr1);
    mysignal(SIGUSR2, sig_usr2);

    int fd = open_socket(zqproto_port());
    if (fd < 0)
        return -1;
    int rc = dispatch_register_descriptor(d, fd, accept_cb, nullptr, nullptr);
    if (rc != 0)
        return rc;
    return dispatch_set_read(d, fd, 1);
}

int main(int argc, char **argv)
{
    _program = xstrdup(argv[0]);
    const char *conf = nullptr;
    bool detach = true;
    int opt;
    while ((opt = getopt(argc, argv, "hdc:v")) != -1) {
        switch (opt) {
        case 'c':
            conf = optarg;
            break;
        case 'd':
            detach = false;
            break;
        case 'v':
            version();
            exit(0);
        default:  // -h and anything the parser did not recognise
            usage(_program);
            exit(0);
        }
    }

    // Unless -d was given, the parent reports the child's pid and exits, leaving the child to run
    // detached.
    if (detach) {
        pid_t pid = fork();
        if (pid < 0) {
            fputs("failed to fork\n", stderr);
            exit(-1);
        }
        if (pid > 0) {
            printf("zqlibd started with pid %d\n", static_cast<int>(pid));
            exit(0);
        }
    }
    // A new session and the root directory detach the process from the invoking terminal and its
    // working directory; umask 0 lets created files get exactly the modes requested.
    setsid();
    if (chdir("/") != 0) {
        // the root directory always exists; nothing sensible to do otherwise
    }
    umask(0);

    // Logging starts first so later start-up steps can write to standard output; configuration
    // comes before main_init, which asserts it.
    if (log_init("main") != 0)
        return -1;
    if (config_init(conf) != 0)
        return -1;
    dispatch *d = nullptr;
    if (dispatch_init(&d) != 0)
        return -1;
    if (main_init(d) != 0)
        return -1;

    // Runs until the dispatcher stops, then tears down in reverse order of set-up.
    dispatch_run(d);
    dispatch_free(d);
    config_free();
    log_free();
    xfree(_program);
    return 0;
}
