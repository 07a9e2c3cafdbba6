// The relay protocol's bytes. The proof and MAC vectors were computed with an
// independent implementation (Python's cryptography package), not with this code.
#include "relay/wire.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"

namespace quarn::relay {
namespace {

std::string Hex(std::string_view s) { return core::HexEncode(s); }
std::string Bytes(std::string_view hex) { return core::HexDecode(hex).value(); }
// Gives n consecutive byte values, so Range(0xc0, 32) is c0 to df. The cast keeps the low eight
// bits, which lets the values run past 0x7f.
std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// Pins the 4-byte envelope: version 1 in the high half of the first byte and the kind in the low
// half, a zero flags byte, then the session number with its high byte first.
TEST(RelayWire, HeaderAndDecode) {
  char buf[4];
  PutHeader(buf, kKindData, 0x1234);
  // The length is given because the header is no C string: it has no terminator and may hold zero
  // bytes, as the second one here does.
  EXPECT_EQ(Hex({buf, 4}), "10001234");
  PutHeader(buf, kKindCtrl, 7);
  EXPECT_EQ(Hex({buf, 4}), "11000007");

  // The payload is a view into the datagram, which must outlive it.
  const std::string header = Bytes("1000abcd");
  // A bare header is a valid datagram with an empty payload; only fewer than 4 bytes are too
  // short.
  auto four = Decode(header);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->kind, kKindData);
  EXPECT_EQ(four->sid, 0xabcd);
  EXPECT_TRUE(four->payload.empty());
  const std::string control = Bytes("11000001ff");
  auto ctrl = Decode(control);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(ctrl->kind, kKindCtrl);
  EXPECT_EQ(Hex(ctrl->payload), "ff");

