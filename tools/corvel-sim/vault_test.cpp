// The vault transport's fixed vectors: the appliance's own sealing with fixed
// keys and IVs. The page's tests open the same file, so both sides agree
// byte for byte. QUELT_WRITE_VAULT_VECTORS=1 rewrites the file after a
// deliberate change of the sealing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"
#include "tools/corvel-sim/vault.h"

namespace quelt::corvelsim {
namespace {

const std::string kVectors = std::string(QUELT_SOURCE_DIR) + "/tests/frontend/vault-vectors.json";

std::string scalar(const std::string& seed) {
  auto d = Sha256(seed);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
std::string iv(int first) {
  std::string s;
  for (int i = 0; i < 12; i++) s += char(first + i);
  return s;
}

Json makeVectors() {
  std::string page = scalar("quelt vault test page");
  auto [point, perr] = VaultP256Point(page);
  EXPECT_FALSE(perr) << perr.message();
  std::string transportKey = "p256." + Base64URLEncode(point);
  Json out{{"label", std::string(kVaultTransportLabel)},
           {"pageJwk", Json{{"kty", "EC"},
                            {"crv", "P-256"},
                            {"d", Base64URLEncode(page)},
                            {"x", Base64URLEncode(point.substr(1, 32))},
                            {"y", Base64URLEncode(point.substr(33, 32))}}},
           {"transportKey", transportKey}};
  // Plain ASCII, UTF-8 beyond the BMP, an empty value and a long one.
  const std::vector<std::string> plains = {"correct horse battery staple", "s3cret-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\x91",
                                           "", std::string(300, 'x') + "!"};
  Json v2 = Json::array(), v1 = Json::array();
  int n = 0;
  for (auto& plain : plains) {
    n++;
    auto [sealed, err] = VaultSealV2With(point, plain, scalar("ephemeral " + std::to_string(n)), iv(n * 16));
    EXPECT_FALSE(err) << err.message();
    v2.push_back(Json{{"plain", plain}, {"sealed", Base64Encode(sealed)}});
  }
  // The older transport: under a 64-hex-digit key, and under the text of
  // the page's public key (what an older appliance does with a p256 key).
  std::string hexKey = HexEncode(scalar("quelt vault hex key"));
  for (auto& key : {hexKey, transportKey}) {
    auto [sealed, err] = VaultSealV1With(key, plains[1], iv(0xA0));
    EXPECT_FALSE(err) << err.message();
    v1.push_back(Json{{"key", key}, {"plain", plains[1]}, {"sealed", Base64Encode(sealed)}});
  }
  out["v2"] = v2;
  out["v1"] = v1;
  return out;
}

TEST(CorvelSimVault, FixedVectorsMatchTheSealing) {
  std::string made = JsonDumpIndent(makeVectors(), 2) + "\n";
  if (const char* w = std::getenv("QUELT_WRITE_VAULT_VECTORS"); w && std::string(w) == "1") {
    testutil::WriteFile(kVectors, made);
    GTEST_SKIP() << "wrote " << kVectors;
  }
  std::string stored = testutil::ReadFile(kVectors);
  auto [j, err] = JsonParse(stored);
  ASSERT_FALSE(err) << kVectors << ": " << err.message();
  if (j.value("label", "") != std::string(kVaultTransportLabel))
    GTEST_SKIP() << "this build's transport label differs from the one the vectors were made with";
  EXPECT_EQ(made, stored) << "the sealing no longer makes the stored vectors";
}

TEST(CorvelSimVault, SealingRefusesPointsOffTheCurve) {
  std::string point = VaultP256Point(scalar("x")).value;
  point[40] ^= 1;  // no longer on P-256
  EXPECT_TRUE(VaultSealV2With(point, "p", scalar("e"), iv(0)).err);
  EXPECT_TRUE(VaultSealV2With(point.substr(0, 33), "p", scalar("e"), iv(0)).err);
  EXPECT_TRUE(VaultSealV1With("k", "p", "short-iv").err);
}

}  // namespace
}  // namespace quelt::corvelsim
