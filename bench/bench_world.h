// A throw-away world for the benchmarks: a passwd file with N accounts that
// the SDK stand-in reads, and a preference root on a chosen file system, each
// account with a valid preference file.

#ifndef ORVEX_BENCH_BENCH_WORLD_H_
#define ORVEX_BENCH_BENCH_WORLD_H_

#include <sys/types.h>

#include <string>

namespace orvex {
namespace bench {

class World {
 public:
  // Makes the world under a new directory in `base`; accounts get uids
  // kFirstUid, kFirstUid + 1, ... and, unless `with_files` is false, a
  // preference file each.
  World(const std::string& base, int accounts, bool with_files = true);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Points the stand-in at this world (it reads its settings on every call),
  // and the library at no policy: NoPolicy(), a file that does not exist.
  void Use() const;
  std::string NoPolicy() const;

  static constexpr uid_t kFirstUid = 20000;
  uid_t Uid(int i) const { return kFirstUid + static_cast<uid_t>(i); }
  std::string Name(int i) const { return "user" + std::to_string(i); }
  std::string FileOf(int i) const { return root_ + "/" + Name(i) + "/Orvex"; }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  int accounts() const { return accounts_; }

 private:
  std::string dir_;
  std::string passwd_;
  std::string root_;
  int accounts_;
};

// Where durable writes meet a disk: ORVEX_BENCH_DIR, else /var/tmp.
std::string DiskBase();
// A memory file system: /dev/shm.
std::string MemoryBase();

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_BENCH_WORLD_H_