  // Each row breaks the envelope in one way, except 21010000, which has both version 2 and flags
  // 01 and so fixes the order of the checks. In 12000000 the version is right and the kind, 2, is
  // unknown.
  struct Case {
    const char* hex;
    const Sentinel* want;
  } cases[] = {
      {"100000", &kShortEnvelope},    {"", &kShortEnvelope},
      {"21010000", &kUnknownVersion},  // the version wins over the flags
      {"00000000", &kUnknownVersion}, {"12000000", &kUnknownKind},
      {"10010000", &kNonZeroFlags},
  };
  for (const auto& c : cases) {
    // The bytes need a name here: Decode is deleted for temporary strings, since its payload would
    // point into a string already gone.
    const std::string bytes = Bytes(c.hex);
    auto r = Decode(bytes);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.hex << ": " << r.error().Text();
    // The text must equal the sentinel's own, so Decode may not add context to it.
    EXPECT_EQ(r.error().Text(), c.want->text);
  }
}

TEST(RelayWire, ControlMessagesByteForByte) {
  // Ctrl adds no MAC. After the envelope come type 01, the ticket length 0005 in two bytes, high
  // byte first, and the five ticket characters.
  EXPECT_EQ(Hex(Ctrl(0, ctrlRegister, RegisterBody("ab.cd"))),
            "1100000001"
            "0005"
            "61622e6364");
  EXPECT_EQ(Hex(port2(51820)), "ca6c");
  // This is the control key that the proof vector further down derives, so the two tests together
  // cover the path from challenge to sealed message.
  const std::string key = Bytes("0ea2b2ed6ae5e99813a72288907b5a3b0f628cc5ef89c0d7aabb3c89b01bce7e");
  // Reads as envelope 11000000, type 02, port 1b58 (7000), then 16 MAC bytes.
  EXPECT_EQ(Hex(SealCtrl(key, 0, ctrlRegistered, port2(7000))),
            "11000000021b58113446a4954d39fcfa9de835271afc0b");
  // 4 envelope bytes, 1 type byte and 16 MAC bytes make 21, the least a sealed message can be; a
  // two-byte body makes 23.
  EXPECT_EQ(SealCtrl(key, 0, ctrlKeepalive, "").size(), 21u);
  EXPECT_EQ(SealCtrl(key, 0, ctrlKeepalive, port2(1)).size(), 23u);
  EXPECT_EQ(ctrlMAC(key, "x").size(), 16u);
}

TEST(RelayWire, OpenCtrl) {
  const std::string key(32, 'k');
  std::string sealed = SealCtrl(key, 9, ctrlRegistered, port2(7000));
  auto opened = OpenCtrl(key, sealed);
  ASSERT_TRUE(opened);
  // The envelope and the MAC are gone and the type byte is kept, so a reader takes the type first
  // and finds the port at offset 1.
  EXPECT_EQ(Hex(*opened), "021b58");

  std::string typeOnly = SealCtrl(key, 0, ctrlEndSession, "");
  ASSERT_EQ(typeOnly.size(), 21u);
  ASSERT_TRUE(OpenCtrl(key, typeOnly));
  EXPECT_EQ(Hex(*OpenCtrl(key, typeOnly)), "04");

  std::string lastByte = sealed;
  // Flipping one bit always changes the byte, whatever the MAC happens to be.
  lastByte.back() = static_cast<char>(lastByte.back() ^ 1);
  std::string body = sealed;
  // Bytes 0 to 3 are the envelope, 4 the type and 5 to 6 the port, so this alters the port's low
  // byte and leaves the MAC as it was.
  body[6] = static_cast<char>(body[6] ^ 1);
  struct Case {
    const char* what;
    std::string key, datagram;
  } refused[] = {
      {"empty key", "", sealed},
      {"20 bytes", key, typeOnly.substr(1)},
      {"last MAC byte", key, lastByte},
      {"body changed", key, body},
      {"other key", std::string(32, 'j'), sealed},
  };
  // A refusal is an empty optional with no reason attached, so the label is what tells a failing
  // row apart.
  for (const auto& c : refused) EXPECT_FALSE(OpenCtrl(c.key, c.datagram)) << c.what;
}

TEST(RelayWire, ProofMatchesTheIndependentVector) {
  // The private key is 64 bytes: the seed 00 to 1f, then its 32-byte public half.
  core::Secret box(Range(0, 32) +
                   Bytes("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"));
  const std::string relayPub =
      Bytes("493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d");
  const std::string challenge = Range(0xc0, 32);
  const std::string nonce = Range(16, 16);
  // With the ephemeral key given, nothing random is left, because Ed25519 signatures are
  // deterministic. That is what allows the whole body to be compared with fixed bytes.
  auto p = proveWith(Range(0x40, 32), box, relayPub, challenge, nonce);
  ASSERT_TRUE(p) << p.error().Text();
  // The first row is the 32-byte ephemeral public key, the other two the 64-byte signature.
  EXPECT_EQ(Hex(p->body),
            "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
            "7d1afe9cb43a011eb1b479412a828a44f8186291eed3f8303e0ad45e1feffc70"
            "4244899c70e1bafa62bd5ee96893db63746004ca81920174819c88e257072c01");
  EXPECT_EQ(Hex(p->key.Reveal()),
            "0ea2b2ed6ae5e99813a72288907b5a3b0f628cc5ef89c0d7aabb3c89b01bce7e");
  // 94 is the 14-byte label, the 16-byte nonce, the 32-byte challenge and the 32-byte ephemeral
  // key.
  EXPECT_EQ(proofMsg(nonce, challenge, std::string(32, 'e')).size(), 94u);

  // A fresh ephemeral key every time; a low-order relay key gives no proof.
  auto a = prove(box, relayPub, challenge, nonce);
  auto b = prove(box, relayPub, challenge, nonce);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.size(), 96u);
  // Only the leading 32 bytes are compared, as they are the ephemeral public key itself.
  EXPECT_NE(a->body.substr(0, 32), b->body.substr(0, 32));
  EXPECT_FALSE(prove(box, std::string(32, '\0'), challenge, nonce));
}

// Unpadded, because the splitter refuses "=" in either part.
std::string B64u(std::string_view s) { return core::Base64UrlEncode(s, false); }

TEST(RelayWire, TicketSplitter) {
  const std::string sig = B64u(std::string(64, 's'));
  const std::string payload = B64u(R"({"p":7000})");
  // A payload of 'A's filling the ticket to `total` bytes. With a 64-byte signature a
  // well-formed ticket cannot be 1024 bytes long (its payload part would leave one
  // character over), so 1023 is the longest one accepted.
  auto sized = [&](size_t total) {
    // The signature part is 86 characters and the dot is one more. For 1023 that leaves 936
    // characters, a whole number of Base64 groups; for 1025 it leaves 938, which is still well
    // formed, so only the 1024 limit refuses it.
    std::string pad(total - sig.size() - 1, 'A');
    return pad + "." + sig;
  };
  ASSERT_EQ(sized(1023).size(), 1023u);
  struct Case {
    std::string ticket;
    bool ok;
  } cases[] = {
      {payload + "." + sig, true},
      {sized(1023), true},
      {sized(1025), false},
      {payload + sig, false},
      {payload + "." + sig + ".", false},
      {payload + ".." + sig, false},
      {core::Base64UrlEncode("{}", true) + "." + sig, false},  // "=" padding
      {payload + "." + B64u(std::string(63, 's')), false},
      {payload + "." + B64u(std::string(65, 's')), false},
      {"a+b." + sig, false},  // not the URL alphabet
  };
  for (const auto& c : cases) {
    auto r = splitTicket(c.ticket);
    EXPECT_EQ(r.has_value(), c.ok) << c.ticket;
    if (!r) {
      // Whatever part of the ticket is wrong, the text is the same.
      EXPECT_EQ(r.error().Text(), "ticket: malformed");
    }
  }
  auto parts = splitTicket(payload + "." + sig);
  ASSERT_TRUE(parts);
  // Both parts come back decoded, not as Base64 text.
  EXPECT_EQ(parts->payload, R"({"p":7000})");
  EXPECT_EQ(parts->sig, std::string(64, 's'));
}

