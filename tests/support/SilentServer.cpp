/*
 * Holds a loopback listener whose connections are taken but never answered, so a client's logon
 * hangs until it gives up. The constructor picks the port, Accepted moves waiting connections into
 * accepted_, and ClientGone looks for the end of each one there.
 */
#include "support/SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the system picks a free one at bind, and getsockname
    // reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer()
{
    for (const int socket : accepted_)
        ::close(socket);
    if (listener_ >= 0)
        ::close(listener_);
}

bool SilentServer::Accepted()
{
    for (int socket; (socket = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        accepted_.push_back(socket);
    return !accepted_.empty();
}

bool SilentServer::ClientGone()
{
    // With nothing accepted yet the answer is true, so Accepted must have returned true first.
    for (const int socket : accepted_) {
        char buffer[512];
        ssize_t n;
        while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
        }
        if (n != 0) // 0: the client's end is closed; -1 with EAGAIN: still open
            return false;
    }
    return true;
}
