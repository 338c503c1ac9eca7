#include "standin/store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace standin {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(store_.Open(dir_ + "/db.sqlite"), std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  Store store_;
};

// Every member goes in and comes back byte for byte: text with bytes a C
// string would cut, an empty member, and an envelope stored as a blob.
TEST_F(StoreTest, ResultsComeBackAsStored) {
  const std::string envelopes[] = {std::string("\x1f\x8b\0\xff", 4), "", "{\"json\":{}}"};
  for (const std::string& envelope : envelopes) {
    StoredResult r;
    r.key = std::string("k\0ey", 4);
    r.envelope = envelope;
    r.document = "{\"a\":1}";
    r.annotation = "";
    ASSERT_EQ(store_.InsertResult(&r), std::nullopt);
    EXPECT_EQ(r.id.size(), 16u);
    EXPECT_FALSE(r.created.empty());
    std::optional<StoredResult> got = store_.FindResult(r.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, r.id);
    EXPECT_EQ(got->created, r.created);
    EXPECT_EQ(got->key, r.key);
    EXPECT_EQ(got->envelope, envelope);
    EXPECT_EQ(got->document, r.document);
    EXPECT_EQ(got->annotation, r.annotation);
  }
  EXPECT_EQ(store_.FindResult("0000000000000000"), std::nullopt);
  EXPECT_EQ(store_.FindResult(""), std::nullopt);
}

TEST_F(StoreTest, AnAccountIsReplacedByName) {
  EXPECT_FALSE(store_.FindAccount("ann").has_value());
  ASSERT_EQ(store_.PutAccount("ann", {"00ff", "abcd", 1000}), std::nullopt);
  ASSERT_EQ(store_.PutAccount("bob", {"11", "22", 7}), std::nullopt);
  ASSERT_EQ(store_.PutAccount("ann", {"01", "02", 2000}), std::nullopt);
  struct Case {
    const char* name;
    const char* salt;
    const char* hash;
    int iterations;
  } cases[] = {{"ann", "01", "02", 2000}, {"bob", "11", "22", 7}};
  for (const Case& c : cases) {
    std::optional<PasswordHash> got = store_.FindAccount(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->salt, c.salt);
    EXPECT_EQ(got->hash, c.hash);
    EXPECT_EQ(got->iterations, c.iterations);
  }
  EXPECT_FALSE(store_.FindAccount("an").has_value());
}

}  // namespace
}  // namespace standin
