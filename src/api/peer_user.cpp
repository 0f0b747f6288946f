#include "api/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"

namespace tavrin::api {

namespace {

// This thread's netlink socket and the sequence number of its last request.
struct DiagSocket {
  int fd = -1;
  uint32_t seq = 0;
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
};

thread_local DiagSocket t_diag;

Result<int> diag_socket() {
  if (t_diag.fd >= 0) return t_diag.fd;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail_os(errno, "cannot open the socket table: ");
  t_diag.fd = fd;
  return fd;
}

// Copies an address into the four 32-bit words inet_diag uses (network order, IPv4 in the first).
void put_address(__be32 (&out)[4], const boost::asio::ip::address& a) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

}  // namespace

Result<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer) {
  TRY(int fd, diag_socket());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const uint32_t seq = ++t_diag.seq;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its ends: no table walk
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's own socket: its source is the peer's end, its destination ours.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  put_address(message.request.id.idiag_src, peer.address());
  put_address(message.request.id.idiag_dst, local.address());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, &message, sizeof message, 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return fail_os(errno, "cannot ask the socket table: ");
  }
  // The answer is queued before sendto() returns; answers to an earlier request whose reading
  // failed are skipped by their sequence number.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno, "cannot read the socket table's answer: ");
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        int err = e->error < 0 ? -e->error : EIO;
        return fail_os(err, "no such connection in the socket table: ");
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
      if (h->nlmsg_type == NLMSG_DONE)
        return fail(ErrorKind::NotFound, "no such connection in the socket table");
    }
  }
}

}  // namespace tavrin::api
