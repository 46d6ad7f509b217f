// The floors: for each operation of the library, the least code that does the
// same work with the same libraries, and nothing the work does not need (no
// symlink or size checks, no repair, no log, no owner). The benchmarks and
// the instruction counts measure the library as a ratio to these.

#ifndef ORVEX_BENCH_FLOORS_H_
#define ORVEX_BENCH_FLOORS_H_

#include <json/value.h>
#include <sys/types.h>

#include <string>

namespace orvex {
namespace bench {

// The SDK calls an open must make, then open, fstat, read and close of the
// file, a parse with a reused reader and five validations by find.
Json::Value FloorOpen(uid_t uid);

// FloorOpen and an lstat of the policy's path: the one check of the policy
// that an open cannot do without, since a policy installed a moment ago
// binds the next open.
Json::Value FloorOpenUnderPolicy(uid_t uid);

// The least a daemon could do without the platform, yet with the two checks
// that the store's contracts need: getpwuid_r for the account's name, an
// lstat of the directory under QELO_PREFERENCE_ROOT by that name (a link or
// a directory others could fill is refused there), an lstat of the policy's
// path, then open, fstat, read and close of the file and a parse with a
// reused reader.
Json::Value FloorOpenWithoutPlatform(uid_t uid);

// A user without a file: the SDK calls, a failed open, then the default
// document written durably (see FloorSave) and handed to the user.
void FloorCreate(uid_t uid);

// The bare system lookup of an account: getpwuid_r. False when there is none.
bool FloorLookup(uid_t uid);

// A map find, Json::Value::find and the conversion.
int FloorGetInt(const Json::Value& document, const std::string& key);
bool FloorGetBool(const Json::Value& document, const std::string& key);

// A copy of the document with its defaults added where missing.
Json::Value FloorGetAllData(const Json::Value& document);

// Sets each change in the document, then validates every member by find.
bool FloorApply(Json::Value& document, const Json::Value& changes);

// Serialises with a reused writer, writes a temporary, fsyncs it, renames it
// over `path` and fsyncs the directory.
bool FloorSave(const std::string& path, const Json::Value& document);

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_FLOORS_H_
