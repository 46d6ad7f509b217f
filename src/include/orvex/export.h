// The one mark of the library's public interface.
//
// The library is built with hidden symbol visibility: whatever a caller may
// name carries ORVEX_EXPORT, and nothing else leaves the shared object.

#ifndef ORVEX_EXPORT_H_
#define ORVEX_EXPORT_H_

#if defined(__GNUC__)
#define ORVEX_EXPORT __attribute__((visibility("default")))
#else
#define ORVEX_EXPORT
#endif

#endif  // ORVEX_EXPORT_H_
