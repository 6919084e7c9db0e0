// A catalogue server that takes connections and never answers: a listening socket on 127.0.0.1
// whose connections are accepted (or left queued) and never read or written.
//
//     SilentServer silent;
//     alias: host=127.0.0.1 port=silent.port()
//     QTRY_VERIFY(silent.Accepted());       // the logon is under way
//     QTRY_VERIFY(silent.ClientGone());     // the client has given up and closed it
#pragma once

#include <vector>

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when no socket could be had.
    int port() const { return port_; }
    // Whether a client has connected (taken from the queue, kept open, never answered).
    bool Accepted();
    // Whether every connection accepted has been closed by its client.
    bool ClientGone();

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};
