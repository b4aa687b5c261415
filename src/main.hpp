// Process entry: the command line, detaching, start-up, the listening socket
// and the accept-and-fork step. The listener only accepts; each connection is
// served by a client process of its own.
#pragma once
#include <cstdint>

struct dispatch;

void version(void);
void usage(const char *program);
int main_init(dispatch *d);
int open_socket(uint16_t port);  // the listening descriptor, or -1
void accept_cb(int listen_fd, dispatch *d, void *data);

void sig_chld(int signo);
void sig_fatal(int signo);
void sig_hup(int signo);
void sig_usr1(int signo);
void sig_usr2(int signo);
