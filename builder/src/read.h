// Reading a JSON definition field by field: each reader checks one field against the format and
// names it by its JSON path on failure ("layers[0].size: must be at least 1").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netjac/builder.hpp"

namespace netjac::builder::detail {

using nlohmann::json;

// Generous bounds that keep every derived count far from 64-bit overflow and refuse
// definitions that no workspace could hold.
inline constexpr int64_t kMaxRowsOfOne = int64_t{1} << 24;
inline constexpr int64_t kMaxParams = int64_t{1} << 31;

inline size_t at(int64_t i) { return static_cast<size_t>(i); }

[[noreturn]] void fail(const std::string& path, const std::string& reason);
std::string inQuotes(const std::string& s);

// Fails on any key of the object j outside `keys` ("comment" is allowed everywhere).
void allowOnly(const json& j, const std::string& path, std::initializer_list<const char*> keys);
int64_t asInt(const json& j, const std::string& path);
// A number, or one of the strings "NaN", "Inf" and "-Inf", which JSON cannot write otherwise.
double asReal(const json& j, const std::string& path);
bool asBool(const json& j, const std::string& path);
std::string asName(const json& j, const std::string& path);
const json& member(const json& obj, const char* key, const std::string& path);
int64_t intOr(const json& obj, const char* key, const std::string& path, int64_t fallback);
double realOr(const json& obj, const char* key, const std::string& path, double fallback);
bool boolOr(const json& obj, const char* key, const std::string& path, bool fallback);
// An integer in 1 .. kMaxRowsOfOne.
int64_t positiveSize(const json& j, const std::string& path);
const json& arrayAt(const json& obj, const char* key, const std::string& path);
std::vector<double> reals(const json& a, const std::string& path);
std::vector<int64_t> ints(const json& a, const std::string& path);
// A rows x columns matrix written as a list of rows, returned column-major.
std::vector<double> matrixRows(const json& a,
                               const std::string& path,
                               int64_t& rows,
                               int64_t& columns);

// The writers that undo matrixRows and asReal.
json rowsOf(const std::vector<double>& m, int64_t rows, int64_t columns);
json realsJson(const std::vector<double>& v);

}  // namespace netjac::builder::detail
