/*
 * Computes the values derived from the configuration records: a model's tile size and a profile's
 * engine arguments.
 */
#include "internal/config/types.h"

#include <string>

namespace kelvra::config {

int Model::TileSize() const { return ResolutionMultiple > 0 ? ResolutionMultiple : 64; }

std::vector<std::string> Profile::BuildArgs() const {
  std::vector<std::string> args(RuntimeArgs.begin(), RuntimeArgs.end());
  if (VAETiling) args.emplace_back("--vae-tiling");
  if (Memory.OffloadToCPU) args.emplace_back("--offload-to-cpu");
  if (Memory.VAEOnCPU) args.emplace_back("--vae-on-cpu");
  // At 0 or below the flag is left out and the engine decides.
  if (Threads > 0) {
    args.emplace_back("--threads");
    args.push_back(std::to_string(Threads));
  }
  return args;
}

}  // namespace kelvra::config
