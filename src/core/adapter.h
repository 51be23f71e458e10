// The tunnel's virtual network adapter, created by the proxy engine from the configuration document.
#pragma once

namespace korvante::core {

inline constexpr const char* kTunnelAdapterName = "KORVANTE-VPN";

}  // namespace korvante::core