TEST(RelayWire, ParseTicketUnverified) {
  const std::string sig = "." + B64u(std::string(64, 's'));
  // The signature is just 64 filler bytes and still parses, since nothing here verifies it. The
  // unknown field "x" is skipped and a negative expiry is read as it stands; judging either is
  // left to others.
  auto t = ParseTicketUnverified(
      B64u(
          R"({"v":1,"box":"b","aud":"a","p":7000,"wg":"w","cnf":"c","exp":-5,"nonce":"n","x":[]})") +
      sig);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->V, 1);
  EXPECT_EQ(t->Box, "b");
  EXPECT_EQ(t->Aud, "a");
  EXPECT_EQ(t->P, 7000);
  EXPECT_EQ(t->WG, "w");
  EXPECT_EQ(t->Cnf, "c");
  EXPECT_EQ(t->Exp, -5);
  EXPECT_EQ(t->Nonce, "n");
  // These all split correctly and fail only as JSON: a port in quotes, a fraction, an array, a
  // cut-off object and a bare number.
  for (const char* bad : {R"({"p":"7000"})", R"({"p":1.5})", "[1]", "{", "7"}) {
    auto r = ParseTicketUnverified(B64u(bad) + sig);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kTicketMalformed)) << bad;
  }
}

TEST(RelayWire, DecodeKey) {
  const std::string key = Range(1, 32);
  const std::string padded = core::Base64Encode(key);
  std::string raw = padded;
  while (raw.back() == '=') raw.pop_back();
  // 32 bytes encode to 44 characters with one "=", or 43 without it. Both forms must decode with
  // white space around them.
  for (const std::string& text : {padded, raw, "  " + padded + "\n", "\t" + raw + " \r\n"}) {
    auto r = DecodeKey(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, key);
  }
  EXPECT_EQ(EncodeKey(key), padded);
  auto shortKey = DecodeKey(core::Base64Encode(Range(1, 31)));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Text(), "key: 31 bytes, want 32");
  EXPECT_FALSE(DecodeKey("not base64!"));
  // A second "=" is one too many for 32 bytes, so padding is either exact or absent.
  EXPECT_FALSE(DecodeKey(padded + "="));
}

TEST(RelayWire, KeyFile) {
  testkit::TempHome home;
  const std::string path = home.Root() + "/home-relay.key";
  auto missing = ReadKeyFile(path);
  ASSERT_FALSE(missing);
  // The sentinel lets a caller tell a key that was never made from one that cannot be used.
  EXPECT_TRUE(missing.error().Is(kNotFound));

  const std::string key = Range(7, 32);
  ASSERT_TRUE(WriteKeyFile(path, key));
  // The file ends in a newline, which reading it back has to tolerate.
  EXPECT_EQ(core::ReadFileOrEmpty(path), core::Base64Encode(key) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadKeyFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Reveal(), key);

  // An existing file is never replaced.
  EXPECT_FALSE(WriteKeyFile(path, Range(9, 32)));
  // The failed write must leave the first key readable, not an empty or half-written file.
  EXPECT_EQ(ReadKeyFile(path)->Reveal(), key);

  const std::string damaged = home.Write("damaged.key", core::Base64Encode(Range(1, 31)) + "\n");
  auto bad = ReadKeyFile(damaged);
  ASSERT_FALSE(bad);
  // A damaged file must not look like a missing one, or a caller could take it for a first run.
  EXPECT_FALSE(bad.error().Is(kNotFound));
  EXPECT_EQ(bad.error().Text(), "key: 31 bytes, want 32");
}

}  // namespace
}  // namespace quarn::relay
