// Preloaded into dnsdist by tavrin-agent. dnsdist 1.7 leaves Nagle's algorithm
// on for its connections to backends: a DoH query written in more than one
// piece then waits for the server's delayed ACK, about 40 ms per lookup.
// Turning TCP_NODELAY on before each TCP connect removes that stall.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static connect_fn real_connect;

__attribute__((constructor)) static void find_connect(void) {
  real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr != NULL && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  return real_connect(fd, addr, len);
}
