// Reading, writing and rendering JSON documents, and the lock that writers
// of one directory share.
//
// This is where the library meets directories that users control while it
// runs as root, so both file operations take the safe forms: a read never
// follows a symlink at the file's name, never blocks and never reads more than
// kMaxJsonFileSize bytes; a write replaces the name atomically and durably,
// never writes through a link planted at it, and leaves no name behind when
// its process dies. The functions keep no shared state of their own and may
// be called from any thread. Two plain writers of one file are not
// coordinated, and the last rename decides its content; writers that must not
// lose each other's changes read and write under a Directory's lock.
// Documents that come another way, as text or on a descriptor such as
// standard input, are read by the same rules and limits as a file.

#ifndef ORVEX_JSON_FILE_H_
#define ORVEX_JSON_FILE_H_

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "orvex/export.h"

struct stat;

namespace orvex {

// A larger file is refused unread. Default: 1 MiB.
inline constexpr off_t kMaxJsonFileSize = 1 << 20;

// More arrays and objects nested in one another are refused by the reader.
// Default: 256.
inline constexpr int kMaxJsonDepth = 256;

// How long Directory::Lock waits for another holder. Default: 10 s.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};

// The permission bits of a file that a write creates, set by its descriptor
// whatever the process's umask: read and write for its owner alone.
inline constexpr mode_t kNewFileMode = 0600;

// What a read found. The distinction matters to callers that replace a file
// they could not load: a file that exists but could not be read for a passing
// reason (kReadError) must never be written over.
enum class JsonFileStatus {
  kLoaded = 0,      // a regular file holding one JSON document
  kMissing = 1,     // no entry at the name
  kNotRegular = 2,  // a symlink, directory, FIFO, socket or device, or a
                    // regular file with more than one link
  kTooLarge = 3,    // a regular file or text over kMaxJsonFileSize
  kNotJson = 4,     // the bytes are not one standard JSON document
  kReadError = 5,   // the file or its directory could not be read (EIO,
                    // EACCES, EMFILE, ...); errno holds the cause
};

// Who a newly written file belongs to.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// What every reader below accepts as a document: one JSON text of RFC 8259
// and nothing else, so that every other program that reads the file sees the
// same document. That is one value of any kind (an object, an array, a
// string, a number, true, false or null), with whitespace around it and no
// text after it; UTF-8 only, and an optional byte order mark before it,
// which is skipped. Refused, as the standard refuses them: a NUL anywhere,
// comments, single quotes, a comma before a closing bracket, numbers such as
// 012, -, +1, .5, 1. or 2.e3, NaN and Infinity, a control character
// (U+0000..U+001F) unescaped inside a string, and bytes that are not UTF-8.
// Refused too, where the standard leaves it to the reader: a number too
// large for a double (1e400; 1e-400 reads as 0), a \u escape of a UTF-16
// surrogate without its other half, and more than kMaxJsonDepth arrays and
// objects nested in one another. A key that appears twice keeps the last
// value.
//
// Where a reader says what was wrong, the text is one line that a person can
// act on: for kNotJson the position of the first fault, as in
// "line 3, column 14: a number has a leading zero" (lines and columns count
// from 1, columns in bytes, a byte order mark not included), and for
// kTooLarge "byte 1048577 is past the limit of 1048576 bytes".

// Parses `bytes` as one document (see above) into `*value`. Returns kLoaded
// with the document in `*value`; kTooLarge, without parsing, when `bytes`
// holds more than kMaxJsonFileSize bytes; kNotJson when the bytes are not
// one document; kReadError with errno ENOMEM when memory ran out. On any
// result but kLoaded `*value` is left unchanged. When `error` is given, it
// is cleared on kLoaded and says what was wrong otherwise. Never throws for
// anything in `bytes`.
ORVEX_EXPORT JsonFileStatus ParseJsonText(const std::string& bytes, Json::Value* value,
                                          std::string* error = nullptr);

// Reads the descriptor `fd` from where it stands to its end (a pipe, a
// terminal, a socket or a file the caller opened) and parses what it read as
// ParseJsonText does. At most kMaxJsonFileSize + 1 bytes are read: a longer
// input gives kTooLarge and its rest is left unread. A failed read gives
// kReadError with errno set to the cause (EAGAIN for a non-blocking
// descriptor with nothing to read yet); an interrupted one is retried. The
// descriptor is neither closed nor checked for its type: whoever opened it
// decided what it may be. On any result but kLoaded `*value` is left
// unchanged; `error`, when given, is as for ParseJsonText, and holds the
// text of errno for kReadError. Never throws for anything it reads.
ORVEX_EXPORT JsonFileStatus ReadJsonDescriptor(int fd, Json::Value* value,
                                               std::string* error = nullptr);

// Reads the JSON document in the file at `path` into `*value`. On kLoaded
// `*value` holds the document; on any other result it is left unchanged.
// The file is opened by its path without following a symlink at its last
// component and without blocking, and read only when fstat says it is a
// regular file with no second link (a hardlink may lead to anybody's file);
// its bytes are parsed as ParseJsonText does. A writer renaming a new
// document over the file meanwhile is no failure: the read gives the old
// document or the new one. Never throws for anything found in the file.
ORVEX_EXPORT JsonFileStatus ReadJsonFile(const std::string& path, Json::Value* value);

// The same read, and on any result but kLoaded a line in `*error` that says
// what was wrong ("no such file", "not a regular file with a single link",
// the fault of kNotJson and kTooLarge, or the text of errno for kReadError);
// `*error` is cleared on kLoaded. A null `error` is the read above.
ORVEX_EXPORT JsonFileStatus ReadJsonFile(const std::string& path, Json::Value* value,
                                         std::string* error);

// Replaces the file at `path` with the text of `value`, atomically and
// durably: a reader, or a writer killed at any moment, sees the old document
// or the new one, whole. Returns true once the new document is durable.
//
// The new file is a new inode, so nothing planted at the name (a symlink, a
// hardlink) is ever written through. A regular file with a single link keeps
// its owner, group and permission bits; when its permission bits cannot be
// kept the write fails, rather than leave the document open to more people
// than before. A new file gets kNewFileMode, whatever the umask, and the
// process's owner, unless `owner` is given: then it is handed to that owner
// before it gets a name, also when it replaces one (best effort; a failed
// hand-over is not reported). A directory at the name fails with EISDIR. A
// writer killed mid-write leaves at most one temporary name in the
// directory, which a later write removes; how: json_file.cc.
//
// What no read would give back is refused before anything is made, with
// errno EINVAL: a string or member name that is not UTF-8 (a UTF-16
// surrogate or an overlong form in UTF-8 bytes included), a number that is
// not finite, more than kMaxJsonDepth arrays and objects nested in one
// another; and with EFBIG a text (and its newline) past kMaxJsonFileSize.
// Whatever the write accepts, ReadJsonFile reads back as the same document
// (an unsigned integer that a signed one holds comes back signed, as a
// reader builds every such number).
//
// On failure returns false with errno set to the cause; the old file is
// untouched and no temporary is left behind (unless removing it failed too).
// The one failure that comes after the rename, the directory's sync, leaves
// the new document in place, but not known to be durable.
ORVEX_EXPORT bool WriteJsonFile(const std::string& path, const Json::Value& value,
                                const FileOwner* owner = nullptr);

// One directory opened once, by descriptor, and the reads and writes of the
// files in it, so that its path is resolved once and a directory swapped for
// a link meanwhile is never followed. Its exclusive lock serialises every
// thread and process that changes a file of the directory under it: a read,
// a change and a write under one lock cannot lose another writer's change.
//
//   Directory directory(dir_path, &account_uid);
//   if (!directory.ok() || !directory.Lock(kDefaultLockTimeout)) {
//     return directory.error();                    // EWOULDBLOCK: busy
//   }
//   Json::Value value;
//   directory.Read("Orvex", &value);
//   ...
//   directory.Write("Orvex", value, {account_uid, group}, false);
//
// The lock is an flock(2) of the directory itself: taking it creates
// nothing, so no file is left that the directory's owner could not remove.
// The owner can hold the lock forever; that delays only writers of this one
// directory, and each gives up after its timeout. The lock is advisory: a
// plain WriteJsonFile does not take it. A Directory is used by one thread.
namespace internal {
class OpenedDirectory;
}  // namespace internal

class ORVEX_EXPORT Directory {
 public:
  // Opens the directory at `path` without following a symlink at its name.
  // With `owner`, the directory is trusted only when it belongs to *owner,
  // to root or to the process's own user, and neither its group nor others
  // may write it: otherwise ok() is false with error() EPERM.
  explicit Directory(const std::string& path, const uid_t* owner = nullptr);
  ~Directory();  // lets the lock go

  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Whether the directory is open. When it is not, error() says why: EPERM
  // for a directory not trusted, ENOTDIR for anything but a directory at the
  // name (a symlink to one included), or the open's errno.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

