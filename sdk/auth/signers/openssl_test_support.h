// Signatures checked by the openssl program, so that tests never recompute them with the
// code under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/executil.h"

namespace morvex::sdk::testsupport {

// A private directory that goes with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    tmpl += "/sdk_openssl_XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) {
      auto rm = executil::Command("rm", {"-rf", path_});
      (void)rm.Run();
    }
  }
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << data;
    return file;
  }

 private:
  std::string path_;
};

// Runs openssl with args; its standard output, or a test failure and "".
inline std::string Openssl(std::vector<std::string> args) {
  std::string what = args.empty() ? "" : args[0];
  auto cmd = executil::Command("openssl", std::move(args));
  std::string out;
  auto r = cmd.Output(out);
  EXPECT_TRUE(r) << "openssl " << what << ": " << (r ? "" : r.error().Message());
  return r ? out : std::string();
}

// HMAC-SHA1 of data keyed with key, by openssl, in base64.
inline std::string OpensslHmacSha1(const TempDir& dir, const std::string& data,
                                   const std::string& key) {
  std::string file = dir.Write("hmac_input", data);
  return base::Base64Encode(Openssl({"dgst", "-sha1", "-hmac", key, "-binary", file}));
}

// The body of a PEM text: its base64 lines, line ends kept.
inline std::string PemBody(const std::string& pem) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (!line.starts_with("-----")) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// Whether openssl verifies the base64 SHA256withRSA signature of data with the public key
// of the PEM private key file.
inline bool OpensslVerifySha256(const TempDir& dir, const std::string& keyFile,
                                const std::string& data, const std::string& signature) {
  auto sig = base::Base64Decode(signature);
  if (!sig) return false;
  std::string pub = dir.Path() + "/pub.pem";
  Openssl({"pkey", "-in", keyFile, "-pubout", "-out", pub});
  std::string dataFile = dir.Write("verify_input", data);
  std::string sigFile = dir.Write("verify_sig", *sig);
  auto cmd = executil::Command(
      "openssl", {"dgst", "-sha256", "-verify", pub, "-signature", sigFile, dataFile});
  std::string out;
  return cmd.Output(out).has_value() && out == "Verified OK\n";
}

}  // namespace morvex::sdk::testsupport
