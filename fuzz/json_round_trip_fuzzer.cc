// Arbitrary bytes as the recipe of a JSON value that may hold anything a
// Json::Value can, also what no text carries back (bytes that are not UTF-8
// in strings and names, NaN and the infinities, nesting past the limit, texts
// past either limit), handed to every writer that takes a whole document:
// WriteJsonFile, Replace, and ApplyData then Save. The reader is the oracle.
// Besides crashes and sanitizer reports it traps on a broken promise:
// - a writer takes a document exactly when the library's text of it reads
//   back as the same document and fits the writer's limit (1 MiB for the
//   file layer, kMaxPreferenceFileSize for the store);
// - what a writer took reads back the same from its file, and a new
//   Preference leaves that file as it is;
// - what a writer refused left the file's bytes as they were.
//
// The recipe, one byte choosing each value (missing bytes read as 0, null):
//   0 null  1 false  2 true  3 int64 (8 bytes)  4 uint64 (8 bytes)
//   5 int (1 byte, signed)  6 double (8 bytes, any bits: NaN, inf, -0.0)
//   7 double from a table of edges  8 string (a length byte, then the bytes)
//   9 long string (a byte for about 0, 16 KiB or 1 MiB, a byte for the
//     offset from there, a byte to repeat)
//   10 array (a count byte % 8, then the elements)
//   11 object (a count byte % 8, then for each a string as in 8 and a value)
//   12 one value inside kMaxJsonDepth - 4 to + 3 arrays, or objects under "x"

#include <fcntl.h>
#include <json/value.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_env.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "support/same_json.h"

namespace {

using orvex::Error;
using orvex::pref::Preference;
using orvex::testing::SameJson;
constexpr unsigned kUid = FuzzAccount::kUid;

// What the files hold before each writer runs.
constexpr char kBefore[] = "{\"max_history_num\":50}\n";

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void Put(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    abort();
  }
  close(fd);
}

std::string Contents(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, n);
  close(fd);
  return bytes;
}

class Recipe {
 public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Json::Value Value(int depth) {
    // A bound on the work and on the recursion, whatever the input.
    if (++values_ > 20000 || depth > 3 * orvex::kMaxJsonDepth) return Json::Value();
    switch (Byte() % 13) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(false);
      case 2:
        return Json::Value(true);
      case 3:
        return Json::Value(static_cast<Json::Int64>(Word()));
      case 4:
        return Json::Value(static_cast<Json::UInt64>(Word()));
      case 5:
        return Json::Value(static_cast<int>(static_cast<int8_t>(Byte())));
      case 6: {
        const uint64_t bits = Word();
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        return Json::Value(d);
      }
      case 7: {
        static const double kEdges[] = {0.0,
                                        -0.0,
                                        0.1,
                                        0.1 + 0.2,
                                        1e21,
                                        1e-7,
                                        DBL_MAX,
                                        DBL_MIN,
                                        std::numeric_limits<double>::denorm_min(),
                                        9007199254740993.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()};
        return Json::Value(kEdges[Byte() % (sizeof(kEdges) / sizeof(kEdges[0]))]);
      }
      case 8: {
        const std::string bytes = Bytes();
        return Json::Value(bytes.data(), bytes.data() + bytes.size());
      }
      case 9: {
        // Lengths about the limits, where the store's and the file layer's
        // writers must stop: 0, 16 KiB (4 in 8) or 1 MiB (1 in 8), then an
        // offset of -256 to +254.
        const uint8_t base = Byte() % 8;
        const size_t around = base < 4 ? 256 : base < 7 ? 16384 : size_t{1} << 20;
        const size_t length = around + size_t{Byte()} * 2 - 256;
        return Json::Value(std::string(length, static_cast<char>(Byte())));
      }
      case 10: {
        Json::Value array(Json::arrayValue);
        for (int n = Byte() % 8; n > 0; --n) array.append(Value(depth + 1));
        return array;
      }
      case 11: {
        Json::Value object(Json::objectValue);
        for (int n = Byte() % 8; n > 0; --n) {
          const std::string name = Bytes();
          object[name] = Value(depth + 1);
        }
        return object;
      }
      default: {
        const int levels = orvex::kMaxJsonDepth - 4 + Byte() % 8;
        const bool objects = (Byte() & 1) != 0;
        Json::Value value = Value(depth + levels);
        for (int i = 0; i < levels; ++i) {
          Json::Value outer(objects ? Json::objectValue : Json::arrayValue);
          if (objects) {
            outer["x"] = std::move(value);
          } else {
            outer.append(std::move(value));
          }
          value = std::move(outer);
        }
        return value;
      }
    }
  }

 private:
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

  uint64_t Word() {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= static_cast<uint64_t>(Byte()) << (8 * i);
    return word;
  }

  std::string Bytes() {
    const size_t length = std::min<size_t>(Byte(), size_ - at_);
    const std::string bytes(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return bytes;
  }

  const uint8_t* const data_;
  const size_t size_;
  size_t at_ = 0;
  int values_ = 0;
};

