#include "kernel_memory.h"

#include <fstream>
#include <string>

namespace orvex {
namespace bench {
namespace {

// A number the slab cache `name` shows in its file `what`, or -1.
long SlabFigure(const std::string& name, const char* what) {
  std::ifstream in("/sys/kernel/slab/" + name + "/" + what);
  long figure = -1;
  return in >> figure ? figure : -1;
}

}  // namespace

long InotifyMarkBytes() {
  long bytes = 0;
  for (const char* name : {"inotify_inode_mark", "fsnotify_mark_connector"}) {
    const long objects = SlabFigure(name, "objects");
    const long size = SlabFigure(name, "object_size");
    if (objects < 0 || size < 0) return -1;
    bytes += objects * size;
  }
  return bytes;
}

}  // namespace bench
}  // namespace orvex
