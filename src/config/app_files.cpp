#include "config/app_files.h"

#include "util/json.h"

namespace orvane::appfiles {

bool optionOn(const std::filesystem::path& optionsPath, std::string_view key) {
  if (optionsPath.empty()) return true;
  auto text = readFileLimited(optionsPath, 1 << 20, FileLinks::refuse);
  if (!text) return true;
  std::string_view body = *text;
  // The app may write a byte-order mark.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return true;
  const Json* v = jsonField(*doc, key);
  if (v == nullptr) return true;
  // A value that is not a boolean is no clear "no": the default stands.
  return jsonBool(*v).value_or(true);
}

}  // namespace orvane::appfiles
