#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qrc {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256Of(std::string_view data);

}  // namespace qrc
