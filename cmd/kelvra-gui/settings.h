#pragma once
// The panel's settings record: the shared settings keys plus the panel's own. The first eight
// keys are always written, the others only when set.
#include <optional>
#include <string>
#include <tuple>

#include "internal/platform/json.h"

namespace kelvra::gui {

struct PanelSettings {
  std::string OutputDir;
  std::string LogLevel;
  std::string ModelsDir;
  std::string SDBinaryPath;
  std::string HFToken;
  std::string ActiveProfile;
  std::string DefaultMode;
  std::string ServerURL;
  std::string ActiveModel;
  int ServerPort = 0;
  // nullopt: the user never chose; a stored false (local only) is kept and written.
  std::optional<bool> ServerBindAll;
  bool ShowAllModels = false;
  std::string ServerAPIKey;
  bool SkipCloseConfirm = false;
  std::string ServerKeepAlive;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = PanelSettings;
    return std::make_tuple(
        field("output_dir", &S::OutputDir), field("log_level", &S::LogLevel),
        field("models_dir", &S::ModelsDir), field("sd_binary_path", &S::SDBinaryPath),
        field("hf_token", &S::HFToken), field("active_profile", &S::ActiveProfile),
        field("default_mode", &S::DefaultMode), field("server_url", &S::ServerURL),
        field("active_model", &S::ActiveModel, OmitEmpty), field("server_port", &S::ServerPort, OmitEmpty),
        field("server_bind_all", &S::ServerBindAll, OmitEmpty),
        field("show_all_models", &S::ShowAllModels, OmitEmpty),
        field("server_api_key", &S::ServerAPIKey, OmitEmpty),
        field("skip_close_confirm", &S::SkipCloseConfirm, OmitEmpty),
        field("server_keep_alive", &S::ServerKeepAlive, OmitEmpty));
  }
};

}  // namespace kelvra::gui
