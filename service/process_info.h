#pragma once

#include <string_view>

namespace qrc {

inline constexpr std::string_view kVersion = "1.0.29";
inline constexpr std::string_view kServiceID = "quelvor-remote-core";
inline constexpr std::string_view kBuildFlavour = "public";

inline constexpr int kDefaultPort = 18770;
inline constexpr int kDefaultUDPPort = 18769;

// The UDP port for the given options: udp-port when positive, else port - 1 when port > 1,
// else the default; 0 (any port) when the one chosen is past 65535.
int UDPPortFor(long long port, long long udpPort);

// The process-wide UDP port: the default until fixUDPPort, which start-up calls once right
// after reading the command line.
int fixedUDPPort();
void fixUDPPort(int port);

}  // namespace qrc
