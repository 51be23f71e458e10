# Deployment values of the service's infrastructure, compiled into the build. The defaults are placeholders
# under reserved names and documentation addresses; a real deployment sets these cache variables.
set(KORVANTE_DOH_URL "https://dns.korvante.example/dns-query" CACHE STRING "The service's DNS-over-HTTPS URL")
set(KORVANTE_DOH_HOST "dns.korvante.example" CACHE STRING "Host name of the DNS-over-HTTPS URL")
set(KORVANTE_DOH_IP "192.0.2.53" CACHE STRING "Fixed IPv4 address of the DNS-over-HTTPS host")

# Server host of each of the six locations; share links of the subscription must carry exactly these
# addresses. NETHERLANDS is the Netherlands server's IPv4 address literal.
set(KORVANTE_HOST_NETHERLANDS "192.0.2.10" CACHE STRING "IPv4 address of the Netherlands server")
set(KORVANTE_HOST_NETHERLANDS_TLS "nl.korvante.example" CACHE STRING "TLS host name of the Netherlands server")
set(KORVANTE_HOST_UK "uk.korvante.example" CACHE STRING "Host name of the United Kingdom server")
set(KORVANTE_HOST_CDN_POLAND "cdn-pl.korvante.example" CACHE STRING "Host name of the first CDN front")
set(KORVANTE_HOST_CDN_FINLAND "cdn-fi.korvante.example" CACHE STRING "Host name of the second CDN front")
set(KORVANTE_HOST_CDN_RUSSIA "cdn-ru.korvante.example" CACHE STRING "Host name of the third CDN front")

# Public connectivity-check endpoint of a large CDN, answering 204 on /generate_204. The health checks
# fetch http://<host>/generate_204 through each check inbound of the tunnel; the latency balancer's
# observatory probes the HTTPS URL on the same host.
set(KORVANTE_CHECK_HOST "connectivity-check.example" CACHE STRING "Public connectivity-check host (answers 204 on /generate_204)")
set(KORVANTE_OBSERVATORY_PROBE_URL "https://${KORVANTE_CHECK_HOST}/generate_204" CACHE STRING
  "HTTPS URL that the engine's observatory probes to rank the balanced outbounds")

# Base address of the service's cloud (device registry, update manifest and installers): an https origin
# without a trailing slash. At run time KORVANTE_CLOUD_URL in the process's own environment replaces it (an
# https address only); tests and the local demo point a build at the test cloud this way.
set(KORVANTE_CLOUD_URL "https://cloud.korvante.example" CACHE STRING "Base address of the service's cloud")

set(KORVANTE_CORE_PATH "/usr/lib/korvante/xray" CACHE STRING
    "Linux: full path of the proxy engine (Windows always runs xray.exe beside korvante.exe)")

# Network detection probes, made outside the tunnel: the open-internet probe is "/generate_204" on the public
# connectivity-check host of a large search company; the allow-list probe is the home page of a large
# domestic web portal that allow-lists keep reachable.
set(KORVANTE_PROBE_OPEN_URL "https://connectivity.search.example/generate_204" CACHE STRING
  "HTTPS URL of the open-internet probe (any HTTP answer counts)")
set(KORVANTE_PROBE_ALLOWLIST_URL "https://portal.example/" CACHE STRING
  "HTTPS URL of the allow-list probe (any HTTP answer counts)")
# Testing aid, off in shipped builds: the open-internet probe counts as failed, so detection never yields
# NORMAL. Compiled in as the text "true" or "false".
option(KORVANTE_SIMULATE_WHITELIST "Treat the open internet as unreachable in network detection" OFF)
if(KORVANTE_SIMULATE_WHITELIST)
  set(KORVANTE_SIMULATE_WHITELIST_TEXT "true")
else()
  set(KORVANTE_SIMULATE_WHITELIST_TEXT "false")
endif()

# The shared server list: its https address (at run time KORVANTE_SERVER_LIST_URL in the service's own
# environment replaces it, an https address only), and the built-in list used when the user asks for a
# fallback and the download fails. KORVANTE_FALLBACK_SERVERS_FILE names a file with the built-in list (one
# VLESS share link per line with an empty user part, "vless://@host:port?..."); when it is empty, six
# placeholder links for the location hosts above are built in.
set(KORVANTE_SERVER_LIST_URL "https://cloud.korvante.example/servers.txt" CACHE STRING
  "https address of the shared server list")
set(KORVANTE_FALLBACK_SERVERS_FILE "" CACHE FILEPATH "File with the built-in server list (empty: placeholders)")
if(KORVANTE_FALLBACK_SERVERS_FILE)
  file(READ "${KORVANTE_FALLBACK_SERVERS_FILE}" KORVANTE_FALLBACK_SERVERS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVANTE_FALLBACK_SERVERS_FILE}")
else()
  set(_korvante_reality "type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=FGGQkF2xW_XVjnnevR6OwKPRCOl4UO0Vinoc8gGrYhU&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision")
  set(_korvante_xhttp "type=xhttp&security=tls&fp=chrome&alpn=h2&path=%2Fxh&mode=auto")
  string(JOIN "\n" KORVANTE_FALLBACK_SERVERS
    "vless://@${KORVANTE_HOST_NETHERLANDS}:448?${_korvante_reality}#Netherlands%20Reality"
    "vless://@${KORVANTE_HOST_NETHERLANDS_TLS}:443?${_korvante_xhttp}&sni=${KORVANTE_HOST_NETHERLANDS_TLS}#Netherlands"
    "vless://@${KORVANTE_HOST_UK}:443?${_korvante_xhttp}&sni=${KORVANTE_HOST_UK}#United%20Kingdom"
    "vless://@${KORVANTE_HOST_CDN_POLAND}:443?${_korvante_xhttp}&sni=${KORVANTE_HOST_CDN_POLAND}#Whitelist%201"
    "vless://@${KORVANTE_HOST_CDN_FINLAND}:443?${_korvante_xhttp}&sni=${KORVANTE_HOST_CDN_FINLAND}#Whitelist%202"
    "vless://@${KORVANTE_HOST_CDN_RUSSIA}:443?${_korvante_xhttp}&sni=${KORVANTE_HOST_CDN_RUSSIA}#Whitelist%203")
  string(APPEND KORVANTE_FALLBACK_SERVERS "\n")
endif()
string(FIND "${KORVANTE_FALLBACK_SERVERS}" ")korvante\"" _korvante_delimiter)
if(NOT _korvante_delimiter EQUAL -1)
  message(FATAL_ERROR "KORVANTE_FALLBACK_SERVERS_FILE must not contain the text )korvante\"")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.h.in" "${CMAKE_BINARY_DIR}/generated/deployment.h" @ONLY)
