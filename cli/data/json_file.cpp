// Reading the command's JSON files and placing their errors.
#include "data/json_file.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "base/error.h"
#include "netjac/builder.hpp"

namespace netjac::cli {

namespace {

// Loads a JSON file whole, within a size limit, and words its problems as messages that begin with
// the file, line and column. readJsonFile checks the text before parsing it and keeps that text
// beside the value, because fieldMessage searches it for the place of a field that is found bad
// only after parsing.
std::string placed(const std::string& path, const builder::TextPosition& p) {
  return path + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": ";
}

std::string tooLong(const std::string& path) {
  return path + ": longer than the " + std::to_string(kMaxJsonFileBytes >> 20) +
         " MiB a network file may have";
}

}  // namespace

JsonFile readJsonFile(const std::string& path) {
  JsonFile f;
  f.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError(path + ": cannot open the file");
  // A regular file's size is known: one too long is refused before it is read, and the text
  // takes its size once (not the doubling of a growing string).
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size > kMaxJsonFileBytes) throw CommandError(tooLong(path));
    try {
      f.text.reserve(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      throw CommandError(path + ": not enough memory to read it (" +
                         std::to_string((st.st_size >> 20) + 1) + " MiB)");
    }
  }
  // In pieces, so that an endless input stops at its first NUL byte or at the limit.
  std::string piece(1 << 20, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<size_t>(in.gcount());
    const void* nul = std::memchr(piece.data(), '\0', n);
    if (nul != nullptr) {
      f.text.append(piece.data(), static_cast<const char*>(nul) - piece.data());
      throw CommandError(placed(path, builder::textPosition(f.text, f.text.size())) +
                         "not valid JSON: a NUL byte (is this a text file?)");
    }
    if (static_cast<int64_t>(f.text.size() + n) > kMaxJsonFileBytes)
      throw CommandError(tooLong(path));
    f.text.append(piece.data(), n);
  }
  if (in.bad()) throw CommandError(path + ": read error");
  const builder::JsonTextProblem problem = builder::checkJsonText(f.text);
  if (problem.outOfMemory) throw CommandError(path + ": " + problem.reason);
  if (!problem.ok) throw CommandError(placed(path, problem.position) + problem.reason);
  f.value = nlohmann::json::parse(f.text);
  return f;
}

std::string fieldMessage(const JsonFileView& f,
                         const std::string& field,
                         const std::string& reason) {
  return placed(f.path, builder::locateJsonField(f.text, field)) + field + ": " + reason;
}

}  // namespace netjac::cli
