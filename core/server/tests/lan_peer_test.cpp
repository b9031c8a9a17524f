// "/bluetooth" from a peer that is not this machine's loopback is an ordinary connection. The peer
// is a network namespace made for the test, joined to this one by a veth pair with private
// addresses; both disappear at the end. Needs the right to make namespaces: under CI it must run,
// elsewhere it skips when that right is missing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/server/tests/connection_fixture.hpp"

namespace corvalin::server {
namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace with one end of a veth pair; this side holds `host_address`, the namespace `peer_address`.
class PeerNamespace {
 public:
  PeerNamespace() {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "corvalin-lan-" + id;
    host_if_ = "cvl" + id + "h";
    const std::string peer_if = "cvl" + id + "p";
    const std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    host_address = net + "1";
    peer_address = net + "2";
    ready_ = run("ip netns add " + name_) && run("ip link add " + host_if_ + " type veth peer name " + peer_if) &&
             run("ip link set " + peer_if + " netns " + name_) && run("ip addr add " + host_address + "/30 dev " + host_if_) &&
             run("ip link set " + host_if_ + " up") &&
             run("ip netns exec " + name_ + " ip addr add " + peer_address + "/30 dev " + peer_if) &&
             run("ip netns exec " + name_ + " ip link set " + peer_if + " up");
  }
  ~PeerNamespace() {
    run("ip netns del " + name_);  // takes the veth pair with it
    run("ip link del " + host_if_);
  }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ready() const { return ready_; }

  // A TCP socket that lives in the namespace (made by a thread that joined it); -1 on failure.
  int socket() const {
    int fd = -1;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (ns >= 0) ::close(ns);
    }).join();
    return fd;
  }

  std::string host_address;
  std::string peer_address;

 private:
  std::string name_;
  std::string host_if_;
  bool ready_ = false;
};

class LanPeerTest : public test::ConnectionFixture {};

TEST_F(LanPeerTest, TheBluetoothPathFromAnotherMachineIsAnOrdinaryConnection) {
  PeerNamespace peer;
  if (!peer.ready()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "could not make a network namespace with a veth pair";
    GTEST_SKIP() << "no right to make a network namespace and a veth pair (run as root, or under CI=true)";
  }
  serve();
  auto connected = testing::TestPhone::connect(peer.host_address, port_, {.path = "/bluetooth", .socket_fd = peer.socket()});
  ASSERT_TRUE(connected) << connected.error();
  auto& phone = **connected;
  phone.send(pair_request("phone-far"));
  ASSERT_TRUE(phone.receive_type("pair_pending"));
  EXPECT_EQ(shared_->pending_pairing()->peer_ip, peer.peer_address);
}

}  // namespace
}  // namespace corvalin::server
