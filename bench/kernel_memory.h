// What the kernel holds for inotify watches, where it shows it.

#ifndef ORVEX_BENCH_KERNEL_MEMORY_H_
#define ORVEX_BENCH_KERNEL_MEMORY_H_

namespace orvex {
namespace bench {

// The bytes of the kernel's inotify marks and their connectors now, from
// /sys/kernel/slab (readable by root), or -1 where it is not shown. Their
// caches may be shared with other objects of the same size.
long InotifyMarkBytes();

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_KERNEL_MEMORY_H_
