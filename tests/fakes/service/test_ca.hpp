#pragma once
// A certificate authority made at test time and a server certificate it signed for
// 127.0.0.1 and localhost, written as PEM files into a fresh folder.
#include <string>

namespace quarn::fakes {

class TestCA {
 public:
  TestCA();  // throws std::runtime_error when OpenSSL fails
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  const std::string& CaFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace quarn::fakes
