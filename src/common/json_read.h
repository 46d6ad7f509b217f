// The file layer's one read of a JSON file, for the library's modules that
// need to know which file they read: ReadJsonFile and Directory::Read are
// this read without the identity.

#ifndef ORVEX_COMMON_JSON_READ_H_
#define ORVEX_COMMON_JSON_READ_H_

#include <json/value.h>
#include <sys/stat.h>

#include <string>

#include "orvex/json_file.h"

namespace orvex {
namespace internal {

// Reads the JSON document in the file `name` of the directory `dirfd`
// (AT_FDCWD: `name` is a path) by the rules of ReadJsonFile, with `limit` in
// place of kMaxJsonFileSize (REQUIRES: limit <= kMaxJsonFileSize). When a
// file was opened, `*opened` (if given) holds what fstat said of it, whatever
// the result; otherwise it is left as it was. `*error` as for ReadJsonFile.
JsonFileStatus ReadJsonAt(int dirfd, const std::string& name, Json::Value* value,
                          std::string* error, struct stat* opened, off_t limit);

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_JSON_READ_H_
