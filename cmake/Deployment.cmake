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

configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.h.in" "${CMAKE_BINARY_DIR}/generated/deployment.h" @ONLY)
