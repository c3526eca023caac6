/*
 * Reads the tiling value leniently, then reduces it and the profile's own flag to one mode, from
 * which the engine's argument list is built.
 */
#include "internal/config/types.h"

#include <string>

namespace kelvra::config {

int Model::TileSize() const { return ResolutionMultiple > 0 ? ResolutionMultiple : 64; }

Status TilingValue::FromJSON(const json::Value& v, const std::string&) {
  if (v.is_boolean()) {
    On = v.get<bool>();
    Given = nullptr;
  } else {
    // A null leaves Given null and On false, just as the boolean false does, so ValidateProfiles
    // accepts it.
    Given = v;
    On = IsAutoText();
  }
  return {};
}

json::Value TilingValue::ToJSON() const { return On; }

TilingMode Profile::Tiling() const {
  // Auto wins over On: an "auto" text also sets On, yet must not reach BuildArgs as Always.
  if (VAETilingAuto || VAETiling.IsAutoText()) return TilingMode::Auto;
  return VAETiling.On ? TilingMode::Always : TilingMode::Never;
}

std::vector<std::string> Profile::BuildArgs() const {
  std::vector<std::string> args(RuntimeArgs.begin(), RuntimeArgs.end());
  if (Tiling() == TilingMode::Always) args.emplace_back("--vae-tiling");
  if (Memory.OffloadToCPU) args.emplace_back("--offload-to-cpu");
  if (Memory.VAEOnCPU) args.emplace_back("--vae-on-cpu");
  if (Threads > 0) {
    args.emplace_back("--threads");
    args.push_back(std::to_string(Threads));
  }
  return args;
}

}  // namespace kelvra::config
