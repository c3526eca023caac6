/*
 * Prints the model catalogue as a table on standard output, one row per model that passes the
 * filter. The rows are chosen first, so an empty choice gives a plain message instead of a bare
 * header. Small helpers turn each model into cells, and the tab writer lines the columns up when
 * it is flushed.
 */
#include <cstdio>
#include <string>

#include "cmd/models/commands.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/tabwriter.h"

namespace kelvra::models {

namespace {

// n counts copies, not bytes: the rule character takes three bytes in UTF-8, so 30 copies make 90
// bytes.
std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string sizeCell(double gb) {
  // Written as a negation so that NaN lands here too; the text is five characters wide, like the
  // %5.1f below.
  if (!(gb > 0)) return "    ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5.1f", gb);
  return buf;
}

std::string filesCell(const modelmanager::Manager& m, const std::string& id) {
  auto st = m.Status(id);
  if (!st) return "?";
  std::string counts = std::to_string(st->Present) + "/" + std::to_string(st->Total);
  // Tested before the partial case, so a model with no files at all (0/0) gets the check mark.
  if (st->Present == st->Total) return "\u2713 " + counts;
  if (st->Present > 0) return "~ " + counts;
  return "  " + counts;
}

// A LoRA says so and names the families it fits.
std::string nameCell(const config::Model& model) {
  if (!model.IsLora()) return model.Name;
  std::string fits;
  for (const auto& f : model.Families) fits += (fits.empty() ? "" : ", ") + f;
  return model.Name + " [LoRA" + (fits.empty() ? "" : " for " + fits) + "]";
}

}  // namespace

int cmdList(modelmanager::Manager& m, const std::vector<std::string>& args) {
  platform::FlagSet fs("list");
  bool* enabledOnly = fs.Bool("enabled", false, "Show only enabled models");
  fs.ParseOrExit(args);

  // The rows hold addresses, so the models they point to must stay in place until the table is
  // built.
  std::vector<const config::Model*> rows;
  for (const auto& model : m.cfg().Models)
    if (!*enabledOnly || model.Enabled) rows.push_back(&model);
  if (rows.empty()) {
    std::fputs("No models found.\n", stdout);
    return 0;
  }

  const char* line = "\u2500";
  platform::TabWriter tw;
  tw.Write("ID\tEN\tGB\tFILES\tNAME\n");
  tw.Write(repeat(line, 30) + "\t" + repeat(line, 2) + "\t" + repeat(line, 5) + "\t" + repeat(line, 6) + "\t" +
           repeat(line, 32) + "\n");
  for (const auto* model : rows) {
    tw.Write(model->ID + "\t" + (model->Enabled ? "\u2713" : " ") + "\t" + sizeCell(model->SizeGB) + "\t" +
             filesCell(m, model->ID) + "\t" + nameCell(*model) + "\n");
  }
  std::string out = tw.Flush();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kelvra::models
