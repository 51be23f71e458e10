# Deployment values of the service's infrastructure, compiled into the build. The defaults are placeholders
# under reserved names and documentation addresses; a real deployment sets these cache variables.
set(KORVANTE_DOH_URL "https://dns.korvante.example/dns-query" CACHE STRING "The service's DNS-over-HTTPS URL")
set(KORVANTE_DOH_HOST "dns.korvante.example" CACHE STRING "Host name of the DNS-over-HTTPS URL")
set(KORVANTE_DOH_IP "192.0.2.53" CACHE STRING "Fixed IPv4 address of the DNS-over-HTTPS host")

configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.h.in" "${CMAKE_BINARY_DIR}/generated/deployment.h" @ONLY)
