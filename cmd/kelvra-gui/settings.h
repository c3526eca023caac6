#pragma once
// The panel's settings record: the shared record (config::Settings) plus the panel's own keys,
// in one file. The shared record's first eight keys are always written, the others only when
// set (show_all_models too, unlike the shared record's own writing).
#include <optional>
#include <string>
#include <tuple>

#include "internal/config/types.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

struct PanelSettings : config::Settings {
  std::string ActiveModel;
  int ServerPort = 0;
  // nullopt: the user never chose; a stored false (local only) is kept and written.
  std::optional<bool> ServerBindAll;
  std::string ServerAPIKey;
  // The user confirmed serving the network without an access key.
  bool ServerLANWithoutKey = false;
  bool SkipCloseConfirm = false;
  std::string ServerKeepAlive;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using S = PanelSettings;
    return std::tuple_cat(
        config::Settings::alwaysWrittenFields(),
        std::make_tuple(field("active_model", &S::ActiveModel, OmitEmpty),
                        field("server_port", &S::ServerPort, OmitEmpty),
                        field("server_bind_all", &S::ServerBindAll, OmitEmpty),
                        field("show_all_models", &S::ShowAllModels, OmitEmpty),
                        field("server_api_key", &S::ServerAPIKey, OmitEmpty),
                        field("server_lan_without_key", &S::ServerLANWithoutKey, OmitEmpty),
                        field("skip_close_confirm", &S::SkipCloseConfirm, OmitEmpty),
                        field("server_keep_alive", &S::ServerKeepAlive, OmitEmpty),
                        field("allowed_hosts", &S::AllowedHosts, OmitEmpty),
                        field("allowed_origins", &S::AllowedOrigins, OmitEmpty),
                        field("max_loaded_models", &S::MaxLoadedModels, OmitEmpty),
                        field("download_connections", &S::DownloadConnections, OmitEmpty)));
  }
};

// A profile as the profiles view lists it: whether it comes with the installation (a delete
// then brings back the shipped values) and whether the user has changed it.
struct ProfileRow : config::Profile {
  bool Shipped = false;
  bool Changed = false;

  static constexpr auto jsonFields() {
    return std::tuple_cat(config::Profile::jsonFields(),
                          std::make_tuple(json::field("shipped", &ProfileRow::Shipped),
                                          json::field("changed", &ProfileRow::Changed)));
  }
};

}  // namespace kelvra::gui
