// The command's JSON files (network definitions and trained networks): read with a size limit,
// checked for depth and syntax before they are parsed, and their bad fields reported by file,
// line and column ("net.json:4:15: layers[0].size: must be at least 1").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace netjac::cli {

// The largest JSON file the command reads.
inline constexpr int64_t kMaxJsonFileBytes = int64_t{1} << 30;

struct JsonFile {
  std::string path;
  std::string text;  // as read, for the places of fields in messages
  nlohmann::json value;
};

// Reads and parses a file. One that cannot be opened, is longer than kMaxJsonFileBytes, holds
// a NUL byte, is not JSON or nests arrays and objects deeper than the builder's limit is a
// CommandError giving the place ("PATH:LINE:COLUMN: reason"), found as soon as it is read.
JsonFile readJsonFile(const std::string& path);

// A file's path and text, enough to place its errors.
struct JsonFileView {
  const std::string& path;
  const std::string& text;
};

// "PATH:LINE:COLUMN: FIELD: REASON", the place being that of the field (a JSON path such as
// "data.split[1]") in the file's text, or of the deepest part of its path that is there.
std::string fieldMessage(const JsonFileView& f,
                         const std::string& field,
                         const std::string& reason);
inline std::string fieldMessage(const JsonFile& f,
                                const std::string& field,
                                const std::string& reason) {
  return fieldMessage(JsonFileView{f.path, f.text}, field, reason);
}

}  // namespace netjac::cli