  // The directory's descriptor, for the *at system calls: owned by the
  // Directory, valid while it lives.
  int fd() const { return fd_; }

  // Takes the directory's exclusive lock, held until the Directory is
  // destroyed, waiting at most `timeout` for another holder to let it go.
  // False when it was not taken: error() is then EWOULDBLOCK for a holder
  // that kept it past the timeout. REQUIRES: ok(), and the lock not held.
  bool Lock(std::chrono::milliseconds timeout);

  // ReadJsonFile of the file `name` in this directory.
  // REQUIRES: ok(); `name` is one path component.
  JsonFileStatus Read(const std::string& name, Json::Value* value) const;

  // WriteJsonFile of the file `name` in this directory, refusing what it
  // refuses. A regular file with a single link at the name keeps its owner,
  // group and mode, unless `hand_over`; a new file, or any file when
  // `hand_over`, is handed to `owner` with kNewFileMode.
  // REQUIRES: ok(); `name` is one path component.
  bool Write(const std::string& name, const Json::Value& value, const FileOwner& owner,
             bool hand_over) const;

 private:
  friend class internal::OpenedDirectory;
  // The constructor above, and what fstat said of the directory into
  // `*opened` when it was trusted for `*owner`.
  Directory(const std::string& path, const uid_t* owner, struct stat* opened);

