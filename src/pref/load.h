// The one load of a user's preference file, and the rules by which what it
// loaded reads. The constructor, every writer under the user's lock, the
// cache's miss and the read that never writes all take their document from
// here, so that they cannot disagree about a file. Nothing here writes.

#ifndef ORVEX_PREF_LOAD_H_
#define ORVEX_PREF_LOAD_H_

#include <json/value.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json_read.h"
#include "orvex/json_file.h"
#include "orvex/json_helpers.h"
#include "pref/policy.h"
#include "pref/schema.h"

namespace orvex {
namespace pref {
namespace internal {

using orvex::internal::FileIdentity;

// What one load found and made.
struct Load {
  JsonFileStatus status = JsonFileStatus::kMissing;
  int error = 0;           // kReadError: the errno of the read; kTooLarge: EFBIG
  std::string problem;     // any status but kLoaded, when asked for: a line for people
  bool is_object = false;  // kLoaded, and the document is a JSON object
  // The document as the reads start from it: what was read, with every
  // invalid value of a field repaired; the default document under the rules
  // for every status but kLoaded.
  Json::Value document;
  unsigned repaired = 0;  // a bit per field of the schema that the repair replaced
  FileIdentity identity;  // of the file that was opened, from the read's own fstat

  // Whether the file holds a document to keep: a writer starts from it.
  bool KeepsDocument() const { return status == JsonFileStatus::kLoaded && is_object; }

  // Who owns a rewritten file: whether a writer that replaces this file for
  // `account` keeps its owner and mode. Only a document to keep whose owner
  // is the account, root or the writing process itself (the owners a
  // preference directory is trusted for) keeps them. Anything else (no file,
  // no document, another account's file that was linked or handed into the
  // directory) gives way to a file handed to the account, group 100, mode
  // kNewFileMode, as a new file is: root never writes a user's preferences
  // into a file that another account owns.
  bool KeepsOwner(uid_t account) const;

  // Whether a file is there whose document was not taken: it could not be
  // read this time, or it is larger than kMaxPreferenceFileSize, a bound on
  // what one user's file costs a reader rather than a verdict on her
  // document. Every reader then answers from the defaults and leaves the
  // file as it is, and every writer refuses to replace what it never read.
  bool Unread() const {
    return status == JsonFileStatus::kReadError || status == JsonFileStatus::kTooLarge;
  }

  bool Repaired(std::size_t field) const { return ((repaired >> field) & 1u) != 0; }
};

// The reason with which a writer refuses a file over kMaxPreferenceFileSize.
std::string OverLimitReason();

static_assert(kFieldCount <= sizeof(unsigned) * 8, "a bit of Load::repaired per field");

// What loading asks for beyond the document.
struct LoadRequest {
  const std::vector<FieldRule>* rules;  // the repairs' and the defaults' rules
  bool explain = false;                 // fill Load::problem
  Json::Value* stored = nullptr;        // when given: the document as read, unrepaired
  struct stat* opened = nullptr;        // when given: fstat of the file opened, if one was
};

// Loads the preference file at `path`: opened without following a link at
// its name, read only when it is a small regular file of one link.
Load LoadFile(const std::string& path, const LoadRequest& request);

// The same load of the preference file in `directory`, opened by descriptor
// (and, for a writer, locked). REQUIRES: directory.ok().
Load LoadIn(const Directory& directory, const LoadRequest& request);

// Replaces every invalid value of a key of the schema in the object `*data`
// with its default under `rules` (null for the flags without one, and for
// the empty key, which is known but never valid). Keys outside the schema
// stay as they are. Returns a bit for each field of the table it replaced.
unsigned RepairFields(Json::Value* data, const std::vector<FieldRule>& rules);

// The default document under `rules`: DefaultPreference() without a policy.
Json::Value DefaultDocument(const std::vector<FieldRule>& rules);

// Adds every default field that the object `data` lacks, locked ones aside:
// what the file holds of a locked field stays the user's own.
void FillDefaults(Json::Value* data, const std::vector<FieldRule>& rules);

// The document as the reads show it: defaults filled in, every locked field
// at the value it is locked to. Throws Json::LogicError for a value that is
// no object, as the JSON library does for the member access.
Json::Value Effective(Json::Value data, const std::vector<FieldRule>& rules);

// Get<T> of field `key` in `data` under `rule`: the locked value of a
// locked field; else the member when it passes the type test, and the
// rule's default otherwise (false for a flag without one). Throws Error 120
// for a document that is no object.
template <typename T>
T ReadField(const Json::Value& data, const std::string& key, const FieldRule& rule) {
  if (rule.locked) return static_cast<T>(rule.locked_value());
  T result = static_cast<T>(rule.default_value);
  GetJsonValue<T>(result, data, key, false);
  return result;
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_LOAD_H_
