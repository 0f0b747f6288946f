// Who opened a loopback connection: the user id that owns the other end of an accepted TCP
// connection, looked up in the kernel's socket table through the sock_diag netlink interface
// (what `ss -e` shows as uid). The server uses it to serve only the user the program runs as: a
// loopback port is open to every account on the machine, and the token alone would not keep
// other users out, since /api/register hands it to whoever asks.
//
// The lookup asks for the one socket whose ends are the connection's two addresses, so it costs
// two system calls on a netlink socket and does not grow with the number of sockets. It is for
// Linux; docs/macos.md says how another system finds the same answer.
//
// Thread-safety: each thread keeps its own netlink socket, opened on first use; call from any
// thread. Never blocks: the kernel answers before the request call returns.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace tavrin::api {

// The user id owning the socket at `peer` that is connected to `local` (an accepted connection's
// remote and local endpoints, same address family). Fails with NotFound when the kernel knows no
// such socket (the peer has closed it), and with Io when the socket table cannot be asked.
Result<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer);

}  // namespace tavrin::api
