#pragma once
// Reads back the Markdown record that Markdown() writes, in either language, so the panel can
// show and reuse what made an image.
#include <string>
#include <string_view>

#include "internal/imagerecord/imagerecord.h"
#include "internal/platform/error/error.h"

namespace kelvra::imagerecord {

struct ParsedRecord {
  Record Rec;             // Elapsed has the record's precision (a tenth of a second)
  std::string Lang;       // "de" or "en", from the labels found
  std::string CreatedAt;  // the creation time as written ("2025-01-31 14:25:01"), "" when absent
};

// Fails when the text is not such a record: no prompt section or no details table, or a row
// whose value cannot be read. Rows that are absent leave their field at its zero value.
Result<ParsedRecord> Parse(std::string_view text);

}  // namespace kelvra::imagerecord
