// The stand-in's scenario and record: the scenario file beside the
// executable and the accessors that read its members with defaults, the
// record file that every part appends to, and the output and the deaths the
// core shows on its own streams.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace fakecore {

namespace json = boost::json;

extern std::string g_dir;  // directory of the executable

int64_t NowMillis();
void Record(json::object entry);
void Out(int fd, const std::string& text);
void LogLine(const std::string& level, const std::string& message);
[[noreturn]] void Exit(int code);
[[noreturn]] void Fatal(const std::string& message);
bool HasDeath(const boost::json::object* o);
json::value ParseLoose(const std::string& text, std::error_code* ec);
json::object LoadScenario();
const json::object* Obj(const json::object& o, const char* key);
std::string Str(const json::object* o, const char* key, const std::string& def = "");
int64_t Int(const json::object* o, const char* key, int64_t def = 0);
bool Has(const json::object* o, const char* key);
bool Bool(const json::object* o, const char* key);
[[noreturn]] void Die(const json::object* o);
void Noise(int64_t kib);
void SleepMs(int64_t ms);
std::string Hex(std::string_view s);
std::string Unhex(std::string_view s);
void RecordStart(int argc, char** argv);

}  // namespace fakecore
