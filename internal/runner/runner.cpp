/*
 * Helpers around an engine run: naming the output image, showing an argument list readably, and
 * turning request bodies into JSON. Both encoders check their floating-point members first and
 * return an error instead of text when one is not finite.
 */
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"
#include "internal/runner/runner.h"

namespace kelvra::runner {

std::string OutputFilePath(const std::string& outputDir, const std::string& modelID) {
  return platform::JoinPath(outputDir, fmt::format("{}_{}.png", modelID, static_cast<int64_t>(std::time(nullptr))));
}

std::string shellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    if (a.find_first_of(" \t\n\"'\\") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      // Only double quotes gain a backslash: say "hi" is shown as "say \"hi\"", and a backslash in
      // the argument is copied as it is.
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

namespace {

// encoding/json refuses NaN and infinities; the texts follow its message.
Status checkFinite(double v) {
  if (std::isnan(v)) return Fail(Error("json: unsupported value: NaN"));
  if (std::isinf(v)) return Fail(Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  return {};
}

}  // namespace

Result<std::string> EncodeBody(const sdTxt2ImgRequest& body, int indent) {
  if (auto st = checkFinite(body.CfgScale); !st) return Fail(st.error());
  return json::Encode(body, json::WriteOptions{indent, true});
}

Result<std::string> EncodeBody(const sdImg2ImgRequest& body, int indent) {
  if (auto st = checkFinite(body.CfgScale); !st) return Fail(st.error());
  // Checked second, so when both numbers are unusable the error describes CfgScale.
  if (auto st = checkFinite(body.DenoisingStrength); !st) return Fail(st.error());
  return json::Encode(body, json::WriteOptions{indent, true});
}


}  // namespace kelvra::runner