// The oracle: whether the library's text of `value` fits a file of `limit`
// bytes and reads back as the same document.
bool ReadsBack(const Json::Value& value, size_t limit) {
  const std::string text = orvex::JsonToString(value) + "\n";
  Json::Value back;
  return text.size() <= limit &&
         orvex::ParseJsonText(text, &back) == orvex::JsonFileStatus::kLoaded &&
         SameJson(back, value);
}

// The file at `path` holds what a writer took, or kBefore when it refused.
void RequireFile(const std::string& path, bool written, const Json::Value& document) {
  if (!written) {
    Require(Contents(path) == kBefore);
    return;
  }
  Json::Value read;
  Require(orvex::ReadJsonFile(path, &read) == orvex::JsonFileStatus::kLoaded &&
          SameJson(read, document));
}

void WriteThroughTheFileLayer(const std::string& path, const Json::Value& value) {
  Put(path, kBefore);
  errno = 0;
  const bool written = orvex::WriteJsonFile(path, value);
  const int error = written ? 0 : errno;
  // Any other failure is the system's (a full /dev/shm): no verdict on the document.
  if (!written && error != EINVAL && error != EFBIG) return;
  const size_t limit = static_cast<size_t>(orvex::kMaxJsonFileSize);
  Require(written == ReadsBack(value, limit));
  // EFBIG only for a text past the limit.
  Require(error != EFBIG || orvex::JsonToString(value).size() + 1 > limit);
  RequireFile(path, written, value);
  if (written) Require(Contents(path) == orvex::JsonToString(value) + "\n");
}

// Without a policy, Replace stores the document with its empty key (known to
// the schema, never valid) as null, and refuses a field of the schema that
// is invalid.
void Replace(const std::string& file, const Json::Value& value) {
  Json::Value expected = value;
  bool fields_valid = true;
  for (const orvex::pref::FieldSpec& field : Preference::Fields()) {
    if (value.isMember(field.key)) {
      fields_valid = Preference::IsValidValue(field.key, value[field.key]) && fields_valid;
    }
  }
  if (expected.isMember("")) expected[""] = Json::Value();

  Put(file, kBefore);
  bool written = false;
  try {
    Require(SameJson(Preference::Replace(kUid, value), expected));
    written = true;
  } catch (const Error& e) {
    Require(e.code() == Error::kPreferenceInvalidData);
  }
  Require(written ==
          (fields_valid &&
           ReadsBack(expected, static_cast<size_t>(orvex::pref::kMaxPreferenceFileSize))));
  RequireFile(file, written, expected);
  const std::string bytes = Contents(file);
  const Preference reopened(kUid);
  Require(Contents(file) == bytes);
}

// ApplyData takes any member in (validation may fail, the members stay);
// Save then writes the document exactly when a read would give it back.
void ApplyAndSave(const std::string& file, const Json::Value& value) {
  Put(file, kBefore);
  Preference prefs(kUid);
  try {
    prefs.ApplyData(value);
  } catch (const Error& e) {
    Require(e.code() == Error::kPreferenceInvalidData);
  }
  const Json::Value document = prefs.GetAllData();  // what Save writes
  bool written = false;
  try {
    prefs.Save();
    written = true;
  } catch (const Error& e) {
    Require(e.code() == Error::kPreferenceSaveFailed);
  }
  Require(written == ReadsBack(document, static_cast<size_t>(orvex::pref::kMaxPreferenceFileSize)));
  RequireFile(file, written, document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzAccount account;
  static const std::string plain = account.file.substr(0, account.file.rfind('/')) + "/plain";
  const Json::Value value = Recipe(data, size).Value(0);
  WriteThroughTheFileLayer(plain, value);
  if (value.isObject()) {
    Replace(account.file, value);
    ApplyAndSave(account.file, value);
  }
  return 0;
}
