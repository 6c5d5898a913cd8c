#include "base/sha256.h"

#include <openssl/sha.h>

namespace qrc {

Sha256Digest Sha256Of(std::string_view data) {
  Sha256Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

}  // namespace qrc
