// Request framing and command dispatch: the input is everything a client
// sends on its connection, which then reaches its end. The session runs in
// this process over a socket pair, inside the dispatcher loop, exactly as a
// client process serves it, until the connection's end exits the process;
// that exit is caught and the next input starts a fresh session.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dispatch.hpp"
#include "fuzz_support.hpp"
#include "zqproto.hpp"

namespace {

jmp_buf _session_end;      // where the caught exit of a session returns
bool _in_session = false;  // an exit now ends the session, not the fuzzer

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (_in_session) {
        _in_session = false;
        longjmp(_session_end, 1);
    }
    __real_exit(status);
}

// Sessions load and unload the modules; their coverage counters must stay
// mapped for the fuzzer, so every module is held open for the whole run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    DIR *d = opendir(ZQ_FUZZ_MODULE_DIR);
    if (!d)
        abort();
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
            dlopen((ZQ_FUZZ_MODULE_DIR "/" + name).c_str(), RTLD_LAZY | RTLD_NODELETE);
    }
    closedir(d);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // What fits the socket buffers: the session may leave its replies unread.
    if (size > 65536)
        return 0;
    zqfuzz::kestrel_config();
    dispatch *d = nullptr;
    if (dispatch_init(&d) != 0)
        abort();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    for (size_t off = 0; off < size;) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0)
            abort();
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    if (zqproto_start(sv[0], d) != 0)
        abort();
    if (setjmp(_session_end) == 0) {
        _in_session = true;
        dispatch_run(d);
        // Every connection ends with its end of file at the latest; a loop
        // that returns has lost the connection.
        abort();
    }
    close(sv[1]);
    return 0;
}
