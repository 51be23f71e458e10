// The traffic meter on a real interface: the test makes a veth pair whose host end is named like the tunnel
// adapter, with the other end in a network namespace of its own, sends a known number of bytes each way, and
// checks what the meter reports. Needs root (CI runs as root); skipped otherwise. Linux only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "engine/traffic.h"
#include "loopback.h"

using namespace korvante;
using namespace std::chrono_literals;

namespace {

const std::string kNamespace = "korv-meter-" + std::to_string(::getpid());
const std::string kPeer = "korvpeer" + std::to_string(::getpid() % 100000);
// Addresses of the test's own two hosts (RFC 2544 benchmarking range), reachable only across the pair.
constexpr const char* kHostAddress = "198.18.213.1";
constexpr const char* kPeerAddress = "198.18.213.2";

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class VethPair : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || run("command -v ip") != 0) GTEST_SKIP() << "needs root and iproute2";
        if (run("ip link show " + std::string(core::kTunnelAdapterName)) == 0)
            GTEST_SKIP() << "an interface named " << core::kTunnelAdapterName << " already exists";
        const std::string adapter = core::kTunnelAdapterName;
        ASSERT_EQ(run("ip netns add " + kNamespace), 0);
        created_ = true;
        ASSERT_EQ(run("ip link add " + adapter + " type veth peer name " + kPeer), 0);
        ASSERT_EQ(run("ip link set " + kPeer + " netns " + kNamespace), 0);
        ASSERT_EQ(run("ip addr add " + std::string(kHostAddress) + "/30 dev " + adapter), 0);
        ASSERT_EQ(run("ip link set " + adapter + " up"), 0);
        ASSERT_EQ(run("ip netns exec " + kNamespace + " ip addr add " + kPeerAddress + "/30 dev " + kPeer), 0);
        ASSERT_EQ(run("ip netns exec " + kNamespace + " ip link set " + kPeer + " up"), 0);
        ASSERT_EQ(run("ip netns exec " + kNamespace + " ip link set lo up"), 0);
    }

    void TearDown() override {
        if (!created_) return;
        run("ip link del " + std::string(core::kTunnelAdapterName));
        run("ip netns del " + kNamespace);
    }

    // Sends `count` UDP datagrams of `size` bytes from the namespace to the host end, or the other way.
    static void sendDatagrams(bool fromPeer, int count, int size) {
        const std::string target = fromPeer ? kHostAddress : kPeerAddress;
        const std::string script = "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                   "[s.sendto(b'x'*" + std::to_string(size) + ", ('" + target + "', 9)) for _ in range(" +
                                   std::to_string(count) + ")]";
        const std::string prefix = fromPeer ? "ip netns exec " + kNamespace + " " : "";
        ASSERT_EQ(run(prefix + "python3 -c \"" + script + "\""), 0);
    }

    bool created_ = false;
};

}  // namespace

TEST_F(VethPair, TotalsAndRatesFollowTheAdaptersCounters) {
    engine::TrafficMeter meter(engine::tunCounters(), systemClock());
    const auto first = meter.sample();
    EXPECT_EQ(first.Down + first.Up, 0u);

    constexpr int kCount = 200, kSize = 1000;
    sendDatagrams(true, kCount, kSize);   // received by the adapter
    sendDatagrams(false, kCount, kSize);  // sent by the adapter
    std::this_thread::sleep_for(600ms);

    const auto after = meter.sample();
    // Each datagram carries its payload plus UDP, IP and Ethernet headers (42 bytes); a few other packets
    // (neighbour discovery) may cross the pair too.
    const std::uint64_t payload = std::uint64_t{kCount} * kSize, framed = std::uint64_t{kCount} * (kSize + 42);
    EXPECT_GE(after.Down, payload);
    EXPECT_LE(after.Down, framed + 4096);
    EXPECT_GE(after.Up, payload);
    EXPECT_LE(after.Up, framed + 4096);
    EXPECT_GT(after.DownSpeed, 0u);
    EXPECT_GT(after.UpSpeed, 0u);
    EXPECT_LE(after.DownSpeed, after.Down * 2) << "the rate is over at least half a second";

    // The adapter goes away: zeros, not an error.
    run("ip link del " + std::string(core::kTunnelAdapterName));
    const auto gone = meter.sample();
    EXPECT_EQ(gone.Down + gone.Up + gone.DownSpeed + gone.UpSpeed, 0u);
}
