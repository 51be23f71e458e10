// Built-in routing data of the engine configuration: address ranges that never enter the tunnel, programs
// and domains that always bypass it, and the domains of the three special routes. Each table lives in its
// own file under core/tables/.
#pragma once

#include <string>
#include <vector>

namespace korvante::core {

// Private, loopback, link-local, multicast and reserved ranges: the seven IPv4 ranges of privateIPv4
// followed by "fc00::/7", "fe80::/10", "ff00::/8".
const std::vector<std::string>& privateRanges();
// The IPv4 part of privateRanges (its first seven entries); the tunnel captures their complement.
const std::vector<std::string>& privateIPv4();

// File names of BitTorrent clients whose traffic always goes direct.
const std::vector<std::string>& torrentApps();

// Domains that always bypass the tunnel: the Russian country-code top-level domains and the Russian banks,
// payment systems, portals, marketplaces and services that refuse or slow down foreign addresses.
const std::vector<std::string>& alwaysDirectDomains();

// The video-hosting service's domains (the first special route).
const std::vector<std::string>& russiaDomains();
// The search company's AI-assistant domains (the second special route).
const std::vector<std::string>& geminiDomains();
// Other AI services' domains (the third special route).
const std::vector<std::string>& aiDomains();

// Plain DNS servers that follow a DNS-over-HTTPS resolver in the engine's server list: the first server of
// the CLOUDFLARE provider, then the first server of the GOOGLE provider.
const std::vector<std::string>& dohFallbackServers();

}  // namespace korvante::core
