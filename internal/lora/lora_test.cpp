/*
 * Checks tag and spec parsing on plain strings, and Resolve against a real temporary folder. The
 * Folder fixture lays out files, a link and a one-entry catalogue before each test; tests may
 * change its model and catalogue, since resolve() reads both at the time of the call. Refusals are
 * compared by code, which is stable, not by their German text.
 */
#include "internal/lora/lora.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace kelvra::lora {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(Tags, AreTakenOutOfThePromptWithTheirWeights) {
  auto t = TakeTags("a <lora:ink:0.5> cat <lora:paper> on a mat");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Prompt, "a cat on a mat");
  ASSERT_EQ(t->Loras.size(), 2u);
  EXPECT_EQ(t->Loras[0].Name, "ink");
  EXPECT_EQ(t->Loras[0].Weight, 0.5);
  EXPECT_EQ(t->Loras[1].Name, "paper");
  EXPECT_EQ(t->Loras[1].Weight, 1.0);
  // Without tags the prompt is left exactly as it is, spaces too.
  EXPECT_EQ(TakeTags("  two  spaces ")->Prompt, "  two  spaces ");
  EXPECT_EQ(TakeTags("a <lora:ink:much> cat").error().Code, "invalid_lora_weight");
}

// The folder holds two regular files and one link leading out of it; secret.safetensors lies
// beside the folder, where no name may reach.
class Folder : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir() { return fs::path(tmp.path()) / "loras"; }
  config::Model model;
  std::vector<config::Model> catalogue;
  void SetUp() override {
    fs::create_directories(dir());
    testsupport::writeFile(dir() / "ink.safetensors", "x");
    testsupport::writeFile(dir() / "paper.gguf", "x");
    testsupport::writeFile(fs::path(tmp.path()) / "secret.safetensors", "x");
    // Named with a model extension so that "away" is found by fileOf and only the real-path check
    // can refuse it.
    fs::create_symlink(fs::path(tmp.path()) / "secret.safetensors", dir() / "away.safetensors");
    model.ID = "sd-turbo";
    model.Family = "sd2";
    config::Model paper;
    paper.ID = "paper-lora";
    paper.Kind = "lora";
    paper.FileName = "paper.gguf";
    // Differs from the model's family "sd2", so "paper" is refused unless a test changes the
    // entry.
    paper.Families = {"sdxl"};
    catalogue = {paper};
  }
  std::expected<std::vector<Applied>, Refusal> resolve(std::vector<Wanted> w) {
    return Resolve(w, dir().string(), model, catalogue);
  }
};

TEST_F(Folder, NamesBecomeFilesOfTheFolderWithTheirMultipliers) {
  // -2.0 is the lower bound itself and must pass; the second name already has its extension and is
  // used unchanged.
  auto r = resolve({{"ink", 0.7}, {"ink.safetensors", -2.0}});
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Path, "ink.safetensors");
  EXPECT_EQ((*r)[0].Multiplier, 0.7);
  EXPECT_EQ((*r)[1].Multiplier, -2.0);
  // A catalogue LoRA for the model's family (or its ID) is taken.
  catalogue[0].Families = {"sd-turbo"};
  // With no family set, the model's ID takes its place in the comparison.
  model.Family.clear();
  EXPECT_TRUE(resolve({{"paper", 1}}));
}

TEST_F(Folder, RefusesWhatIsNotAPlainFittingFileInRange) {
  struct Case {
    std::vector<Wanted> wanted;
    const char* code;
  };
  // Apart from the last case, each list has one entry with one defect, so the code shows which
  // check caught it. The last has six valid entries against a limit of five.
  const std::vector<Case> cases{
      {{{"ink", 2.5}}, "invalid_lora_weight"},
      {{{"ink", -2.01}}, "invalid_lora_weight"},
      {{{"../secret", 1}}, "invalid_lora_name"},
      {{{"sub/ink", 1}}, "invalid_lora_name"},
      {{{"..", 1}}, "invalid_lora_name"},
      {{{"away", 1}}, "invalid_lora_name"},
      {{{"missing", 1}}, "lora_not_found"},
      {{{"paper", 1}}, "lora_not_for_model"},
      {{{"ink", 1}, {"ink", 1}, {"ink", 1}, {"ink", 1}, {"ink", 1}, {"ink", 1}}, "too_many_loras"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.wanted);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().Code, c.code) << r.error().Message;
    EXPECT_FALSE(r.error().Message.empty());
  }
}

TEST(Spec, NameAndOptionalWeight) {
  EXPECT_EQ(ParseSpec("ink:0.25")->Weight, 0.25);
  EXPECT_EQ(ParseSpec("ink")->Name, "ink");
  EXPECT_EQ(ParseSpec("ink:x").error().Code, "invalid_lora_weight");
}

}  // namespace
}  // namespace kelvra::lora
