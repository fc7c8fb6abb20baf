#include "kestovan/types/manifest_signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "support/manifest_signer.hpp"

namespace kestovan::types {
namespace {

TEST(HashManifest, Sha256TestVectors) {
  struct Case {
    std::string text, hex;
  };
  for (const auto& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       })
    EXPECT_EQ(hash_manifest(c.text), c.hex);
  EXPECT_NE(hash_manifest("\xEF\xBB\xBFname = \"a\""), hash_manifest("name = \"a\""));
}

// A real signer: an Ed25519 key pair made for the test.
class Signer : public test::ManifestSigner {
 public:
  SignedManifest envelope(const std::string& manifest) const {
    const std::string hash = hash_manifest(manifest);
    return SignedManifest{manifest, hash, sign(hash), public_key(), "ci"};
  }
};

const std::string kManifest = "name = \"helper\"\nversion = \"0.1.0\"\n";

std::string verify_text(const SignedManifest& m) {
  auto r = m.verify();
  return r ? "ok" : r.error();
}

TEST(SignedManifest, VerifiesGenuineAndRejectsTampered) {
  Signer signer;
  const SignedManifest good = signer.envelope(kManifest);
  EXPECT_EQ(verify_text(good), "ok");

  SignedManifest unlabeled = good;
  unlabeled.signer_id = "";
  EXPECT_EQ(verify_text(unlabeled), "ok");

  for (const std::string& tampered : {kManifest + "\n", std::string("name = \"helper\"\r\nversion = \"0.1.0\"\r\n"),
                                      std::string("name = \"helpeR\"\nversion = \"0.1.0\"\n")}) {
    SignedManifest m = good;
    m.manifest = tampered;
    EXPECT_EQ(verify_text(m), "content hash mismatch: expected " + good.content_hash + " but manifest hashes to " +
                                  hash_manifest(tampered));
  }

  // Tampered text with a matching hash: the signature no longer covers it.
  SignedManifest rehashed = good;
  rehashed.manifest = kManifest + "tools = [\"shell\"]\n";
  rehashed.content_hash = hash_manifest(rehashed.manifest);
  EXPECT_EQ(verify_text(rehashed).rfind("signature verification failed: ", 0), 0u) << verify_text(rehashed);

  SignedManifest upper = good;
  for (char& c : upper.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_text(upper),
            "content hash mismatch: expected " + upper.content_hash + " but manifest hashes to " + good.content_hash);

  // Signed over the raw digest or over the text instead of the hex string.
  SignedManifest over_text = good;
  over_text.signature = signer.sign(kManifest);
  EXPECT_EQ(verify_text(over_text).rfind("signature verification failed: ", 0), 0u);
  SignedManifest over_raw = good;
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2)
    raw += static_cast<char>(std::stoi(good.content_hash.substr(i, 2), nullptr, 16));
  over_raw.signature = signer.sign(raw);
  EXPECT_EQ(verify_text(over_raw).rfind("signature verification failed: ", 0), 0u);

  // Another key.
  SignedManifest other_key = good;
  other_key.signer_public_key = Signer().public_key();
  EXPECT_EQ(verify_text(other_key).rfind("signature verification failed: ", 0), 0u);
}

TEST(SignedManifest, KeyAndSignatureShapes) {
  Signer signer;
  const SignedManifest good = signer.envelope(kManifest);

  SignedManifest both_short = good;
  both_short.signer_public_key.push_back(0);  // 33 bytes
  both_short.signature.pop_back();            // 63 bytes
  EXPECT_EQ(verify_text(both_short), "invalid public key length (expected 32 bytes)");

  SignedManifest short_sig = good;
  short_sig.signature.pop_back();
  EXPECT_EQ(verify_text(short_sig), "invalid signature length (expected 64 bytes)");

  // y = p: a non-canonical encoding, refused as a key before the signature is looked at.
  SignedManifest bad_point = good;
  bad_point.signer_public_key = base::Bytes(32, 0xFF);
  bad_point.signer_public_key[0] = 0xED;
  bad_point.signer_public_key[31] = 0x7F;
  bad_point.signature.pop_back();
  EXPECT_EQ(verify_text(bad_point), "invalid public key: cannot decompress Edwards point: y coordinate out of range");

  // Roughly half of all y values are not on the curve; small ones show both outcomes.
  int off_curve = 0;
  for (std::uint8_t y = 2; y < 40; ++y) {
    SignedManifest m = good;
    m.signer_public_key = base::Bytes(32, 0);
    m.signer_public_key[0] = y;
    const std::string text = verify_text(m);
    if (text == "invalid public key: cannot decompress Edwards point: not on the curve")
      ++off_curve;
    else
      EXPECT_EQ(text.rfind("signature verification failed: ", 0), 0u) << text;
  }
  EXPECT_GT(off_curve, 0);
  EXPECT_LT(off_curve, 38);
}

TEST(SignedManifest, JsonForm) {
  Signer signer;
  const SignedManifest good = signer.envelope(kManifest);
  const std::string json = base::to_json(good);
  const std::string head = R"({"manifest":"name = \"helper\"\nversion = \"0.1.0\"\n","content_hash":")" +
                           good.content_hash + R"(","signature":[)" + std::to_string(good.signature[0]) + ",";
  EXPECT_EQ(json.substr(0, head.size()), head);
  EXPECT_NE(json.find(R"(],"signer_id":"ci"})"), std::string::npos);
  auto back = base::from_json<SignedManifest>(json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->signature, good.signature);
  EXPECT_EQ(verify_text(*back), "ok");

  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"manifest":"x","content_hash":"h","signature":"00ff","signer_public_key":[1],"signer_id":"s"})",
            "invalid type: string \"00ff\", expected a sequence"},
           {R"({"manifest":"x","content_hash":"h","signature":[1,256],"signer_public_key":[1],"signer_id":"s"})",
            "invalid value: integer `256`, expected u8"},
           {R"({"manifest":"x","content_hash":"h","signature":[1],"signer_public_key":[-1],"signer_id":"s"})",
            "invalid value: integer `-1`, expected u8"},
           {R"({"manifest":"x","content_hash":"h","signature":[1],"signer_public_key":[1]})",
            "missing field `signer_id`"},
           {R"({"manifest":"x","manifest":"y"})", "duplicate field `manifest`"},
       }) {
    auto r = base::from_json<SignedManifest>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  // Lengths are verify's business, not the reader's; extra keys are ignored.
  auto loose = base::from_json<SignedManifest>(
      R"({"manifest":"x","content_hash":"h","signature":[],"signer_public_key":[1,2],"signer_id":"","note":1})");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->signer_public_key.size(), 2u);
}

}  // namespace
}  // namespace kestovan::types
