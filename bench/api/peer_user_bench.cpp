// The cost of the same-user check per connection: one lookup of the peer's socket owner in the
// kernel's socket table, beside its anchor — opening, accepting and closing one loopback TCP
// connection, the least every connection costs — and the ratio. Both are measured here, in one
// run, on one thread, as medians of several rounds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "api/peer_user.hpp"

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

namespace {

constexpr int kRounds = 7;
constexpr int kPerRound = 2000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One connection opened, accepted and closed; the accepted descriptor is handed to `with` first.
template <class F>
bool one_connection(int listen_fd, uint16_t port, F&& with) {
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int server = ::accept(listen_fd, nullptr, nullptr);
  bool ok = server >= 0 && with(server, client);
  // Close the client first, so the server side does not linger in TIME_WAIT.
  linger off{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(client);
  ::close(server);
  return ok;
}

tcp::endpoint endpoint_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return tcp::endpoint(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

}  // namespace

int main() {
  uint16_t port = 0;
  int lfd = listener(port);
  const uid_t own = ::geteuid();

  // Check once that the lookup answers at all, and answers this process's user.
  bool answered = one_connection(lfd, port, [&](int server, int) {
    auto uid =
        tavrin::api::loopback_peer_uid(endpoint_of(server, false), endpoint_of(server, true));
    if (!uid) std::fprintf(stderr, "lookup failed: %s\n", uid.error().message.c_str());
    return uid && *uid == own;
  });
  if (!answered) return 1;

  std::vector<double> connection_us, lookup_us;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) one_connection(lfd, port, [](int, int) { return true; });
    auto t1 = Clock::now();
    connection_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kPerRound);

    // The lookups, on one established connection (each is the same exact-match query).
    one_connection(lfd, port, [&](int server, int) {
      tcp::endpoint local = endpoint_of(server, false), peer = endpoint_of(server, true);
      auto s0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i)
        if (!tavrin::api::loopback_peer_uid(local, peer)) return false;
      auto s1 = Clock::now();
      lookup_us.push_back(std::chrono::duration<double, std::micro>(s1 - s0).count() / kPerRound);
      return true;
    });
  }
  ::close(lfd);
  double lookup = median(lookup_us), connection = median(connection_us);
  std::printf("Same-user check per connection (median of %d rounds of %d):\n", kRounds, kPerRound);
  std::printf("  peer owner lookup (sock_diag)                 %8.2f us\n", lookup);
  std::printf("  anchor: loopback connect + accept + close     %8.2f us\n", connection);
  std::printf("  ratio   %.2fx of a bare connection's cost\n", lookup / connection);
  return 0;
}
