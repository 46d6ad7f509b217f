/* The platform SDK calls that the preference library makes: account lookup,
 * the user-home service switch, and the per-user preference directory.
 *
 * This is a stand-in for the platform's closed library, with the same four
 * calls and the same account record, so that the real library replaces it
 * without a change to its callers. Every call may be made from any thread;
 * callers serialise account lookups themselves. A call that succeeds leaves
 * errno as it found it; one that fails sets errno to the cause.
 *
 * Settings, read with secure_getenv (so that a set-id program ignores them):
 *   QELO_PASSWD_FILE      a file in passwd(5) format to take accounts from,
 *                         instead of the system user database;
 *   QELO_PREFERENCE_ROOT  the parent of the per-user preference directories;
 *                         default "/var/lib/qelo/preference".
 * Lookups cost the same for ten accounts as for a hundred thousand: a passwd
 * file is parsed once and again when it changes; the system database is
 * enumerated once after a few lookups, and again when /etc/passwd changes,
 * and what that pass lacks is looked up on its own. A change to a passwd
 * file is told by inotify where it can be (an absolute path without links),
 * so that a lookup of an unchanged file reads an empty queue rather than
 * look at the file; a file that a mount puts in its place is seen at its
 * next change. A table takes about 60 bytes an account.
 */
#ifndef QELOSDK_QELOSDK_H_
#define QELOSDK_QELOSDK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QELO_API __attribute__((visibility("default")))
#else
#define QELO_API
#endif

/* Values of QELOUser.kind. */
enum {
  QELO_ACCOUNT_SYSTEM = 0,  /* a service account: no login shell or uid < 1000 */
  QELO_ACCOUNT_REGULAR = 1, /* a person's account */
};

/* An account, allocated by QELOUserGetByUID and released by QELOUserFree.
 * Callers rely on `name` at offset 0 and on the 32-bit words at offsets 8
 * (the primary group id) and 28 (the account kind). */
typedef struct QELOUser {
  char* name;     /* offset 0: the account name */
  uint32_t gid;   /* offset 8: the primary group id */
  uint32_t uid;   /* offset 12 */
  char* home;     /* offset 16: the home directory */
  uint32_t flags; /* offset 24: reserved, 0 */
  uint32_t kind;  /* offset 28: QELO_ACCOUNT_SYSTEM or QELO_ACCOUNT_REGULAR */
} QELOUser;

/* Looks up the account of `uid`. On success (result >= 0) `*user` points to a
 * new record that the caller releases with QELOUserFree. On failure (result
 * < 0: no such account, or the lookup failed; errno says which) no record is
 * handed out. */
QELO_API int QELOUserGetByUID(uint32_t uid, QELOUser** user);

/* Releases a record of QELOUserGetByUID; null is ignored. */
QELO_API void QELOUserFree(QELOUser* user);

/* Non-zero when the user-home service is enabled for an account of kind
 * `kind` (the record's word at offset 28) and user id `*uid`: it is, for
 * regular accounts. */
QELO_API int QELOServiceUserHomeIsEnabled(uint32_t kind, const uint32_t* uid);

/* Writes "<root>/<name>" with its NUL into `buf` of `size` bytes and returns
 * its length. The directory is created when missing (mode 0700, owned by the
 * account when the caller is root). Fails with a negative result and errno
 * set when `name` is no account (ENOENT), is not one plain path component
 * (EINVAL: empty, ".", "..", or holding "/"), when the directory cannot be made
 * or is not a directory, and when the path with its NUL does not fit
 * (ENAMETOOLONG). */
QELO_API int QELOUserPreferenceDirGet(const char* name, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QELOSDK_QELOSDK_H_ */
