#include "cmd/kelvra-gui/settings_store.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;

std::string sourceConfig(const std::string& name) {
  const char* root = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(root ? root : ".") + "/config/" + name);
}

struct Fixture {
  ts::TempDir dir{"kelvra-store"};
  SettingsStore store;
  Fixture() {
    dir.write("config/settings.json", sourceConfig("settings.json"));
    dir.write("config/profiles.json", R"({"profiles": [{"id": "mac-8gb", "backend": "metal", "max_model_size_gb": 4},
                                                       {"id": "cpu-only", "backend": "cpu", "max_model_size_gb": 2}]})");
    store.SetFiles({dir / "config/settings.json", dir / "user/settings.json", dir / "config/profiles.json",
                    dir / "user/profiles.json"});
  }
};

// The file the panel writes keeps its shape: the shared eight keys always, the panel's own
// (show_all_models among them) only when set, in this order.
TEST(SettingsStore, WritesThePanelsFileShape) {
  Fixture f;
  PanelSettings s;
  s.LogLevel = "info";
  ASSERT_TRUE(f.store.Save(s));
  EXPECT_EQ(ts::readFile(f.dir / "user/settings.json"),
            "{\n  \"output_dir\": \"\",\n  \"log_level\": \"info\",\n  \"models_dir\": \"\",\n  \"sd_binary_path\": \"\",\n"
            "  \"hf_token\": \"\",\n  \"active_profile\": \"\",\n  \"default_mode\": \"\",\n  \"server_url\": \"\"\n}");

  s.ActiveModel = "m";
  s.ServerPort = 9000;
  s.ServerBindAll = false;
  s.ShowAllModels = true;
  s.ServerAPIKey = "k";
  s.SkipCloseConfirm = true;
  s.ServerKeepAlive = "5m";
  ASSERT_TRUE(f.store.Save(s));
  EXPECT_EQ(json::WriteValue(*json::ParseValue(ts::readFile(f.dir / "user/settings.json"))),
            R"({"output_dir":"","log_level":"info","models_dir":"","sd_binary_path":"","hf_token":"",)"
            R"("active_profile":"","default_mode":"","server_url":"","active_model":"m","server_port":9000,)"
            R"("server_bind_all":false,"show_all_models":true,"server_api_key":"k","skip_close_confirm":true,)"
            R"("server_keep_alive":"5m"})");
  // The other programs read the same file through the shared record.
  auto shared = config::LoadSettingsRecord<config::Settings>(f.dir / "config/settings.json", f.dir / "user/settings.json");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->ShowAllModels);
  EXPECT_EQ(shared->LogLevel, "info");
}

config::Profile profile(std::string id, std::string backend, double maxGB) {
  config::Profile p;
  p.ID = std::move(id);
  p.Name = "x";
  p.Backend = std::move(backend);
  p.MaxModelSizeGB = maxGB;
  return p;
}

// The panel writes no profile list that the automatic start and the other programs would refuse.
TEST(SettingsStore, ProfilesPassTheSharedCheck) {
  Fixture f;
  auto refused = f.store.SaveProfile(profile("gpu", "opencl", 8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "profiles.json validation failed:\n  profiles[2] (gpu): unknown backend "
                                       "\"opencl\" (want metal, cuda, vulkan, cpu)");
  refused = f.store.SaveProfile(profile("gpu", "cuda", -1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "profiles.json validation failed:\n  profiles[2] (gpu): max_model_size_gb must be > 0");
  EXPECT_FALSE(platform::Exists(f.dir / "user/profiles.json")) << "nothing written";

  // Left out, the size takes the editor's default for a new profile and stays for a known one.
  ASSERT_TRUE(f.store.SaveProfile(profile("gpu", "cuda", 0)));
  ASSERT_TRUE(f.store.SaveProfile(profile("mac-8gb", "metal", 0)));
  auto list = f.store.ListProfiles();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->back().MaxModelSizeGB, SettingsStore::kDefaultMaxModelSizeGB);
  EXPECT_EQ(list->front().MaxModelSizeGB, 4) << "the shipped profile's size is kept";
  EXPECT_TRUE(config::LoadProfiles(f.dir / "config/profiles.json", f.dir / "user/profiles.json"));

  // A list another program wrote broken is reported as the others report it, and the broken
  // profile can still be deleted.
  f.dir.write("user/profiles.json", R"({"profiles": [{"id": "old", "backend": "cuda"}]})");
  auto broken = f.store.ListProfiles();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "profiles.json validation failed:\n  profiles[2] (old): max_model_size_gb must be > 0");
  ASSERT_TRUE(f.store.DeleteProfile("old"));
  EXPECT_TRUE(f.store.ListProfiles());
}

}  // namespace
}  // namespace kelvra::gui
