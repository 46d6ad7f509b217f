// The reader of a dump: one JSON object of account name to document, read
// as a stream, one account at a time, so that its size is bounded per
// account and never for the whole input. A dump of 100,000 accounts is far
// more than the library's limit for one document, and each of its documents
// is far less.
//
//   DumpReader reader(fd, "backup.json");
//   std::string name;
//   Json::Value document;
//   while (reader.Next(&name, &document)) Use(name, document);
//
// The input is read by the rules of the library's reader (<orvex/json_file.h>):
// one JSON text and nothing after it, each document within kMaxJsonFileSize
// bytes and kMaxJsonDepth levels, and no key given twice in any object (the
// library keeps the last of two, and a load would then drop the other
// unseen). Every fault is one line with its line and column in the whole
// input. One thread uses a DumpReader.

#ifndef ORVEX_TOOLS_ORVEX_PREF_DUMP_READER_H_
#define ORVEX_TOOLS_ORVEX_PREF_DUMP_READER_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {
namespace tool {

class DumpReader {
 public:
  // Whether the input is read for the first time, or is a copy that a
  // kChecking reader read to its end without a fault: such a copy is known
  // to give no key twice, which is then not checked again.
  enum class Reading { kChecking, kChecked };

  // Reads the descriptor `fd` (not closed, not owned) from where it stands;
  // `source` names the input in messages ("standard input", a file). With
  // `copy_fd` (not owned), every byte read is written there too, as it was
  // read: a reader of a pipe that must read it again reads the copy.
  DumpReader(int fd, std::string source, int copy_fd = -1, Reading reading = Reading::kChecking);

  DumpReader(const DumpReader&) = delete;
  DumpReader& operator=(const DumpReader&) = delete;

  // The next entry: true with its name and document; false once the object
  // has ended and nothing but whitespace follows it. Throws ToolError
  // kExitInvalid for a fault of the input, naming where it is, and
  // kExitFailure when the input cannot be read.
  bool Next(std::string* name, Json::Value* document);

 private:
  // The next byte, or -1 at the end of the input.
  int Peek();
  int Take();
  void SkipSpace();
  // The raw text of the JSON string that starts here, quotes included.
  std::string RawString(size_t limit);
  // The raw text of the JSON value that starts here.
  std::string RawValue(const std::string& name);

  [[noreturn]] void Fail(size_t line, size_t column, const std::string& what) const;
  // A fault that the library's reader found in `raw`, which began at
  // `line`, `column`: its position in the whole input.
  [[noreturn]] void FailInside(size_t line, size_t column, const std::string& fault) const;

  // The account names read so far, for the rule that none is given twice:
  // end to end in one arena, each after its length in two bytes, and found
  // through an open-addressing table of their offsets that is at most half
  // full. About 20 bytes a name, where a set of strings takes about 70.
  class SeenNames {
   public:
    // Adds `name` (at most 65,535 bytes); false when it is there already.
    bool Insert(std::string_view name);

   private:
    std::string_view At(uint32_t offset) const;
    void Grow();

    std::string arena_;
    std::vector<uint32_t> slots_;  // an offset in arena_ plus one; 0: empty
    size_t count_ = 0;
  };

  int fd_;
  int copy_fd_;
  Reading reading_;
  std::string source_;
  char buffer_[65536];
  size_t begin_ = 0, end_ = 0;  // the unread bytes of buffer_
  bool at_end_ = false;
  size_t line_ = 1, column_ = 1;  // of the next byte
  enum class State { kStart, kFirst, kNext, kDone } state_ = State::kStart;
  SeenNames names_;
};

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_DUMP_READER_H_
