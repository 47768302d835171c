/*
 * Checks how a signed release record is decoded, verified and matched with an offer, before an
 * installer is requested. The tests climb in layers: strict Base64 text, then verify_release on
 * whole records, then download_and_verify on offers that must be refused. A record is a prefix, a
 * payload and a signature joined by dots, and the signature covers the text before the second dot
 * as it is written, not the decoded payload. Tests can therefore sign malformed or hostile
 * payloads properly and reach the checks that lie behind the signature.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qvnsync/api/sha256.h"
#include "qvnsync/service/updater.h"
#include "support/raw_responder.h"
#include "support/update_fixture.h"

namespace qvn::test {
namespace {

const std::string NO_KEY =
    "This program has no update server key configured, so updates can't be verified.";
const std::string NOT_A_RECORD = "The update's signature is not a release record of this program.";
const std::string BAD_SIGNATURE = "The update's signature check failed. Not installing it.";
const std::string MISMATCH =
    "The update's signed record doesn't match this program. Not installing it.";
const std::string BAD_NAME = "The update's file name can't be used. Not installing it.";
const std::string TOO_DEEP = "The update's signed record is nested too deeply. Not installing it.";
const std::string OFF_SERVER = "The update's download address is not on the update server.";

TEST(Base64, DecodesUrlSafeTextWithOrWithoutItsClosingPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},          {"QQ", "A"},     {"QQ=", "A"},    {"QQ==", "A"},
      {"QUI", "AB"},     {"QUI=", "AB"},  {"QUJD", "ABC"}, {"QUJDRA", "ABCD"},
      {"-_-_", "\xfb\xff\xbf"},
  };
  // Padding may be whole, partial or absent, so QQ, QQ= and QQ== all give A. In the last case the
  // characters stand for 62, 63, 62, 63, whose 24 bits are the bytes fb ff bf.
  for (const auto& c : cases) EXPECT_EQ(updater::_b64d(c.text), c.bytes) << c.text;
}

TEST(Base64, RefusesAnythingButStrictUrlSafeText) {
  // QR== and QUN= fail on their unused low bits: R is 010001 and leaves 0001 over after the first
  // byte, where only zeros are accepted. Otherwise several texts would decode to the same bytes.
  // White space is refused here too, although verify_release accepts it within a record.
  for (const char* text : {"Q", "QUJDR", "QUI==", "+/8=", "QQ==QQ==", "Q===", "QQ=Q",
                           "QR==", "QUN=", "QU I", "QUJD\n", "QUJ\xC3\xA9"})
    EXPECT_THROW(updater::_b64d(text), std::invalid_argument) << text;
}

class ReleaseRecord : public ::testing::Test {
 protected:
  // The members build on one another in the order of declaration: signer and rel must come before
  // good, and payload before payload_part and head. Moving one up would read a member not yet
  // constructed.
  ReleaseSigner signer;
  Json rel = release("1.2.0", sha256_hex("installer"), "Setup.exe");
  std::string payload = rel.dump();
  std::string good = signer.sign(rel);
  std::string payload_part = b64url(payload);
  // Exactly the text that the signature covers; tests append a dot and a signature of their own
  // making to it.
  std::string head = "QVNR1." + payload_part;
};

TEST_F(ReleaseRecord, VerifiesGoodRecordsAndRefusesEveryFlaw) {
  std::string spread;  // the good record with white space all through it
  // Puts a run of four blanks before characters 0, 7, 14 and so on, which breaks up both the
  // payload and the signature.
  for (std::size_t i = 0; i < good.size(); ++i) spread += (i % 7 ? "" : " \t\r\n") + good.substr(i, 1);
  const std::string padded_head = "QVNR1." + b64url(payload, true);
  // Signed afresh over the padded text. The signature of the unpadded head would not fit, because
  // the padding characters are part of what is signed.
  const std::string padded = padded_head + "." + b64url(signer.signature(padded_head), true);
  // A payload whose length is a multiple of three needs no padding, and the case would then prove
  // nothing. This catches a change of the sample record that leads there.
  ASSERT_NE(padded.find("=."), std::string::npos) << "the payload must need padding";
  const std::string raw_key = updater::_b64d(signer.key());
  Json tampered = rel;
  tampered["ver"] = "9.9.9";

  // Wrong shape and wrong signature have separate messages. A key or signature that can't be
  // decoded or has the wrong length counts as a failed signature, not as a decoder error. A
  // 64-byte signature takes 86 characters without padding, so appending AAA makes 89, a length
  // that Base64 can't have. The tampered case joins a new payload to the tail of the good record,
  // from its second dot on.
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"good", good, signer.key(), ""},
      {"white space anywhere", spread + "\n", signer.key(), ""},
      {"closing padding", padded, signer.key() + "=", ""},
      {"no key", good, "", NO_KEY},
      {"fourth part", good + ".x", signer.key(), NOT_A_RECORD},
      {"two parts", head, signer.key(), NOT_A_RECORD},
      {"prefix in lower case", "qvnr1" + good.substr(5), signer.key(), NOT_A_RECORD},
      {"another prefix", signer.sign_text(payload, "QVNR2"), signer.key(), NOT_A_RECORD},
      {"signature length 1 mod 4", good + "AAA", signer.key(), BAD_SIGNATURE},
      {"tampered payload", "QVNR1." + b64url(tampered.dump()) + good.substr(head.size()),
       signer.key(), BAD_SIGNATURE},
      {"another key", good, ReleaseSigner().key(), BAD_SIGNATURE},
      {"31-byte key", good, b64url(raw_key.substr(0, 31)), BAD_SIGNATURE},
      {"undecodable key", good, "not*base64", BAD_SIGNATURE},
      {"63-byte signature", head + "." + b64url(signer.signature(head).substr(0, 63)),
       signer.key(), BAD_SIGNATURE},
      {"empty signature", head + ".", signer.key(), BAD_SIGNATURE},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(updater::verify_release(c.text, c.key), rel) << c.what;
    } else {
      EXPECT_EQ(update_error([&] { updater::verify_release(c.text, c.key); }), c.error) << c.what;
    }
  }
}

TEST_F(ReleaseRecord, APayloadThatVerifiesButIsNoJsonRaisesTheReadersError) {
  // The signature over this text is good, so verification passes and the decoder's own exception
  // reaches the caller instead of an update error.
  const std::string bad_b64 = "QVNR1.QUJDR";  // length 1 mod 4
  EXPECT_THROW(updater::verify_release(bad_b64 + "." + b64url(signer.signature(bad_b64)),
                                       signer.key()),
               std::invalid_argument);
  EXPECT_THROW(updater::verify_release(signer.sign_text("{not json"), signer.key()),
               Json::parse_error);
}

// A payload nested far deeper than any real record would overflow the stack
// once read; a good signature does not make it safe to read.
TEST_F(ReleaseRecord, DeeplyNestedPayloadIsRefusedEvenWhenSigned) {
  const std::size_t n = 100000;
  const std::string lists = std::string(n, '[') + std::string(n, ']');
  std::string objects;
  for (std::size_t i = 0; i < n; ++i) objects += R"({"a":)";
  objects += "1" + std::string(n, '}');
  // Left open after "x": so that the deep part sits inside an otherwise ordinary record; the loop
  // adds the closing brace. The depth must be noticed below the top level as well.
  const std::string fields = R"({"prd":"Veltry","ver":"1.2.0","file":"Setup.exe","x":)";
  for (const std::string& payload :
       {lists, objects, fields + lists + "}", fields + objects + "}"}) {
    // Cut to 60 characters because the list payload alone is 200000 characters long.
    SCOPED_TRACE(payload.substr(0, 60));
    EXPECT_EQ(update_error([&] { updater::verify_release(signer.sign_text(payload), signer.key()); }),
              TOO_DEEP);
  }
}

// Every refusal here comes before any request: the server must see none.
class InstallerRefusal : public ReleaseRecord {
 protected:
  RawResponder raw;

  // Edits to the release are made before signing, so its signature stays good and the refusal must
  // come from the field checks. Edits to the offer are made afterwards and leave the signed record
  // alone. Returns the message of the refusal.
  std::string refusal(const std::function<void(Json&)>& edit_release,
                      const std::function<void(Json&)>& edit_latest = {}) {
    Json r = rel;
    if (edit_release) edit_release(r);
    Json latest{{"version", "1.2.0"},
                {"url", "/dl/Setup.exe"},
                {"sha256", sha256_hex("installer")},
                {"signature", signer.sign(r)}};
    if (edit_latest) edit_latest(latest);
    updater::UpdateConfig cfg;
    cfg.server = raw.base_url();
    cfg.key = signer.key();
    return update_error([&] { updater::download_and_verify(latest, {}, cfg); });
  }
};

TEST_F(InstallerRefusal, SignedFieldsMustMatchTheOffer) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit_release, edit_latest;
    std::string error;
  } cases[] = {
      {"another product", [](Json& r) { r["prd"] = "other"; }, {}, MISMATCH},
      {"no product", [](Json& r) { r.erase("prd"); }, {}, MISMATCH},
      {"1.2 against 1.2.0", [](Json& r) { r["ver"] = "1.2"; }, {}, MISMATCH},
      {"another digest", [](Json& r) { r["sha256"] = sha256_hex("other"); }, {}, MISMATCH},
      {"no digest", [](Json& r) { r.erase("sha256"); }, {}, MISMATCH},
      {"signed record not an object", [](Json& r) { r = Json::array({1}); }, {},
       "The update's signed record is not a JSON object."},
      {"no file", [](Json& r) { r.erase("file"); }, {},
       R"(The update's signed record has no "file".)"},
      {"no signature", {}, [](Json& l) { l.erase("signature"); },
       R"(The update record has no "signature".)"},
      {"no version", {}, [](Json& l) { l.erase("version"); },
       R"(The update record has no "version".)"},
      {"no address", {}, [](Json& l) { l.erase("url"); }, R"(The update record has no "url".)"},
  };
  // An empty function in a case means no edit. Versions are compared as text, so 1.2 does not
  // match 1.2.0, and a field missing from the signed record counts as a mismatch, except "file",
  // which has its own message.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.edit_release, c.edit_latest), c.error) << c.what;
  EXPECT_EQ(raw.request_count(), 0u);
}

TEST_F(InstallerRefusal, FileNamesAndAddressesAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string file, url, error;
  } cases[] = {
      {"Setup.msi", "/dl/x", "The newest update (Setup.msi) is not for this system."},
      {"mac/Veltry.dmg", "/dl/x", "The newest update (Veltry.dmg) is not for this system."},
      {"Setup.exe.txt", "/dl/x", "The newest update (Setup.exe.txt) is not for this system."},
      {std::string("Set\0up.exe", 10), "/dl/x", BAD_NAME},
      {"a\tb.exe", "/dl/x", BAD_NAME},
      {"dl/..", "/dl/x", BAD_NAME},
      {"C:", "/dl/x", BAD_NAME},
      {"Setup.exe", "dl/Setup.exe", OFF_SERVER},
      {"Setup.exe", "@evil.example/Setup.exe", OFF_SERVER},
      {"Setup.exe", ":8443/Setup.exe", OFF_SERVER},
      {"Setup.exe", "", OFF_SERVER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&](Json& r) { r["file"] = c.file; },
                      [&](Json& l) { l["url"] = c.url; }),
              c.error)
        << c.file << " " << c.url;
  }
  EXPECT_EQ(raw.request_count(), 0u);
}

}  // namespace
}  // namespace qvn::test
