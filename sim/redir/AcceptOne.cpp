/*
 * Listens on a unix stream socket at the given path, accepts one connection, then closes the
 * listener and unlinks the path, so no second client is taken. The returned descriptor is
 * close-on-exec and non-blocking; every failure returns -1.
 */
#include "sim/redir/AcceptOne.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zel::redir {

int AcceptOne(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL is copied too, so a path as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    // Removes a socket file left by an earlier run, since bind fails while the path exists.
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("zel-redir-device: listen");
        close(listener);
        return -1;
    }
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    unlink(path.c_str());
    if (fd < 0) {
        return -1;
    }
    // The parser reads until the socket would block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace zel::redir
