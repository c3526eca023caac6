/*
 * Builds the panel's paths from two roots: configuration, process ID files and programs belong to
 * the installation, while logs and the default models and images folders belong to the data
 * folder.
 */
#include "cmd/kelvra-gui/doors.h"

#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/platform/files/files.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::string chosenFolder(const std::string& setting, const std::string& fallback) {
  // "/mnt/a/../models" becomes "/mnt/models". The relative "models" that a folder change stores
  // for the default is not absolute and so leads to the fallback.
  return pf::IsAbsPath(setting) ? pf::CleanPath(setting) : fallback;
}

std::string Dirs::defaultModels() const { return pf::JoinPath(data_, "models"); }
std::string Dirs::defaultOutput() const { return pf::JoinPath(data_, "output"); }
std::string Dirs::models() const { return chosenFolder(chosen_ ? chosen_().models : "", defaultModels()); }
std::string Dirs::output() const { return chosenFolder(chosen_ ? chosen_().output : "", defaultOutput()); }
std::string Dirs::config(const std::string& name) const { return pf::JoinPath(pf::JoinPath(install_, "config"), name); }
std::string Dirs::userSettings() const { return config::UserSettingsPath(install_); }
std::string Dirs::userProfiles() const { return config::UserProfilesPath(install_); }
std::string Dirs::logs() const { return config::LogsDir(data_); }
std::string Dirs::serverPID() const { return config::ServerPIDPath(install_); }
std::string Dirs::enginePID() const { return runfiles::EnginePIDPath(install_); }
std::string Dirs::programs() const { return pf::JoinPath(install_, "bin"); }

}  // namespace kelvra::gui
