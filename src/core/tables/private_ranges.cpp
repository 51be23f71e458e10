#include "core/tables.h"

namespace korvante::core {

const std::vector<std::string>& privateIPv4() {
    static const std::vector<std::string> table{
        "10.0.0.0/8",      // private
        "127.0.0.0/8",     // loopback
        "169.254.0.0/16",  // link-local
        "172.16.0.0/12",   // private
        "192.168.0.0/16",  // private
        "224.0.0.0/4",     // multicast
        "240.0.0.0/4",     // reserved and limited broadcast
    };
    return table;
}

const std::vector<std::string>& privateRanges() {
    static const std::vector<std::string> table = [] {
        auto ranges = privateIPv4();
        ranges.insert(ranges.end(), {
            "fc00::/7",   // unique local
            "fe80::/10",  // link-local
            "ff00::/8",   // multicast
        });
        return ranges;
    }();
    return table;
}

}  // namespace korvante::core
