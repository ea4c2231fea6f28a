// sha256.cpp: the SHA-256 digest behind the file names of long object names (Nettle's).
#include <nettle/sha2.h>

#include "kernel32/process/process_internal.h"

namespace vyrwin32::process {

std::string Sha256Hex(const std::string& data) {
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vyrwin32::process
