// The protocol floor: a minimal server of zqlibd's framing. It listens on
// 127.0.0.1, forks a process per connection as zqlibd does, and answers
// every request (length word, command byte, payload) with the 8-byte status
// reply of a no-op (length 4, status 0), using blocking reads and one write.
#pragma once
#include <sys/types.h>

#include <cstdint>

// Starts the listener in a child process on a free port; *port receives it.
// Returns the listener's pid (stop it with SIGTERM; its connection processes
// end when their clients close).
pid_t start_echo_server(uint16_t *port);
