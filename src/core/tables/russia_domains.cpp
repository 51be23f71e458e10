#include "core/tables.h"

namespace korvante::core {

// YouTube: everything its players and apps need, so that the whole service rides one route.
const std::vector<std::string>& russiaDomains() {
    static const std::vector<std::string> table{
        "youtube.com",                // main site
        "youtu.be",                   // short links
        "yt.be",                      // short links
        "googlevideo.com",            // video content network
        "ytimg.com",                  // thumbnails and static content
        "ggpht.com",                  // channel images and thumbnails
        "youtube-nocookie.com",       // cookie-less embedding
        "youtubei.googleapis.com",    // internal API of the players and apps
        "youtube.googleapis.com",     // public data API
        "youtubekids.com",            // children's site
        "wide-youtube.l.google.com",  // load balancer
        "youtube-ui.l.google.com",    // load balancer
    };
    return table;
}

}  // namespace korvante::core
