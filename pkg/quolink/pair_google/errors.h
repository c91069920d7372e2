// The error values of Google-account pairing, and the record that joins two of them.
#pragma once

#include <string>

#include "base/error.h"
#include "quolink/events/errors.h"
#include "quoproto/authentication.pb.h"

namespace quolink::pair_google {

inline const base::Error ErrPairingRequiresCookies = base::Error::New("gaia pairing requires cookies");
inline const base::Error ErrNoDevicesFound = base::Error::New("no devices found for gaia pairing");
inline const base::Error ErrNoPreviousPhoneFound =
    base::Error::New("previously paired phone not found for gaia pairing");
inline const base::Error ErrPairingInitTimeout = base::Error::New("client init timed out");
inline const base::Error ErrPhoneNotSeenRecently = base::Error::New("phone hasn't been seen recently");
inline const base::Error ErrHadMultipleDevices = base::Error::New("had multiple primary-looking devices");
inline const base::Error ErrPairingTimedOut = base::Error::New("pairing timed out");
inline const base::Error ErrIncorrectEmoji = base::Error::New("user chose incorrect emoji on phone");
inline const base::Error ErrPairingCancelled = base::Error::New("user cancelled pairing on phone");
// Not one of the service's answers: the phone chose a key derivation whose labels this build does not
// know for certain, so the keys it would derive are of no use to a real phone.
inline const base::Error ErrUnusableKeyDerivation = base::Error::New(
    "phone chose key derivation version 1, which this version cannot derive reliably; the pairing was "
    "cancelled and nothing was stored");
// Not one of the service's answers: the long poll a pairing needs did not open within its bound.
inline const base::Error ErrLongPollNotOpened = base::Error::New("long polling did not open in time for gaia pairing");

// "first (second)": both errors stay recognisable through Is; the first is the cause.
struct JoinedError {
  base::Error First;
  base::Error Second;

  std::string message() const { return First.message() + " (" + Second.message() + ")"; }
  bool Is(const base::Error& target) const { return First.Is(target) || Second.Is(target); }
};

inline base::Error JoinErrors(base::Error first, base::Error second) {
  base::Error cause = first;
  return base::Error::FromRecord(JoinedError{std::move(first), std::move(second)}, &cause);
}

// The error of a ClientFinished answer whose finishErrorType is not 0, by its finishErrorCode.
base::Error finishPairingError(const authentication::GaiaPairingResponseContainer& resp);

}  // namespace quolink::pair_google
