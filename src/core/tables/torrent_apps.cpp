#include "core/tables.h"

namespace korvante::core {

// Peer-to-peer traffic through the tunnel would load the servers and draw abuse reports; these clients
// always go direct, whatever the user's own list says.
const std::vector<std::string>& torrentApps() {
    static const std::vector<std::string> table{
        "qbittorrent.exe", "utorrent.exe",  "utweb.exe",     "bittorrent.exe",      "biglybt.exe",
        "transmission-qt.exe", "transmission-daemon.exe", "deluge.exe", "deluged.exe", "tixati.exe",
        "vuze.exe",        "frostwire.exe", "picotorrent.exe", "motrix.exe",        "aria2c.exe",
    };
    return table;
}

}  // namespace korvante::core
