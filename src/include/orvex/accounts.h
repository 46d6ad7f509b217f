// The accounts that have preferences, and the names of accounts, as the
// platform knows them: what a tool that acts for many users, or for a user
// named by a person, needs beside the store.
//
//   orvex::pref::PreferenceRoot root;                 // every account
//   for (const std::string& name : root.names()) {
//     const AccountEntry entry = root.Examine(name);
//     if (entry.kind == AccountEntry::Kind::kAccount) Use(entry.uid);
//   }
//   const unsigned int uid = orvex::pref::AccountUid("alice");
//
// What "every account" means: every account of the platform that has a
// preference file. Only the platform says whose a directory is, so nothing
// here reads its settings or assumes where it keeps its files; what is
// assumed of it is only this:
// - it keeps each account's preference directory as <root>/<account name>,
//   one root for every account, and the account of the calling process (its
//   real uid) is one of its accounts: the root is the parent of the directory
//   that the platform gives for that account. An account whose directory is
//   elsewhere is not among "every account";
// - the owner of an account's directory is that account.
// An entry of the root is an account's when it is a directory (a link is
// never followed) that holds a preference file, is writable by nobody but its
// owner, and is the very directory that the platform gives for the account
// of its owner's uid. Anything else there is no account's, and a directory
// that holds a preference file but fails those checks is never to be read
// or written (see AccountEntry).
//
// Names resolve as uids do: AccountUid finds every account the platform
// knows, those of the system user database and those it knows another way,
// and confirms each answer with the platform's own name for the uid.
//
// Every function looks accounts up under the SDK lock, one lookup at a time
// in the process. REQUIRES for all of them: the calling thread does not hold
// sdk::SDKMutex(). A PreferenceRoot's const members may be called from any
// number of threads at once.

#ifndef ORVEX_ACCOUNTS_H_
#define ORVEX_ACCOUNTS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/export.h"

namespace orvex {
namespace pref {

// The uid of the account named `name`: the uid that the system user database
// gives the name, when the platform's name for that uid is `name`; else the
// owner of the directory that the platform gives for `name`, when the
// platform's name for that owner is `name` (a system user database that
// fails to answer is one that does not know the name, and a directory that
// cannot be looked at is none). Throws Error 801, unlogged, its reason
// `name`, when neither holds. The platform may make the account's
// directory on the way, as for every open.
ORVEX_EXPORT unsigned int AccountUid(const std::string& name);

// Names resolved as AccountUid resolves them, for a walk over many names
// (a load of every account's preferences). AccountUid asks the system user
// database for each name on its own, a scan of the whole of it where it is
// a file; here it is enumerated once, at the first Uid, and a name that it
// gave, with the platform's word for its uid, costs no lookup there. Any
// other name (one of a directory service that does not enumerate, one that
// changed since, or no account's) is looked up as AccountUid does. Uid may
// be called from any number of threads at once.
class ORVEX_EXPORT AccountNames {
 public:
  AccountNames();
  ~AccountNames();
  AccountNames(const AccountNames&) = delete;
  AccountNames& operator=(const AccountNames&) = delete;

  // What AccountUid(name) gives, and throws.
  unsigned int Uid(const std::string& name) const;

 private:
  struct Enumeration;
  std::unique_ptr<Enumeration> enumeration_;
};

// The platform's name for the account of `uid`. Throws Error 801, unlogged,
// when it has no account for `uid`.
ORVEX_EXPORT std::string AccountName(unsigned int uid);

// What one entry of the preference root is.
struct AccountEntry {
  enum class Kind {
    kAccount = 0,  // an account's directory with a preference file
    kAbsent = 1,   // gone, or a directory without a preference file: not
                   // among "every account", and nothing to say of it
    kSkipped = 2,  // no account's: `why` says why (no directory, an owner
                   // that is no account or keeps its preferences elsewhere)
    kRefused = 3,  // a directory with a preference file that fails the
                   // checks, or an entry that cannot be looked at for a
                   // reason other than its absence (EIO, ENOMEM): never to
                   // be read or written; `why` says why, and `error` holds
                   // the platform's failure, if that was it
  };
  Kind kind = Kind::kAbsent;
  std::string name;      // the entry's name: for kAccount, the account's
  unsigned int uid = 0;  // the owner of a directory that holds a preference file
  std::string path;      // kAccount: the preference file
  std::string why;       // kSkipped, kRefused: one line for a person
  std::optional<Error> error;
};

// The folder that holds every account's preference directory, and its
// entries as the constructor read them.
class ORVEX_EXPORT PreferenceRoot {
 public:
  // Finds the root (see above) and reads the names of its entries; a root
  // that is not there holds no account. Throws Error 801 (the calling
  // account is no account of the platform; unlogged), or 802, logged, when
  // the platform gives the calling account no directory, one that is not
  // <root>/<its name>, or when the root cannot be read whole (its reason the
  // root and errno's text): never a list with names left out.
  PreferenceRoot();
  ~PreferenceRoot();

  PreferenceRoot(const PreferenceRoot&) = delete;
  PreferenceRoot& operator=(const PreferenceRoot&) = delete;

  // The root's path, as the platform's directories begin.
  const std::string& path() const { return path_; }

  // The names of its entries, but "." and "..", in byte order.
  const std::vector<std::string>& names() const { return names_; }

  // What the entry `name` is now, as above; kAbsent for a name that is not
  // one plain path component. It costs a few system calls and, for a
  // directory that holds a preference file, one lookup of its owner and one
  // directory query. Errors of the platform are the entry's (kRefused); it
  // throws only std::bad_alloc.
  AccountEntry Examine(const std::string& name) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> names_;
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_ACCOUNTS_H_
