/*
 * Computes a file's SHA-256 with OpenSSL's EVP digest calls, streaming the file in fixed blocks
 * and writing the result as lower-case hex. Each byte read by any call is added to one atomic,
 * process-wide counter.
 */
#include "models/file_digest.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

namespace vantrel::models {

namespace {
std::atomic<std::uint64_t> g_bytes_read{0};
}

std::uint64_t file_sha256_bytes_read() { return g_bytes_read.load(); }

std::string file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  // A block is 1 << 20 = 1,048,576 bytes, so a 3,000,000-byte file takes two full reads and one
  // short read of 902,848 bytes.
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    g_bytes_read += static_cast<std::uint64_t>(in.gcount());
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return {};
  }
  // Stopping at end of file sets only eof and fail, so bad() alone marks a read error partway
  // through.
  if (in.bad()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace vantrel::models