  int fd_ = -1;
  int error_ = 0;
};

// The compact, one-line, deterministic text of `value` that the writes put
// in files: members in key order, strings in UTF-8, and each double in the
// fewest digits that read back as exactly it (0.1, not 0.10000000000000001).
// A value that the writes refuse (see WriteJsonFile) still has a text, for
// messages, but that text does not read back as the value.
ORVEX_EXPORT std::string JsonToString(const Json::Value& value);

// A Json::Value that carries the file and text operations as members, so that
// code reads `data_.toFile(pref_path_)`. It adds no data: it converts to and
// from Json::Value freely.
class JsonDocument : public Json::Value {
 public:
  using Json::Value::Value;
  using Json::Value::operator=;
  JsonDocument() = default;
  JsonDocument(const Json::Value& other) : Json::Value(other) {}        // NOLINT
  JsonDocument(Json::Value&& other) : Json::Value(std::move(other)) {}  // NOLINT

  // True when the file was read and parsed (ReadJsonFile gave kLoaded).
  bool fromFile(const std::string& path) {
    return ReadJsonFile(path, this) == JsonFileStatus::kLoaded;
  }
  // True when the document is durable at `path` (see WriteJsonFile).
  bool toFile(const std::string& path) const { return WriteJsonFile(path, *this); }
  std::string toString() const { return JsonToString(*this); }
};

}  // namespace orvex

#endif  // ORVEX_JSON_FILE_H_
