// quarn-testsign: signs profile files and activation cards with a test key, for tests
// that need real signed input. Not installed.
//
//   quarn-testsign v1|v2|c1|template [--seed-hex HEX] [--key-id ID] < text > signed
//   quarn-testsign pubkey [--seed-hex HEX]
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "testsigner/signer.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: quarn-testsign v1|v2|c1|template [--seed-hex HEX] [--key-id ID] < text\n"
      "       quarn-testsign pubkey [--seed-hex HEX]\n",
      stderr);
  // Status 2 marks a bad command line, while 1 is kept for a key or signing step that failed, so a
  // test script can tell them apart.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string mode = args[0];
  std::string seed = testsigner::TestSeed();
  std::string key_id = "k1";
  // Options are read as name and value pairs after the mode. With "v1 --key-id" there are two
  // arguments, so at i = 1 the value would be at index 2 and usage is shown. A repeated option
  // keeps its last value.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--seed-hex") {
      auto s = core::HexDecode(args[i + 1]);
      // The size check also turns away an empty value, which the signer would otherwise take as a
      // request for the test seed.
      if (!s || s->size() != 32) {
        std::fputs("quarn-testsign: the seed must be 32 bytes of hex\n", stderr);
        return 2;
      }
      seed = *s;
    } else if (args[i] == "--key-id") {
      key_id = args[i + 1];
    } else {
      return usage();
    }
  }

  // Handled before standard input is read, so this mode does not wait for a text.
  if (mode == "pubkey") {
    auto pub = core::Ed25519PublicFromSeed(seed);
    if (!pub) return 1;
    std::printf("%s\n", core::Base64Encode(*pub).c_str());
    return 0;
  }
  // Stream buffer iterators skip no whitespace, so line ends and blanks reach the signer as they
  // were sent.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Result<std::string> out = Fail(Error("quarn-testsign: unknown mode"));
  if (mode == "v1") {
    out = testsigner::SignV1(text, seed, key_id);
  } else if (mode == "v2") {
    out = testsigner::SignV2(text, seed, key_id);
  } else if (mode == "c1") {
    out = testsigner::SignCard(text, seed, key_id);
  } else if (mode == "template") {
    out = testsigner::SignTemplate(text, seed, key_id);
    // SignTemplate returns a bare line, unlike the other modes, whose output already ends with the
    // input text.
    if (out) out->push_back('\n');
  } else {
    return usage();
  }
  if (!out) {
    std::fprintf(stderr, "quarn-testsign: %s\n", out.error().Text().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
