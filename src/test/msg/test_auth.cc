// The cluster secret: keyring parsing and the mutual proof.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth_proof.h"
#include "auth/keyring.h"
#include "test/support/temp_dir.h"

namespace {

using namespace vesk::auth;

// Checks which keyring texts parse, how reading and printing treat a key, and what a proof depends
// on. Secrets are drawn fresh in each test, so expected texts come from format_keyring and proofs
// are compared with one another, not with fixed values. Parsing and reading report failure through
// an error_code together with an empty key.
TEST(Keyring, ParseCases) {
  const auto key = generate_secret(32);
  const std::string text = format_keyring("client.admin", key);
  struct tc {
    const char* name;
    std::string text;
    bool ok;
  };
  // A valid key line does not make up for a bad one before it: the last case puts "key = !!" ahead
  // of the formatted text and still expects failure.
  const tc cases[] = {
      {"formatted", text, true},
      {"comments and blanks", "# c\n; c\n\n" + text, true},
      {"no section", text.substr(text.find('\n') + 1), true},
      {"no key line", "[client.admin]\n\tcaps = x\n", false},
      {"empty", "", false},
      {"not base64", "key = @@@@\n", false},
      {"padding inside", "key = AA==AAAA\n", false},
      {"too short", "key = AAAAAAAA\n", false},
      {"key twice, first bad", "key = !!\n" + text, false},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    auto k = parse_keyring(c.text, ec);
    EXPECT_EQ(!ec, c.ok) << c.name;
    EXPECT_EQ(k.empty(), !c.ok) << c.name;
    if (c.ok) {
      // The sizes must match first, or memcmp could read past the shorter key.
      ASSERT_EQ(k.size(), key.size());
      EXPECT_EQ(std::memcmp(k.data(), key.data(), k.size()), 0) << c.name;
    }
  }
}

TEST(Keyring, FilesAndPrinting) {
  boost::system::error_code ec;
  auto k = read_keyring("/nonexistent/keyring", ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(k.empty());

  vesk::test::TempDir dir;
  k = read_keyring(dir.write_file("big.keyring", std::string(max_keyring_file_size + 1, '#')), ec);
  EXPECT_EQ(ec, boost::system::errc::file_too_large);

  const auto key = generate_secret(16);
  std::ostringstream os;
  os << key;
  const auto text = format_keyring("x", key);
  // Base64 of 16 bytes is 22 digits and two padding signs, so 20 characters stay clear of the
  // padding.
  const auto b64 = text.substr(text.find("= ") + 2, 20);
  EXPECT_EQ(os.str().find(b64), std::string::npos);
  EXPECT_EQ(os.str(), "secret_key(16 bytes)");
}

TEST(Proof, BindsKeyRoleAndTranscript) {
  const auto k1 = generate_secret();
  const auto k2 = generate_secret();
  const std::vector<unsigned char> a = {1, 2, 3}, b = {4, 5, 6}, b2 = {4, 5, 7};
  const auto p = compute_proof(k1, role::connecting, a, b);
  EXPECT_TRUE(proofs_equal(p, compute_proof(k1, role::connecting, a, b)));
  EXPECT_FALSE(proofs_equal(p, compute_proof(k2, role::connecting, a, b)));
  EXPECT_FALSE(proofs_equal(p, compute_proof(k1, role::accepting, a, b)));
  EXPECT_FALSE(proofs_equal(p, compute_proof(k1, role::connecting, a, b2)));
  // Swapping the two parts must change the proof, so their order counts.
  EXPECT_FALSE(proofs_equal(p, compute_proof(k1, role::connecting, b, a)));
  EXPECT_NE(make_challenge(), make_challenge());
}

}  // namespace
