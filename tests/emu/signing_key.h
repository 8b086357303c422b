/*
 * Generates an Ed25519 key pair in memory when a SigningKey is built, writes either half to a PEM
 * file and signs messages with it. sha256Hex, writeFile and readFile hash and move the bytes that
 * get signed. The pair lives only in key_, so every file written and every signature made by one
 * object come from the same pair.
 */
#pragma once
// Signing keys made at test time (no private key is committed): an Ed25519 pair, the public half as a PEM file,
// and detached signatures over files.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::emu {

class SigningKey {
 public:
  // EVP_PKEY_Q_keygen returns null on failure and the constructor throws then, so key_ is never
  // null in a built object.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
  }

  void writePublic(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_PUBKEY(f, key_.get()) != 1) throw std::runtime_error("cannot write the key");
    std::fclose(f);
  }
  void writePrivate(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_PrivateKey(f, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("cannot write the key");
    }
    std::fclose(f);
  }

  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is 64 bytes; len goes in as the buffer size and comes back as the count
    // written, which the resize keeps.
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message is
    // signed in one EVP_DigestSign call.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    sig.resize(len);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case digits, high nibble first, so 0xab gives "ab" and a 32-byte
  // digest gives 64 characters.
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  // trunc drops any earlier content; the temporary stream flushes and closes at the end of the
  // statement.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace orvane::emu
