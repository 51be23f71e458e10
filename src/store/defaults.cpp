// The fixed tables that give absent settings their meaning.
#include <string>
#include <vector>

#include "deployment.h"
#include "store/settings.h"

namespace korvante::store {

// Address ranges of large Russian internet services, reached directly outside the tunnel by default.
const std::vector<std::string>& defaultDirectCIDRs() {
    // A function-local static: it is built on the first call, C++ makes that initialization safe
    // against concurrent first calls, and it lasts until the program ends. Each entry is an IPv4
    // range in address/prefix form.
    static const std::vector<std::string> table{
        "5.61.20.0/22", "31.129.42.0/24", "31.177.76.0/23", "37.9.4.0/24",
        "37.139.42.0/23", "46.182.24.0/22", "46.243.232.0/22", "77.88.44.0/24",
        "77.88.55.0/24", "78.41.111.0/24", "78.159.240.0/20", "81.94.148.0/24",
        "81.163.23.0/24", "87.228.101.0/24", "87.240.128.0/19", "87.250.250.0/24",
        "87.250.251.0/24", "89.223.9.0/24", "93.186.224.0/21", "94.79.51.0/24",
        "95.163.218.0/23", "95.173.128.0/20", "178.176.128.0/24", "178.177.0.0/19",
        "178.248.233.33/32", "185.62.202.0/24", "185.73.193.0/24", "185.91.52.0/24",
        "185.91.53.0/24", "185.91.54.0/24", "185.138.252.0/22", "185.141.227.0/24",
        "185.241.194.0/23", "188.68.218.0/24", "188.72.103.0/24", "188.72.104.0/24",
        "188.72.105.0/24", "188.72.110.0/24", "188.72.111.0/24", "188.72.112.0/24",
        "188.72.113.0/24", "194.67.64.0/20", "194.226.26.0/24", "195.209.64.0/20",
        "195.209.80.0/20", "212.192.156.0/22", "212.233.88.0/21", "212.233.96.0/22",
        "213.180.193.0/24", "213.184.152.0/21", "217.12.104.0/24", "217.19.122.0/24",
        "217.118.84.0/22",
    };
    // Returns a reference into the static table. All callers share the one copy and can hold the
    // reference for the program's lifetime, and the const reference lets them read the table but
    // not change it.
    return table;
}

// Advertising networks and exchanges, mobile-advertising SDKs, install attribution, web and app analytics,
// audience measurement, session recording, data-management platforms, the ad and metrics hosts of the large
// Russian portals, and handset makers' telemetry.
const std::vector<std::string>& defaultBlockedDomains() {
    // Built once, in the same way as the address table. Entries are bare lower-case domain names
    // with no scheme, wildcard or trailing dot, and some entries are subdomains of other entries.
    static const std::vector<std::string> table{
        "doubleclick.net", "googlesyndication.com", "googleadservices.com",
        "google-analytics.com", "googletagmanager.com", "googletagservices.com",
        "adservice.google.com", "pagead2.googlesyndication.com", "app-measurement.com",
        "firebase-settings.crashlytics.com", "adnxs.com", "adsrvr.org",
        "criteo.com", "criteo.net", "rubiconproject.com",
        "pubmatic.com", "openx.net", "casalemedia.com",
        "indexww.com", "smartadserver.com", "taboola.com",
        "outbrain.com", "advertising.com", "adform.net",
        "adriver.ru", "bidswitch.net", "mathtag.com",
        "rlcdn.com", "demdex.net", "everesttech.net",
        "omtrdc.net", "2o7.net", "scorecardresearch.com",
        "quantserve.com", "quantcount.com", "moatads.com",
        "doubleverify.com", "adsafeprotected.com", "serving-sys.com",
        "sizmek.com", "flashtalking.com", "yieldmo.com",
        "sharethrough.com", "triplelift.com", "teads.tv",
        "33across.com", "contextweb.com", "lijit.com",
        "sovrn.com", "appnexus.com", "spotxchange.com",
        "spotx.tv", "smaato.net", "inmobi.com",
        "applovin.com", "applvn.com", "unityads.unity3d.com",
        "ads.mopub.com", "chartboost.com", "vungle.com",
        "ironsrc.com", "supersonicads.com", "adcolony.com",
        "startappservice.com", "tapjoy.com", "fyber.com",
        "appsflyer.com", "adjust.com", "branch.io",
        "kochava.com", "singular.net", "tenjin.io",
        "mixpanel.com", "amplitude.com", "segment.com",
        "heapanalytics.com", "hotjar.com", "mouseflow.com",
        "fullstory.com", "clarity.ms", "crazyegg.com",
        "luckyorange.com", "inspectlet.com", "smartlook.com",
        "contentsquare.net", "quantummetric.com", "adsterra.com",
        "propellerads.com", "comscore.com", "nielsen.com",
        "imrworldwide.com", "chartbeat.com", "chartbeat.net",
        "parsely.com", "bluekai.com", "krxd.net",
        "exelator.com", "lotame.com", "crwdcntrl.net",
        "tapad.com", "adsymptotic.com", "mc.yandex.ru",
        "an.yandex.ru", "yabs.yandex.ru", "appmetrica.yandex.ru",
        "adfox.ru", "top-fwz1.mail.ru", "top.mail.ru",
        "ad.mail.ru", "r.mradx.net", "ads.vk.com",
        "ad.vk.com", "tns-counter.ru", "mediascope.net",
        "counter.yadro.ru", "liveinternet.ru", "openstat.net",
        "data.mistat.xiaomi.com", "tracking.miui.com", "api.ad.xiaomi.com",
        "sdkconfig.ad.xiaomi.com", "metrics.data.hicloud.com", "logservice.hicloud.com",
        "samsungads.com", "metrics.icloud.com", "iadsdk.apple.com",
    };
    // Every call returns the same static table, so repeated calls cost nothing after the first.
    return table;
}

// The first row is the fallback for an empty or unknown id.
const std::vector<DNSProvider>& dnsProviders() {
    // Each row holds an id, the resolver addresses and an optional DNS-over-HTTPS setting. Only
    // the first row has such a setting, built from the build's deployment values. Every other row
    // has two plain addresses and std::nullopt. Because the first row is the fallback, moving
    // another row to the top changes which resolver an empty or unknown id gets.
    static const std::vector<DNSProvider> table{
        {"KORVANTE", {"198.18.0.53"}, Doh{deployment::kDohUrl, deployment::kDohHost, deployment::kDohIp}},
        {"CLOUDFLARE", {"1.1.1.1", "1.0.0.1"}, std::nullopt},
        {"GOOGLE", {"8.8.8.8", "8.8.4.4"}, std::nullopt},
        {"QUAD9", {"9.9.9.9", "149.112.112.112"}, std::nullopt},
        {"ADGUARD", {"94.140.14.14", "94.140.15.15"}, std::nullopt},
        {"YANDEX", {"77.88.8.8", "77.88.8.1"}, std::nullopt},
        {"OPENDNS", {"208.67.222.222", "208.67.220.220"}, std::nullopt},
    };
    // As with the other tables, the reference stays valid for the whole run.
    return table;
}

}  // namespace korvante::store
