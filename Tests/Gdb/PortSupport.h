// A loopback port for the tests that start servers, or that need one where nobody listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace gdbtest {

// A loopback port that was free a moment ago: bound, then closed, so nobody listens on it.
inline uint16_t FreePort() {
    int S = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(S, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
    socklen_t Len = sizeof Addr;
    getsockname(S, reinterpret_cast<sockaddr*>(&Addr), &Len);
    close(S);
    return ntohs(Addr.sin_port);
}

} // namespace gdbtest
